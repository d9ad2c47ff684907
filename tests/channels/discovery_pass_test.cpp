/* Discovery passes against the stand-in tool: the list as the real tool
 * prints it, the tool's failures, one pass at a time, and what a later pass
 * brings back of what the user closed or deleted. */
#include "channel_fixture.h"

#include <conversation.h>


namespace {

using namespace channeltest;
using testhost::log_count;
using testhost::log_find;
using testhost::log_has;

constexpr const char *G = MESHCORE_CHANNELS_GROUP;


/* Newer tools leave out the empty slots, older ones list them. */
class ChannelToolStyle : public ChannelTest, public testing::WithParamInterface<bool> {
protected:
    std::vector<std::string> radio_args() const override {
        if (GetParam())
            return {"--old-style", "--slots", "8"};
        return {"--slots", "8"};
    }
};

TEST_P(ChannelToolStyle, LoginPassFillsTheBuddyList) {
    name_channels(radio());
    PurpleAccount *a = online();
    EXPECT_EQ(chat_entries(a), kEntries);
    EXPECT_EQ(joined_chats(a), kChats);
    /* The user is a member under the name peers see: the radio's. */
    for (const ChatConv &c : kChats)
        EXPECT_TRUE(purple_conv_chat_find_user(
            purple_conversation_get_chat_data(chats_named(a, c.name)[0]), "SimRadio"));

    EXPECT_EQ(log_count("Executing: "), 1) << "login reads the radio in one run";
    EXPECT_EQ(log_count("Skipping channel "), GetParam() ? 5 : 0);
}

INSTANTIATE_TEST_SUITE_P(Styles, ChannelToolStyle, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "OldStyle" : "NewStyle");
                         });

/* The tool's failures: the pass logs why, changes nothing and keeps its
 * timer. */
struct ToolFailure {
    const char *label;
    std::vector<std::string> fault;
    std::vector<std::string> log;
};

const ToolFailure kFailures[] = {
    {"exit_status", {"exit", "1"}, {"Failed to discover channels\n"}},
    {"killed", {"signal", "KILL"}, {"Failed to discover channels\n"}},
    {"error_line", {"error-line"}, {"Failed to discover channels\n"}},
    {"empty_output",
     {"empty"},
     {"Empty channels JSON output\n"}},
    {"garbage", {"garbage"}, {"Failed to parse channels JSON: "}},
    {"error_object", {"json-error"}, {"Could not find channels array in JSON\n"}},
    {"invalid_utf8", {"invalid-utf8"}, {"Failed to parse channels JSON: "}},
};

void PrintTo(const ToolFailure &f, std::ostream *out) { *out << f.label; }

class ChannelToolFailure : public ChannelTest, public testing::WithParamInterface<ToolFailure> {};

TEST_P(ChannelToolFailure, PassChangesNothing) {
    name_channels(radio());
    PurpleAccount *a = online();
    radio().control({"channel", "3", "Late"});
    std::vector<std::string> fault = {"fault"};
    fault.insert(fault.end(), GetParam().fault.begin(), GetParam().fault.end());
    fault.insert(fault.end(), {"--command", "get_channels"});
    radio().control(fault);
    testhost::reset_captured();

    ASSERT_TRUE(pass(a));
    int at = 0;
    for (const std::string &line : GetParam().log) {
        int found = log_find(line, at);
        EXPECT_GE(found, at) << "missing or out of order: " << line;
        at = found < 0 ? at : found;
    }
    EXPECT_EQ(chat_entries(a), kEntries);
    EXPECT_EQ(joined_chats(a), kChats);

    /* The next pass tries again. */
    ASSERT_TRUE(pass(a));
    EXPECT_TRUE(log_has("Added NEW chat 'Late' (ID: 3) to buddy list\n"));
}

INSTANTIATE_TEST_SUITE_P(Faults, ChannelToolFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<ToolFailure> &info) {
                             return std::string(info.param.label);
                         });

class ChannelPass : public ChannelTest {};

TEST_F(ChannelPass, NeedsAConnectedRecord) {
    PurpleAccount *a = online();
    MeshcoreProtocolData *record = testhost::record_of(a);
    int runs = radio().runs();
    testhost::reset_captured();
    EXPECT_FALSE(meshcore_discover_network(nullptr));
    record->connected = FALSE;
    EXPECT_FALSE(meshcore_discover_network(record));
    record->connected = TRUE;
    EXPECT_TRUE(testhost::meshcore_lines().empty());
    EXPECT_EQ(meshcore::tool::pending_runs(record->runner), 0u);
    EXPECT_EQ(radio().runs(), runs);
}

/* A pass that waits or runs is not started a second time, and the host is
 * never made to wait for the tool. */
TEST_F(ChannelPass, OneAtATime) {
    PurpleAccount *a = online();
    MeshcoreProtocolData *record = testhost::record_of(a);
    radio().control({"fault", "delay", "1000", "--command", "get_channels"});
    testhost::reset_captured();
    gint64 before = g_get_monotonic_time();
    EXPECT_TRUE(meshcore_discover_network(record)); /* queued */
    EXPECT_TRUE(meshcore_discover_network(record));
    EXPECT_LT(g_get_monotonic_time() - before, G_USEC_PER_SEC / 2) << "the host waited";
    ASSERT_TRUE(testhost::run_until([] { return testhost::child_processes() == 1; }));
    EXPECT_TRUE(meshcore_discover_network(record)); /* running */
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_EQ(log_count("=== STARTING NETWORK DISCOVERY ===\n"), 1);
    EXPECT_EQ(log_count("=== NETWORK DISCOVERY COMPLETE ===\n"), 1);
    EXPECT_EQ(log_count("Executing: "), 1);

    ASSERT_TRUE(pass(a)) << "a finished pass must not block the next";
    EXPECT_EQ(log_count("=== STARTING NETWORK DISCOVERY ===\n"), 2);
    EXPECT_EQ(radio().overlaps(), 0);
}

/* The raw dump at login only logs: its failure leaves the first pass alone. */
/* The channel list carries each channel's key: whoever reads the debug log
 * must not learn it, neither from login's read nor from a pass. */
TEST_F(ChannelPass, NoChannelSecretReachesTheLog) {
    name_channels(radio());
    PurpleAccount *a = online();
    ASSERT_TRUE(pass(a));
    bool listed = false;
    for (const std::string &line : testhost::meshcore_lines()) {
        listed = listed || line.find("\"channel_secret\"") != std::string::npos;
        EXPECT_EQ(line.find("8b3387e9c5cdea6ac9e5edbaa115cd72"), std::string::npos) << line;
    }
    EXPECT_TRUE(listed) << "the list was not logged at all";
}

/* A pass on a connection that closes meanwhile never calls back. */
TEST_F(ChannelPass, CloseWhileAPassRuns) {
    PurpleAccount *a = online();
    radio().control({"fault", "delay", "2000", "--command", "get_channels"});
    meshcore_discover_network(testhost::record_of(a));
    ASSERT_TRUE(testhost::run_until([] { return testhost::child_processes() == 1; }));
    testhost::reset_captured();
    testhost::disconnect(a);
    testhost::run_for(300);
    EXPECT_FALSE(log_has("=== NETWORK DISCOVERY COMPLETE ===\n"));
    EXPECT_EQ(testhost::child_processes(), 0);
}

/* Entries the user deleted come back: the buddy list shows the radio's
 * channels.  (A closed conversation is a channel left: it stays closed.) */
TEST_F(ChannelPass, BringsBackDeletedEntries) {
    name_channels(radio());
    PurpleAccount *a = online();
    delete_group(G);
    ASSERT_FALSE(group_exists(G));

    ASSERT_TRUE(pass(a));
    EXPECT_TRUE(group_exists(G));
    EXPECT_EQ(chat_entries(a), kEntries);
    EXPECT_EQ(joined_chats(a), kChats);

    /* And a pass over a list already followed changes nothing. */
    testhost::reset_captured();
    ASSERT_TRUE(pass(a));
    EXPECT_FALSE(log_has("Added NEW chat "));
    EXPECT_EQ(chat_entries(a), kEntries);
    EXPECT_EQ(joined_chats(a), kChats);
}

} // namespace
