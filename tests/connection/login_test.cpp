/* Login and logout against the stand-in radio, inside real libpurple. */
#include "host_test.h"
#include "channels/channels.h"

#include <blist.h>

namespace {


int groups_named(const char *name) {
    int n = 0;
    for (PurpleBlistNode *node = purple_blist_get_root(); node; node = node->next)
        if (PURPLE_BLIST_NODE_IS_GROUP(node) &&
            g_strcmp0(purple_group_get_name(PURPLE_GROUP(node)), name) == 0)
            ++n;
    return n;
}

/* A timer or watch of the connection is still there: every source the
 * connection starts carries its record. */
bool has_sources(const void *record) {
    return g_main_context_find_source_by_user_data(nullptr, const_cast<void *>(record)) !=
           nullptr;
}

void expect_online(PurpleAccount *a) {
    EXPECT_EQ(purple_connection_get_state(purple_account_get_connection(a)), PURPLE_CONNECTED);
    EXPECT_STREQ(purple_status_get_id(purple_account_get_active_status(a)), "available");
    EXPECT_EQ(groups_named("Meshcore"), 1);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(purple_account_is_connected(a));
    EXPECT_TRUE(has_sources(record)) << "no timer runs";
}

class Login : public HostTest {};

TEST_F(Login, ReadsTheRadioThenGoesOnline) {
    radio().control({"channel", "2", "#ops"});
    radio().control({"contact", "alice", std::string(64, 'a')});
    PurpleAccount *a = online();
    expect_online(a);
    EXPECT_STREQ(purple_connection_get_display_name(purple_account_get_connection(a)),
                 "SimRadio");
    /* The host saw it go online once, after telling the user how far it got. */
    EXPECT_EQ(testhost::captured().signed_on, std::vector<std::string>{"tester"});
    EXPECT_GE(testhost::captured().progress.size(), 2u) << "no progress was shown";
    /* Node, channels and contacts in one command, then at once (not at the
     * poll timer's first tick) the messages waiting, and nothing else. */
    EXPECT_EQ(radio().commands(), (std::vector<std::vector<std::string>>{
                                      {"infos", "get_channels", "contacts"}, {"sync_msgs"}}));
    /* The session's one tool process, or a run for each command. */
    std::vector<std::string> argv = radio().argv_log();
    ASSERT_EQ(radio().runs(), in_session() ? 1 : 2);
    /* The account's port and speed reach the tool. */
    ASSERT_FALSE(argv.empty());
    EXPECT_NE(argv[0].find("\"-s\",\"" + radio().device() + "\",\"-b\",\"115200\""),
              std::string::npos)
        << argv[0];
    PurpleConnection *gc = purple_account_get_connection(a);
    EXPECT_NE(purple_find_chat(gc, 2), nullptr) << "the channel list was not applied";
    /* No password is ever asked for. */
    EXPECT_TRUE(testhost::captured().requests.empty());
}

TEST_F(Login, TheDisplayNameIsTheRadiosNodeName) {
    radio().control({"set-name", "Base Camp"});
    PurpleAccount *a = online("someone-else");
    PurpleConnection *gc = purple_account_get_connection(a);
    EXPECT_STREQ(purple_connection_get_display_name(gc), "Base Camp");
    testhost::reset_captured();
    meshcore_chat_send(gc, 0, "hello", PURPLE_MESSAGE_SEND);
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    int echoes = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if (w.flags & PURPLE_MESSAGE_SEND) {
            ++echoes;
            EXPECT_EQ(w.who, "Base Camp") << "the echo shows another name than peers see";
        }
    EXPECT_EQ(echoes, 1);
}

/* Whatever keeps the radio from answering ends the login with an error the
 * host shows, and a reason that lets it decide whether to try again. */
enum class Breakage { EmptyPath, NoDevice, Fault };

struct ProbeFailure {
    const char *name;
    Breakage breakage;
    std::vector<std::string> fault; /* meshcore-sim fault arguments */
    PurpleConnectionError reason;
    const char *message; /* %s: the device path */
    const char *device = nullptr; /* the account's Device Path; NULL: the radio's */
};

void PrintTo(const ProbeFailure &f, std::ostream *os) {
    *os << f.name;
}

const ProbeFailure kProbeFailures[] = {
    {"ToolMissing", Breakage::EmptyPath, {}, PURPLE_CONNECTION_ERROR_OTHER_ERROR,
     "Could not start meshcore-cli. Is it installed and on the PATH?"},
    {"ToolMissingForARadioOnTheNetwork", Breakage::EmptyPath, {},
     PURPLE_CONNECTION_ERROR_OTHER_ERROR,
     "Could not start meshcore-cli. Is it installed and on the PATH?", "127.0.0.1:5000"},
    {"PortMissing", Breakage::NoDevice, {}, PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
     "Could not open %s: no such device. Is the radio plugged in?"},
    {"PortBusy", Breakage::Fault, {"busy"}, PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
     "Could not open %s: it is busy. Is another program using the radio?"},
    {"PortDenied", Breakage::Fault, {"denied"}, PURPLE_CONNECTION_ERROR_OTHER_ERROR,
     "Could not open %s: permission denied. Add yourself to the group that owns it (usually "
     "dialout) and log in again."},
    {"RadioSilent", Breakage::Fault, {"silent"}, PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
     "The radio on %s did not answer. Check the Device Path and Baudrate, or wait until the "
     "radio has started."},
    {"ErrorReply", Breakage::Fault, {"json-error"}, PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
     "The radio on %s could not be read: timeout"},
    {"EmptyReply", Breakage::Fault, {"empty"}, PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
     "The radio on %s could not be read: the radio's answer names no node"},
    {"Garbage", Breakage::Fault, {"garbage"}, PURPLE_CONNECTION_ERROR_NETWORK_ERROR,
     "The radio on %s could not be read: the radio's answer names no node"},
};

class ProbeFails : public HostTest, public testing::WithParamInterface<ProbeFailure> {
protected:
    void TearDown() override {
        testhost::restore_path();
        if (!empty_dir_.empty())
            g_rmdir(empty_dir_.c_str());
        HostTest::TearDown();
    }
    std::string empty_dir_;
};

TEST_P(ProbeFails, TheConnectionEndsWithAReasonAndAMessage) {
    const ProbeFailure &f = GetParam();
    std::string device = f.device ? f.device : radio().device();
    if (f.breakage == Breakage::EmptyPath) {
        gchar *dir = g_dir_make_tmp("meshcore-nopath-XXXXXX", nullptr);
        empty_dir_ = dir;
        g_free(dir);
        testhost::set_path(empty_dir_, true);
    } else if (f.breakage == Breakage::NoDevice) {
        device = radio().folder() + "/unplugged";
    } else {
        std::vector<std::string> fault = {"fault"};
        fault.insert(fault.end(), f.fault.begin(), f.fault.end());
        radio().control(fault);
    }
    PurpleAccount *a = testhost::new_account(device);
    accounts_.push_back(a);
    testhost::connect(a);
    ASSERT_TRUE(testhost::run_until([] { return !testhost::captured().errors.empty(); }));
    ASSERT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(a); }))
        << "the host did not end the connection";

    const testhost::ConnectionError &error = testhost::captured().errors.front();
    EXPECT_EQ(error.reason, f.reason);
    gchar *expected = g_strdup_printf(f.message, device.c_str());
    EXPECT_EQ(error.text, expected);
    g_free(expected);
    EXPECT_EQ(testhost::captured().errors.size(), 1u);
    EXPECT_TRUE(testhost::captured().signed_on.empty()) << "it went online anyway";
    EXPECT_TRUE(testhost::no_children_left());
}

INSTANTIATE_TEST_SUITE_P(Forms, ProbeFails, testing::ValuesIn(kProbeFailures),
                         [](const testing::TestParamInfo<ProbeFailure> &info) {
                             return std::string(info.param.name);
                         });

/* The radio lost mid-session: one failed run is a hiccup; a few in a row end
 * the connection as a failed login would, so the host shows it and
 * reconnects. */
struct LossCase {
    const char *name;
    std::vector<bool> polls_fail; /* one poll each, in order */
    bool ends;
};

void PrintTo(const LossCase &c, std::ostream *os) {
    *os << c.name;
}

const LossCase kLossCases[] = {
    {"OneFailure", {true}, false},
    {"TwoFailures", {true, true}, false},
    {"ThreeInARow", {true, true, true}, true},
    {"ThreeWithASuccessBetween", {true, true, false, true}, false},
};

class MidSessionLoss : public HostTest, public testing::WithParamInterface<LossCase> {};

TEST_P(MidSessionLoss, EndsTheConnectionOnlyAfterAFewFailuresInARow) {
    PurpleAccount *a = online();
    meshcore::Connection *record = testhost::record_of(a);
    testhost::reset_captured();
    for (bool fails : GetParam().polls_fail) {
        if (fails)
            radio().control({"fault", "busy", "--command", "sync_msgs"});
        meshcore_check_messages(record);
        ASSERT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }));
    }
    testhost::run_for(100);
    if (GetParam().ends) {
        ASSERT_EQ(testhost::captured().errors.size(), 1u);
        EXPECT_EQ(testhost::captured().errors[0].reason, PURPLE_CONNECTION_ERROR_NETWORK_ERROR);
        EXPECT_EQ(testhost::captured().errors[0].text,
                  "Could not open " + radio().device() + ": it is busy. Is another program "
                                                         "using the radio?");
        EXPECT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(a); }));
    } else {
        EXPECT_TRUE(testhost::captured().errors.empty());
        EXPECT_TRUE(purple_account_is_connected(a));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, MidSessionLoss, testing::ValuesIn(kLossCases),
                         [](const testing::TestParamInfo<LossCase> &info) {
                             return std::string(info.param.name);
                         });

/* A reconnect starts from the radio again: what changed on it while the
 * account was away is there the moment the account is online. */
TEST_F(Login, ReconnectReadsTheRadioBeforeGoingOnline) {
    PurpleAccount *a = online();
    meshcore::Connection *record = testhost::record_of(a);
    radio().control({"fault", "busy", "--count", "3", "--command", "sync_msgs"});
    for (int i = 0; i < 3; ++i) {
        meshcore_check_messages(record);
        ASSERT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }));
    }
    ASSERT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(a); }));

    radio().control({"set-name", "Renamed"});
    radio().control({"channel", "5", "#back"});
    testhost::reset_captured();
    int runs = radio().runs();
    size_t commands = radio().commands().size();
    bool online_at_once = false;
    PurpleConnection *seen = nullptr;
    testhost::connect(a);
    ASSERT_TRUE(testhost::run_until([&] {
        PurpleConnection *gc = purple_account_get_connection(a);
        if (gc && purple_connection_get_state(gc) == PURPLE_CONNECTED && !seen) {
            seen = gc;
            /* The list is applied by then; its conversations open a
             * slice of the main loop at a time, just after. */
            meshcore::Connection *now = testhost::record_of(a);
            online_at_once =
                now && g_strcmp0(static_cast<const char *>(g_hash_table_lookup(
                                     now->channels().names.get(), GINT_TO_POINTER(5))),
                                 "#back") == 0 &&
                g_strcmp0(purple_connection_get_display_name(gc), "Renamed") == 0;
        }
        return seen != nullptr;
    }));
    EXPECT_TRUE(online_at_once) << "online before the radio's channels and name were read";
    EXPECT_TRUE(testhost::run_until([&] { return purple_find_chat(seen, 5) != nullptr; }))
        << "the channel added while away was not opened";
    /* Counted once the account is idle: the fetch of waiting messages starts
     * in the same step as going online, so a count taken then races it. */
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    std::vector<std::vector<std::string>> all = radio().commands();
    ASSERT_GE(all.size(), commands);
    EXPECT_EQ(std::vector<std::vector<std::string>>(all.begin() + commands, all.end()),
              (std::vector<std::vector<std::string>>{{"infos", "get_channels", "contacts"},
                                                     {"sync_msgs"}}));
    EXPECT_EQ(radio().runs(), runs + (in_session() ? 1 : 2));
}

/* Two accounts on one serial port would corrupt each other's exchanges:
 * the second is refused, and the first carries on undisturbed. */
TEST_F(Login, ASecondAccountOnTheSameDeviceIsRefused) {
    PurpleAccount *first = online("first");
    PurpleAccount *second = account("second");
    testhost::reset_captured();
    testhost::connect(second);
    ASSERT_TRUE(testhost::run_until([] { return !testhost::captured().errors.empty(); }));
    const testhost::ConnectionError &error = testhost::captured().errors.front();
    EXPECT_EQ(error.account, "second");
    EXPECT_EQ(error.reason, PURPLE_CONNECTION_ERROR_INVALID_SETTINGS);
    EXPECT_NE(error.text.find("first"), std::string::npos) << error.text;
    EXPECT_NE(error.text.find(radio().device()), std::string::npos) << error.text;
    ASSERT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(second); }));

    radio().control({"queue-chan", "0", "Ann: still here"});
    meshcore::Connection *record = testhost::record_of(first);
    ASSERT_NE(record, nullptr);
    meshcore_check_messages(record);
    ASSERT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }));
    int shown = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        shown += w.message.find("still here") != std::string::npos;
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(purple_account_is_connected(first));
    EXPECT_EQ(radio().overlaps(), 0);
}

/* The timers' ticks do nothing for a connection that is not online yet:
 * no run is queued, and the tick ends its timer. */
struct Tick {
    const char *name;
    gboolean (*tick)(gpointer);
};
const Tick kTicks[] = {{"Poll", meshcore_check_messages}, {"Discovery", meshcore_discover_network}};

class TickBeforeOnline : public HostTest, public testing::WithParamInterface<Tick> {};

TEST_P(TickBeforeOnline, QueuesNothingAndEndsItsTimer) {
    PurpleAccount *a = account();
    testhost::connect(a);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    ASSERT_FALSE(purple_account_is_connected(a));
    guint login_runs = meshcore::tool::pending_runs(record->runner());
    EXPECT_FALSE(GetParam().tick(nullptr));
    EXPECT_FALSE(GetParam().tick(record));
    EXPECT_EQ(meshcore::tool::pending_runs(record->runner()), login_runs);
    ASSERT_TRUE(testhost::run_until([&] { return purple_account_is_connected(a) && idle(a); }));
    EXPECT_EQ(radio().commands().size(), kSignOnCommands)
        << "a command beside sign-on's reached the radio";
}

INSTANTIATE_TEST_SUITE_P(Timers, TickBeforeOnline, testing::ValuesIn(kTicks),
                         [](const testing::TestParamInfo<Tick> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Login, SecondLoginReusesTheGroup) {
    PurpleAccount *a = online();
    testhost::disconnect(a);
    ASSERT_TRUE(testhost::connect_and_wait(a));
    EXPECT_EQ(testhost::captured().signed_on.size(), 2u);
    EXPECT_EQ(groups_named("Meshcore"), 1);
}

TEST_F(Login, CloseRemovesTimersAndRunsNothingAfter) {
    PurpleAccount *a = online();
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_TRUE(has_sources(record));
    testhost::disconnect(a);
    /* Only compared, never followed: the record is gone. */
    EXPECT_FALSE(has_sources(record)) << "a timer outlived the connection";
    EXPECT_EQ(groups_named("Meshcore"), 1) << "close must leave the buddy list alone";
    int runs = radio().runs();
    testhost::run_for(2500); /* past the first poll */
    EXPECT_EQ(radio().runs(), runs);
}

/* A close that finds no record (login never got as far as making one) has
 * nothing to stop: it must neither crash nor touch the radio or the ui. */
TEST_F(Login, CloseWithoutARecordTouchesNothing) {
    PurpleAccount *a = online();
    PurpleConnection *gc = purple_account_get_connection(a);
    void *record = purple_connection_get_protocol_data(gc);
    purple_connection_set_protocol_data(gc, nullptr);
    testhost::reset_captured();
    size_t commands = radio().commands().size();
    meshcore_close(gc);
    testhost::run_for(100);
    purple_connection_set_protocol_data(gc, record);
    EXPECT_EQ(radio().commands().size(), commands);
    EXPECT_TRUE(tool_processes_settle()) << testhost::child_processes() << " processes";
    EXPECT_TRUE(testhost::captured().errors.empty());
    EXPECT_TRUE(testhost::captured().notices.empty());
    EXPECT_TRUE(testhost::captured().writes.empty());
    EXPECT_TRUE(purple_account_is_connected(a));
}

/* Login and close over and over, closing at every stage of login. */
TEST_F(Login, RepeatedCyclesLeaveNoProcessOrTimer) {
    PurpleAccount *a = account();
    for (int cycle = 0; cycle < 200; ++cycle) {
        testhost::connect(a);
        int stage = cycle % 4;
        if (stage == 1)
            testhost::run_until([] { return testhost::child_processes() == 1; }, 5000);
        else if (stage == 2)
            testhost::run_until([] { return !testhost::captured().signed_on.empty(); }, 5000);
        else if (stage == 3)
            testhost::run_until([&] { return idle(a); }, 5000);
        testhost::disconnect(a);
        ASSERT_TRUE(testhost::no_children_left()) << "cycle " << cycle;
        testhost::reset_captured();
    }
    int runs = radio().runs();
    testhost::run_for(2500);
    EXPECT_EQ(radio().runs(), runs) << "a timer or queued run survived a close";
    EXPECT_EQ(radio().overlaps(), 0);
}

} // namespace
