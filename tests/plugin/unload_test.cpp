/* What the plugin leaves in libpurple once it is unloaded: no command of
 * its own, since libpurple would call into code that is gone.  Alone in its
 * program, as unloading takes the protocol away from every later test. */
#include "host_test.h"
#include "tool/session.h"

#include <cmds.h>

#include <string>

namespace {

const char *const kCommands[] = {"advert", "whois", "contacts", "topic"};

/* How often `name` is among every conversation's commands, and among the
 * commands /help names. */
int listed(const char *name) {
    int n = 0;
    GList *names = purple_cmd_list(nullptr);
    for (GList *l = names; l; l = l->next)
        n += g_strcmp0(static_cast<const char *>(l->data), name) == 0;
    g_list_free(names);
    return n;
}

int helped(const char *name) {
    GList *help = purple_cmd_help(nullptr, name);
    int n = int(g_list_length(help));
    g_list_free(help);
    return n;
}

TEST(PluginUnload, LeavesNoCommandAndLoadingAgainGivesEachOnce) {
    PurplePlugin *plugin = testhost::plugin();
    ASSERT_TRUE(purple_plugin_is_loaded(plugin));
    for (const char *name : kCommands) {
        EXPECT_EQ(listed(name), 1) << name;
        EXPECT_EQ(helped(name), 1) << name;
    }

    ASSERT_TRUE(purple_plugin_unload(plugin));
    for (const char *name : kCommands) {
        EXPECT_EQ(listed(name), 0) << name << " outlives the unload";
        EXPECT_EQ(helped(name), 0) << name << " outlives the unload";
    }

    ASSERT_TRUE(purple_plugin_load(plugin));
    for (const char *name : kCommands)
        EXPECT_EQ(listed(name), 1) << name;
}

} // namespace

namespace {

/* What a close leaves for the main loop to finish, and an unload that comes
 * before it has: a session still given time to quit, a killed run still to
 * be reaped.  The unload ends it all: no timer or watch of the plugin's is
 * left, and no process. */
struct LeftByClose {
    const char *name;
    testhost::Transport transport;
    bool run_in_flight; /* a tool run hangs when the account closes */
};

void PrintTo(const LeftByClose &c, std::ostream *os) {
    *os << c.name;
}

class UnloadAfterClose : public HostTest, public testing::WithParamInterface<LeftByClose> {};

TEST_P(UnloadAfterClose, LeavesNoTimerWatchOrProcess) {
    const LeftByClose &c = GetParam();
    PurpleAccount *a = online("tester", c.transport);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    /* Sign-on's fetch of what waits is over. */
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    if (c.run_in_flight) {
        radio().control({"fault", "hang"});
        meshcore_check_messages(record);
        ASSERT_TRUE(testhost::run_until([] { return testhost::child_processes() == 1; }));
    }
    if (!c.run_in_flight) /* the stand-in would quit before the close returns */
        radio().control({"fault", "delay", "3000", "--command", "quit"});
    testhost::disconnect(a);
    if (!c.run_in_flight) {
        /* Half a second to quit, on a timer: the unload comes first. */
        ASSERT_EQ(meshcore::tool::sessions_closing(), 1u);
        ASSERT_GT(testhost::plugin_sources(), 0);
    }

    PurplePlugin *plugin = testhost::plugin();
    ASSERT_TRUE(purple_plugin_unload(plugin));
    EXPECT_EQ(testhost::plugin_sources(), 0) << "a timer or watch of ours outlives the unload";
    EXPECT_EQ(testhost::child_processes(), 0) << "a tool process outlives the unload";
    ASSERT_TRUE(purple_plugin_load(plugin));
}

INSTANTIATE_TEST_SUITE_P(
    Closes, UnloadAfterClose,
    testing::Values(LeftByClose{"SessionQuitting", testhost::Transport::Session, false},
                    LeftByClose{"RunKilled", testhost::Transport::PerRun, true}),
    [](const testing::TestParamInfo<LeftByClose> &info) { return std::string(info.param.name); });

} // namespace
