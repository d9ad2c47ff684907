/* What the plugin leaves in libpurple once it is unloaded: no command of
 * its own, since libpurple would call into code that is gone.  Alone in its
 * program, as unloading takes the protocol away from every later test. */
#include "host_test.h"

#include <cmds.h>

#include <string>

namespace {

const char *const kCommands[] = {"advert", "whois", "contacts"};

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
