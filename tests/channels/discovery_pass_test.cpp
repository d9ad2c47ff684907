/* Discovery passes against the stand-in tool: the list as the real tool
 * prints it, the tool's failures, one pass at a time, and what a later pass
 * brings back of what the user closed or deleted. */
#include "channel_fixture.h"

#include <conversation.h>

#include <algorithm>


namespace {

using namespace channeltest;

constexpr const char *G = MESHCORE_CHANNELS_GROUP;

std::vector<PurpleBlistNode *> chat_nodes(PurpleAccount *account) {
    std::vector<PurpleBlistNode *> nodes;
    for (PurpleBlistNode *n = purple_blist_get_root(); n; n = purple_blist_node_next(n, TRUE))
        if (PURPLE_BLIST_NODE_IS_CHAT(n) && purple_chat_get_account(PURPLE_CHAT(n)) == account)
            nodes.push_back(n);
    return nodes;
}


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

    EXPECT_EQ(radio().commands().size(), kSignOnCommands)
        << "login reads the radio in one command, then fetches what waits";
}

INSTANTIATE_TEST_SUITE_P(Styles, ChannelToolStyle, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "OldStyle" : "NewStyle");
                         });

/* The tool's failures during a pass are in the fault matrix
 * (tests/reliability/fault_matrix_test.cpp). */

class ChannelPass : public ChannelTest {};

/* A record that is not online yet: tests/connection/login_test.cpp
 * (TickBeforeOnline). */
TEST_F(ChannelPass, NeedsARecord) {
    PurpleAccount *a = online();
    meshcore::Connection *record = testhost::record_of(a);
    size_t commands = radio().commands().size();
    testhost::reset_captured();
    EXPECT_FALSE(meshcore_discover_network(nullptr));
    EXPECT_EQ(meshcore::tool::pending_runs(record->runner()), 0u);
    EXPECT_EQ(radio().commands().size(), commands);
}

/* A pass that waits or runs is not started a second time, and the host is
 * never made to wait for the tool. */
TEST_F(ChannelPass, OneAtATime) {
    PurpleAccount *a = online();
    meshcore::Connection *record = testhost::record_of(a);
    radio().control({"fault", "delay", "1000", "--command", "get_channels"});
    testhost::reset_captured();
    int reads = radio().commands_starting("get_channels");
    gint64 before = g_get_monotonic_time();
    EXPECT_TRUE(meshcore_discover_network(record)); /* queued */
    EXPECT_TRUE(meshcore_discover_network(record));
    EXPECT_LT(g_get_monotonic_time() - before, G_USEC_PER_SEC / 2) << "the host waited";
    ASSERT_TRUE(testhost::run_until(
        [&] { return radio().commands_starting("get_channels") == reads + 1; }));
    EXPECT_TRUE(meshcore_discover_network(record)); /* running */
    ASSERT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }));
    EXPECT_EQ(radio().commands_starting("get_channels"), reads + 1)
        << "one pass asked for three times ran more than once";

    ASSERT_TRUE(pass(a)) << "a finished pass must not block the next";
    EXPECT_EQ(radio().commands_starting("get_channels"), reads + 2);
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

    /* And a pass over a list already followed changes nothing: the very
     * entries stay (none removed and made again). */
    std::vector<PurpleBlistNode *> entries = chat_nodes(a);
    ASSERT_TRUE(pass(a));
    EXPECT_EQ(chat_nodes(a), entries);
    EXPECT_EQ(chat_entries(a), kEntries);
    EXPECT_EQ(joined_chats(a), kChats);
}

} // namespace
