/* Login and logout against the stand-in radio, inside real libpurple. */
#include "host_test.h"

#include <blist.h>

namespace {

using testhost::log_count;
using testhost::log_find;
using testhost::log_has;

int groups_named(const char *name) {
    int n = 0;
    for (PurpleBlistNode *node = purple_blist_get_root(); node; node = node->next)
        if (PURPLE_BLIST_NODE_IS_GROUP(node) &&
            g_strcmp0(purple_group_get_name(PURPLE_GROUP(node)), name) == 0)
            ++n;
    return n;
}

bool source_exists(guint id) {
    return id && g_main_context_find_source_by_id(nullptr, id) != nullptr;
}

void expect_online(PurpleAccount *a) {
    EXPECT_EQ(purple_connection_get_state(purple_account_get_connection(a)), PURPLE_CONNECTED);
    EXPECT_STREQ(purple_status_get_id(purple_account_get_active_status(a)), "available");
    EXPECT_EQ(groups_named("Meshcore"), 1);
    MeshcoreProtocolData *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->connected);
    EXPECT_TRUE(source_exists(record->poll_timer));
    EXPECT_TRUE(source_exists(record->discovery_timer));
}

class Login : public HostTest {};

TEST_F(Login, ProbesTheRadioThenGoesOnline) {
    PurpleAccount *a = online();
    expect_online(a);
    EXPECT_STREQ(testhost::record_of(a)->node_name, "SimRadio");
    const char *steps[] = {"=== MESHCORE LOGIN STARTED ===\n",
                           "Device: ",
                           "Executing: meshcore-cli -j -s ",
                           "meshcore-cli is working\n",
                           "Account status set to available\n",
                           "Created Meshcore buddy group\n",
                           "Started message monitoring (polling every 2 seconds)\n",
                           "=== MESHCORE LOGIN COMPLETE ===\n"};
    int at = 0;
    for (const char *step : steps) {
        int found = log_find(step, at);
        EXPECT_GE(found, at) << "missing or out of order: " << step;
        if (found >= 0)
            at = found;
    }
    EXPECT_TRUE(log_has("Device: " + radio().device() + " at 115200 baud\n"));
    /* The probe, the raw channel dump and the first discovery pass. */
    std::vector<std::string> argv = radio().argv_log();
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_NE(argv[0].find("\"infos\""), std::string::npos);
    EXPECT_NE(argv[1].find("\"get_channels\""), std::string::npos);
    EXPECT_NE(argv[2].find("\"get_channels\""), std::string::npos);
    /* No password is ever asked for. */
    EXPECT_TRUE(testhost::captured().requests.empty());
}

TEST_F(Login, UneditedSettingsUseTheDefaultDevice) {
    PurpleAccount *a = purple_account_new("defaults", MESHCORE_PLUGIN_ID);
    purple_accounts_add(a);
    accounts_.push_back(a);
    ASSERT_TRUE(testhost::connect_and_wait(a));
    EXPECT_TRUE(log_has("Device: /dev/ttyUSB0 at 115200 baud\n"));
    EXPECT_TRUE(log_has("Executing: meshcore-cli -j -s /dev/ttyUSB0 -b 115200 infos\n"));
    expect_online(a);
}

TEST_F(Login, MissingToolStillGoesOnline) {
    gchar *empty = g_dir_make_tmp("meshcore-nopath-XXXXXX", nullptr);
    testhost::set_path(empty, true);
    PurpleAccount *a = account();
    ASSERT_TRUE(testhost::connect_and_wait(a));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    expect_online(a);
    EXPECT_TRUE(log_has("meshcore-cli not responding, but continuing anyway\n"));
    /* The probe, the raw dump and the first pass each failed to start. */
    EXPECT_EQ(log_count("Failed to execute command: "), 3);
    testhost::restore_path();
    g_rmdir(empty);
    g_free(empty);
}

/* The probe succeeds only on the JSON object the tool prints for `infos`. */
class ProbeReply : public HostTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ProbeReply, AnythingButAnObjectIsNotResponding) {
    std::vector<std::string> fault = {"fault"};
    fault.insert(fault.end(), GetParam().begin(), GetParam().end());
    fault.insert(fault.end(), {"--command", "infos"});
    radio().control(fault);
    PurpleAccount *a = online();
    EXPECT_TRUE(log_has("meshcore-cli not responding, but continuing anyway\n"));
    EXPECT_FALSE(log_has("meshcore-cli is working\n"));
    expect_online(a);
}

INSTANTIATE_TEST_SUITE_P(Forms, ProbeReply,
                         testing::Values(std::vector<std::string>{"empty"},
                                         std::vector<std::string>{"garbage"},
                                         std::vector<std::string>{"error-line"},
                                         std::vector<std::string>{"exit", "1"}));

TEST_F(Login, SecondLoginReusesTheGroup) {
    PurpleAccount *a = online();
    testhost::disconnect(a);
    testhost::connect_and_wait(a);
    EXPECT_EQ(groups_named("Meshcore"), 1);
    EXPECT_EQ(log_count("Created Meshcore buddy group\n"), 2);
}

TEST_F(Login, CloseRemovesTimersAndRunsNothingAfter) {
    PurpleAccount *a = online();
    MeshcoreProtocolData *record = testhost::record_of(a);
    guint poll = record->poll_timer, discovery = record->discovery_timer;
    testhost::disconnect(a);
    EXPECT_FALSE(source_exists(poll));
    EXPECT_FALSE(source_exists(discovery));
    EXPECT_TRUE(log_has("=== MESHCORE LOGOUT STARTED ===\n"));
    EXPECT_TRUE(log_has("=== MESHCORE LOGOUT COMPLETE ===\n"));
    EXPECT_EQ(groups_named("Meshcore"), 1) << "close must leave the buddy list alone";
    int runs = radio().runs();
    testhost::run_for(2500); /* past the first poll */
    EXPECT_EQ(radio().runs(), runs);
}

TEST_F(Login, CloseWithoutARecordWritesOnlyTheBanners) {
    PurpleAccount *a = online();
    PurpleConnection *gc = purple_account_get_connection(a);
    void *record = purple_connection_get_protocol_data(gc);
    purple_connection_set_protocol_data(gc, nullptr);
    testhost::reset_captured();
    meshcore_close(gc);
    EXPECT_EQ(testhost::meshcore_lines(),
              (std::vector<std::string>{"=== MESHCORE LOGOUT STARTED ===\n",
                                        "=== MESHCORE LOGOUT COMPLETE ===\n"}));
    purple_connection_set_protocol_data(gc, record);
}

TEST_F(Login, CloseWhileTheProbeRunsLeavesNothingBehind) {
    radio().control({"fault", "delay", "3000"});
    PurpleAccount *a = account();
    testhost::connect(a);
    ASSERT_TRUE(testhost::run_until([] { return testhost::child_processes() == 1; }));
    testhost::disconnect(a);
    EXPECT_EQ(testhost::child_processes(), 0);
    testhost::run_for(500);
    EXPECT_FALSE(log_has("=== MESHCORE LOGIN COMPLETE ===\n"));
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
            testhost::run_until([] { return log_has("meshcore-cli is working\n"); }, 5000);
        else if (stage == 3)
            testhost::run_until([&] { return idle(a); }, 5000);
        testhost::disconnect(a);
        ASSERT_EQ(testhost::child_processes(), 0) << "cycle " << cycle;
        testhost::reset_captured();
    }
    int runs = radio().runs();
    testhost::run_for(2500);
    EXPECT_EQ(radio().runs(), runs) << "a timer or queued run survived a close";
    EXPECT_EQ(radio().overlaps(), 0);
}

} // namespace
