/* The buddy list and the conversations follow the radio's channel list
 * from one discovery pass to the next: what changed on the radio between
 * two passes, and what the user then sees and where typed text goes. */
#include "channel_fixture.h"

#include <core.h>
#include <log.h>
#include <prefs.h>
#include <algorithm>
#include <signals.h>
#include <tuple>

namespace {

using namespace channeltest;

constexpr const char *G = MESHCORE_CHANNELS_GROUP;

struct Change {
    const char *label;
    std::vector<std::vector<std::string>> radio; /* control commands */
    std::vector<ChatEntry> entries;
    std::vector<ChatConv> chats;
    const char *typed_into; /* a conversation open before the change */
    int slot;               /* where text typed there goes; -1: refused */
    bool gone_notice;       /* it was told its channel is gone */
};

const Change kChanges[] = {
    {"renamed",
     {{"channel", "5", "Chatter"}},
     {{G, "Chatter", "Chatter", "5"}, {G, "Ops", "Ops", "2"}, {G, "Public", "Public", "0"}},
     {{"Chatter", 5}, {"Ops", 2}, {"Public", 0}},
     "General",
     5,
     false},
    {"emptied",
     {{"remove-channel", "2"}},
     {{G, "General", "General", "5"}, {G, "Public", "Public", "0"}},
     {{"General", 5}, {"Ops", 2}, {"Public", 0}}, /* the window stays, marked gone */
     "Ops",
     -1,
     true},
    {"new",
     {{"channel", "3", "Late"}},
     {{G, "General", "General", "5"},
      {G, "Late", "Late", "3"},
      {G, "Ops", "Ops", "2"},
      {G, "Public", "Public", "0"}},
     {{"General", 5}, {"Late", 3}, {"Ops", 2}, {"Public", 0}},
     "Ops",
     2,
     false},
    /* The two windows keep their slots and take each other's names: text
     * typed into the window that was "General" goes out on slot 5, now the
     * radio's "Ops", under that name. */
    {"swapped",
     {{"channel", "2", "General"}, {"channel", "5", "Ops"}},
     {{G, "General", "General", "2"}, {G, "Ops", "Ops", "5"}, {G, "Public", "Public", "0"}},
     {{"General", 2}, {"Ops", 5}, {"Public", 0}},
     "General",
     5,
     false},
    /* Two slots of one name: the lower keeps the plain name, the other's
     * window (taken from the plain name) says its slot. */
    {"second_of_a_name",
     {{"channel", "2", "General"}},
     {{G, "General", "General", "2"},
      {G, "General (slot 5)", "General", "5"},
      {G, "Public", "Public", "0"}},
     {{"General", 2}, {"General (slot 5)", 5}, {"Public", 0}},
     "General",
     5,
     false},
    /* A new slot of a name already listed: the first keeps its window. */
    {"new_slot_of_a_name",
     {{"channel", "7", "Ops"}},
     {{G, "General", "General", "5"},
      {G, "Ops", "Ops", "2"},
      {G, "Ops (slot 7)", "Ops", "7"},
      {G, "Public", "Public", "0"}},
     {{"General", 5}, {"Ops", 2}, {"Ops (slot 7)", 7}, {"Public", 0}},
     "Ops",
     2,
     false},
    {"renamed_and_emptied",
     {{"channel", "2", "Ops2"}, {"remove-channel", "5"}},
     {{G, "Ops2", "Ops2", "2"}, {G, "Public", "Public", "0"}},
     {{"General", 5}, {"Ops2", 2}, {"Public", 0}},
     "General",
     -1,
     true},
};

void PrintTo(const Change &c, std::ostream *out) { *out << c.label; }

/* In the live session too: the tool's session answers `get_channels` from
 * the list it read at its start, so a pass that asked it would see none of
 * the changes (the stand-in's session keeps its start-up list as the real
 * one does). */
using FollowCase = std::tuple<Change, testhost::Transport>;

class ChannelFollow : public ChannelTest, public testing::WithParamInterface<FollowCase> {};

TEST_P(ChannelFollow, BuddyListAndConversationsFollowTheRadio) {
    const Change &c = std::get<0>(GetParam());
    name_channels(radio());
    PurpleAccount *a = online("tester", std::get<1>(GetParam()));
    ASSERT_EQ(chat_entries(a), kEntries);
    PurpleConversation *conv = chats_named(a, c.typed_into).at(0);
    for (const std::vector<std::string> &command : c.radio)
        radio().control(command);
    testhost::reset_captured();

    ASSERT_TRUE(pass(a));
    EXPECT_EQ(chat_entries(a), c.entries);
    EXPECT_EQ(joined_chats(a), c.chats);
    bool told = false;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        told |= w.conversation == purple_conversation_get_name(conv) &&
                (w.flags & PURPLE_MESSAGE_SYSTEM);
    EXPECT_EQ(told, c.gone_notice);

    /* A second pass over the same list changes nothing, says nothing. */
    testhost::reset_captured();
    ASSERT_TRUE(pass(a));
    EXPECT_TRUE(testhost::captured().writes.empty());
    EXPECT_EQ(chat_entries(a), c.entries);
    EXPECT_EQ(joined_chats(a), c.chats);

    testhost::reset_captured();
    purple_conv_chat_send(purple_conversation_get_chat_data(conv), "are you there");
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    std::vector<std::string> sent = radio().sent();
    if (c.slot < 0) {
        EXPECT_TRUE(sent.empty()) << sent.at(0);
        bool refused = false;
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            refused |= (w.flags & PURPLE_MESSAGE_ERROR) &&
                       w.message.find("are you there") != std::string::npos;
        EXPECT_TRUE(refused) << "the user was not told";
        return;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"channel\":" + std::to_string(c.slot) + ","), std::string::npos)
        << sent[0];
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelFollow,
                         testing::Combine(testing::ValuesIn(kChanges),
                                          testing::Values(testhost::Transport::PerRun,
                                                          testhost::Transport::Session)),
                         [](const testing::TestParamInfo<FollowCase> &info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) == testhost::Transport::Session
                                         ? "_session"
                                         : "_per_run");
                         });

class ChannelRenamed : public ChannelTest {};

/* A renamed channel's window logs under its new name from then on; what
 * came before stays in the old name's log. */
TEST_F(ChannelRenamed, LogGoesOnUnderTheNewName) {
    name_channels(radio());
    purple_prefs_set_bool("/purple/logging/log_chats", TRUE);
    PurpleAccount *a = online();
    radio().control({"queue-chan", "5", "Alice: before"});
    ASSERT_TRUE(testhost::run_until(
        [] { return testhost::writes_containing("before", PURPLE_MESSAGE_RECV) == 1; }));
    radio().control({"channel", "5", "Chatter"});
    ASSERT_TRUE(pass(a));
    ASSERT_EQ(chats_named(a, "Chatter").size(), 1u);
    radio().control({"queue-chan", "5", "Alice: after"});
    ASSERT_TRUE(testhost::run_until(
        [] { return testhost::writes_containing("after", PURPLE_MESSAGE_RECV) == 1; }));

    std::string old_log = testhost::chat_logs(a, "General");
    std::string new_log = testhost::chat_logs(a, "Chatter");
    EXPECT_NE(old_log.find("before"), std::string::npos) << old_log;
    EXPECT_EQ(old_log.find("after"), std::string::npos) << old_log;
    EXPECT_NE(new_log.find("after"), std::string::npos) << new_log;
}

class ChannelPlaceholder : public ChannelTest {};

/* A message that arrives before the channel list is known opens "Channel_N";
 * nothing typed there goes out until the list names the slot, and then the
 * same window carries the slot's name and sends on it. */
TEST_F(ChannelPlaceholder, IsRenamedOnceTheListNamesTheSlot) {
    name_channels(radio());
    PurpleAccount *a = online_without_channels();
    meshcore::Connection *record = testhost::record_of(a);
    radio().control({"queue-chan", "5", "Ann: early"});
    ASSERT_TRUE(meshcore_check_messages(record));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    std::vector<PurpleConversation *> early = chats_named(a, "Channel_5");
    ASSERT_EQ(early.size(), 1u);
    PurpleConvChat *chat = purple_conversation_get_chat_data(early[0]);

    testhost::reset_captured();
    purple_conv_chat_send(chat, "too early");
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_TRUE(radio().sent().empty());
    bool told = false;
    for (const testhost::ConvWrite &w : testhost::captured().writes) {
        EXPECT_TRUE(w.flags & PURPLE_MESSAGE_ERROR) << w.message;
        told |= w.message.find("too early") != std::string::npos;
    }
    EXPECT_TRUE(told) << "the user was not told which text was not sent";

    ASSERT_TRUE(pass(a));
    EXPECT_EQ(chats_named(a, "General"), early);
    EXPECT_EQ(joined_chats(a), kChats);
    EXPECT_EQ(chat_entries(a), kEntries);
    purple_conv_chat_send(chat, "now it goes");
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    std::vector<std::string> sent = radio().sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"channel\":5,"), std::string::npos) << sent[0];
}

/* Login may hand over the channel list before the account counts as
 * connected: the channels are joined then, and once connected there is
 * still one entry and one conversation per slot. */
TEST_F(ChannelPlaceholder, ListReadWhileConnecting) {
    name_channels(radio());
    PurpleAccount *a = account();
    testhost::connect(a);
    PurpleConnection *gc = purple_account_get_connection(a);
    ASSERT_EQ(purple_connection_get_state(gc), PURPLE_CONNECTING);
    meshcore::channels::apply_channel_list(testhost::record_of(a),
                           R"([{"channel_idx": 0, "channel_name": "Public"},
                               {"channel_idx": 2, "channel_name": "Ops"},
                               {"channel_idx": 5, "channel_name": "General"}])");
    ASSERT_TRUE(testhost::run_until(
        [&] { return testhost::channels_opened(testhost::record_of(a)); }));
    EXPECT_EQ(joined_chats(a), kChats);
    ASSERT_TRUE(testhost::run_until([&] { return !testhost::captured().signed_on.empty(); }));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_EQ(joined_chats(a), kChats);
    EXPECT_EQ(chat_entries(a), kEntries);
}

/* An entry the user made by hand names a channel without its slot: the
 * radio's slot of that name adopts it where the user put it, and no second
 * entry is made for that slot. */
TEST_F(ChannelPlaceholder, HandMadeEntryIsAdoptedBySlotOfItsName) {
    name_channels(radio());
    PurpleAccount *a = online_without_channels();
    PurpleChat *mine =
        purple_chat_new(a, "My general", meshcore::channels::components_new("General", nullptr));
    purple_blist_add_chat(mine, purple_group_new("Mine"), nullptr);
    PurpleChat *unknown =
        purple_chat_new(a, nullptr, meshcore::channels::components_new("Elsewhere", nullptr));
    purple_blist_add_chat(unknown, purple_find_group("Mine"), nullptr);

    ASSERT_TRUE(pass(a));
    std::vector<ChatEntry> expected = {{G, "Ops", "Ops", "2"},
                                       {G, "Public", "Public", "0"},
                                       {"Mine", "My general", "General", "5"},
                                       {"Mine", "", "Elsewhere", "-"}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(chat_entries(a), expected);
    EXPECT_EQ(joined_chats(a), kChats);
}

class ChannelLeave : public ChannelTest {};

/* Closing a joined channel's window leaves it: discovery does not reopen
 * it, its messages are not shown (and are logged), until the user joins. */
TEST_F(ChannelLeave, ClosingAWindowLeavesTheChannel) {
    name_channels(radio());
    PurpleAccount *a = online();
    purple_conversation_destroy(chats_named(a, "General")[0]);
    radio().control({"queue-chan", "5", "Ann: anyone?"});
    ASSERT_TRUE(meshcore_check_messages(testhost::record_of(a)));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    ASSERT_TRUE(pass(a));
    EXPECT_EQ(joined_chats(a), (std::vector<ChatConv>{{"Ops", 2}, {"Public", 0}}));
    EXPECT_EQ(chat_entries(a), kEntries);
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        EXPECT_EQ(w.message.find("anyone?"), std::string::npos) << "shown in " << w.conversation;

    join(a, "General", nullptr);
    ASSERT_TRUE(pass(a));
    EXPECT_EQ(joined_chats(a), kChats);
}

/* Losing the connection, disabling the account or quitting the client is
 * no leaving, whichever order the client closes windows and connections. */
struct Ending {
    const char *label;
    bool quitting_first; /* the client says it quits, then closes windows */
};

class ChannelNotLeft : public ChannelTest, public testing::WithParamInterface<Ending> {};

TEST_P(ChannelNotLeft, ChannelsOpenAgainAtTheNextSignOn) {
    name_channels(radio());
    PurpleAccount *a = online();
    if (GetParam().quitting_first) {
        purple_signal_emit(purple_get_core(), "quitting");
        for (PurpleConversation *conv : chats_named(a, "General"))
            purple_conversation_destroy(conv);
        testhost::disconnect(a);
    } else {
        testhost::disconnect(a);
        for (PurpleConversation *conv : chats_named(a, "General"))
            purple_conversation_destroy(conv);
    }
    ASSERT_TRUE(testhost::connect_and_wait(a));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_EQ(joined_chats(a), kChats);
}

INSTANTIATE_TEST_SUITE_P(Endings, ChannelNotLeft,
                         testing::Values(Ending{"connection_first", false},
                                         Ending{"quitting_signal_first", true}),
                         [](const testing::TestParamInfo<Ending> &info) {
                             return std::string(info.param.label);
                         });

/* A conversation left by a disconnect is taken back by the next pass, the
 * same window, so its messages are shown again (libpurple drops lines for a
 * chat it counts as left). */
TEST_F(ChannelLeave, ConversationLeftByADisconnectIsRejoined) {
    name_channels(radio());
    PurpleAccount *a = online();
    PurpleConversation *general = chats_named(a, "General")[0];
    testhost::disconnect(a);
    ASSERT_TRUE(purple_conv_chat_has_left(purple_conversation_get_chat_data(general)));
    ASSERT_TRUE(testhost::connect_and_wait(a));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_EQ(chats_named(a, "General"), std::vector<PurpleConversation *>{general});
    EXPECT_FALSE(purple_conv_chat_has_left(purple_conversation_get_chat_data(general)));

    testhost::reset_captured();
    radio().control({"queue-chan", "5", "Ann: welcome back"});
    ASSERT_TRUE(meshcore_check_messages(testhost::record_of(a)));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    int shown = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        shown += w.conversation == "General" && w.message == "welcome back [1 hop, SNR: 5.0dB]";
    EXPECT_EQ(shown, 1);
}

/* A peer whose node bears the user's own name is shown apart: libpurple
 * would flag its line as the user's own. */
TEST_F(ChannelLeave, PeerWithTheUsersNameIsShownApart) {
    radio().control({"set-name", "MyNode"});
    PurpleAccount *a = online();
    meshcore::Connection *record = testhost::record_of(a);
    for (const char *text : {"tester: not me", "MyNode: nor me", "Tester: nor this"})
        radio().control({"queue-chan", "0", text});
    testhost::reset_captured();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(meshcore_check_messages(record));
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    }
    int received = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes) {
        if (w.conversation != "Public")
            continue;
        ++received;
        EXPECT_FALSE(w.flags & PURPLE_MESSAGE_SEND) << w.who << ": " << w.message;
        EXPECT_NE(w.who, "tester");
        EXPECT_NE(w.who, "MyNode");
    }
    EXPECT_EQ(received, 3);
}

} // namespace

namespace {

using channeltest::ChannelTest;
using channeltest::ChatConv;
using channeltest::joined_chats;

class ChannelFollowSession : public ChannelTest {};

/* A session started again after it broke, with nothing waiting for it:
 * what it read at its start is not the radio's list minutes later, so the
 * next pass still asks a new session. */
TEST_F(ChannelFollowSession, ASessionStartedAgainIsAskedAfreshLater) {
    channeltest::name_channels(radio());
    PurpleAccount *a = online("tester", testhost::Transport::Session);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    int runs = radio().runs();
    radio().control({"fault", "exit", "1", "--command", "sync_msgs"});
    meshcore_check_messages(record);
    ASSERT_TRUE(testhost::run_until([&] { return radio().runs() == runs + 1 && idle(a); }, 10000))
        << "the session was not started again";
    testhost::run_until([] { return false; }, 500); /* it is ready, nothing waits */
    ASSERT_TRUE(meshcore::tool::session_in_use(record->runner()));

    radio().control({"channel", "5", "Chatter"});
    ASSERT_TRUE(pass(a));
    std::vector<ChatConv> chats = joined_chats(a);
    EXPECT_NE(std::find(chats.begin(), chats.end(), ChatConv{"Chatter", 5}), chats.end());
}

} // namespace
