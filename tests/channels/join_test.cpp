/* Joining a channel, inside real libpurple, against a radio's channel
 * table: each join arrives the way a host sends it (serv_join_chat with the
 * components Pidgin's form, Finch's form or a buddy-list entry give), and
 * the text then typed goes out on the slot the join resolved to, as the
 * radio's sent log shows, or the join is refused where the user sees it. */
#include "channel_fixture.h"

#include <algorithm>
#include <roomlist.h>
#include <signals.h>

namespace {

using namespace channeltest;

/* Public on 0, "#test" on 1, a private "Family" on 2, "General" on 4 and
 * on 5 (two slots may share a name), the rest empty. */
void family_radio(testhost::Radio &radio) {
    radio.control({"channel", "1", "#test"});
    radio.control({"channel", "2", "Family"});
    radio.control({"channel", "4", "General"});
    radio.control({"channel", "5", "General"});
}

/* Where each host's components come from. */
enum class From {
    Pidgin, /* every form field: an empty "Channel ID" arrives as "" */
    Finch,  /* the name alone */
    Entry,  /* a buddy-list entry: name and stored slot */
};

struct JoinCase {
    const char *label;
    From from;
    const char *channel;
    const char *channel_id; /* Pidgin and Entry only */
    int slot;               /* where typed text goes out; -1: refused */
    const char *shown;      /* the conversation's name */
    bool offer;             /* refused with an offer to add the channel */
};

const JoinCase kJoins[] = {
    {"pidgin_general_empty_id", From::Pidgin, "General", "", 4, "General", false},
    {"finch_general", From::Finch, "General", nullptr, 4, "General", false},
    {"entry_second_general", From::Entry, "General", "5", 5, "General (slot 5)", false},
    {"pidgin_id_of_another_name", From::Pidgin, "General", "2", 4, "General", false},
    {"pidgin_id_not_a_number", From::Pidgin, "Family", "abc", 2, "Family", false},
    /* A slot number is plain decimal digits: anything else gives the name's
     * lowest slot, not the second "General". */
    {"pidgin_id_signed", From::Pidgin, "General", "+5", 4, "General", false},
    {"pidgin_id_blank_first", From::Pidgin, "General", " 5", 4, "General", false},
    {"pidgin_id_blank_after", From::Pidgin, "General", "5 ", 4, "General", false},
    {"pidgin_id_leading_zero", From::Pidgin, "General", "05", 5, "General (slot 5)", false},
    {"finch_public", From::Finch, "Public", nullptr, 0, "Public", false},
    {"finch_hashtag_listed", From::Finch, "#test", nullptr, 1, "#test", false},
    {"finch_slot_by_number", From::Finch, "Channel_2", nullptr, 2, "Family", false},
    {"finch_empty_slot", From::Finch, "Channel_3", nullptr, -1, nullptr, false},
    {"finch_slot_signed", From::Finch, "Channel_+2", nullptr, -1, nullptr, false},
    {"finch_slot_missing", From::Finch, "Channel_", nullptr, -1, nullptr, false},
    {"finch_unknown", From::Finch, "Secret", nullptr, -1, nullptr, false},
    {"pidgin_unknown_with_listed_id", From::Pidgin, "Secret", "4", -1, nullptr, false},
    {"finch_minus_one", From::Finch, "-1", nullptr, -1, nullptr, false},
    {"finch_path", From::Finch, "../x", nullptr, -1, nullptr, false},
    {"finch_wraps_to_zero", From::Finch, "Channel_4294967296", nullptr, -1, nullptr, false},
    {"finch_huge_number", From::Finch, "Channel_99999999999", nullptr, -1, nullptr, false},
    {"finch_case_differs", From::Finch, "general", nullptr, -1, nullptr, false},
    {"finch_hashtag_unlisted", From::Finch, "#family", nullptr, -1, nullptr, true},
    {"finch_old_bot_rule", From::Finch, "#bot", nullptr, -1, nullptr, true},
    {"pidgin_old_testing_rule", From::Pidgin, "#testing", "", -1, nullptr, true},
};

void PrintTo(const JoinCase &c, std::ostream *out) { *out << c.label; }

GHashTable *components_of(const JoinCase &c) {
    if (c.from == From::Finch)
        return meshcore::channels::components_new(c.channel, nullptr);
    return meshcore::channels::components_new(c.channel, c.channel_id);
}

int failed_joins = 0;
void count_failed_join(PurpleConnection *, GHashTable *) { ++failed_joins; }

class ChannelJoin : public ChannelTest, public testing::WithParamInterface<JoinCase> {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        failed_joins = 0;
        purple_signal_connect(purple_conversations_get_handle(), "chat-join-failed", this,
                              PURPLE_CALLBACK(count_failed_join), nullptr);
    }
    void TearDown() override {
        purple_signals_disconnect_by_handle(this);
        ChannelTest::TearDown();
    }
};

TEST_P(ChannelJoin, TextGoesOutOnTheResolvedSlotOrTheJoinIsRefused) {
    const JoinCase &c = GetParam();
    family_radio(radio());
    PurpleAccount *a = online();
    PurpleConnection *gc = purple_account_get_connection(a);
    /* The user closed every window the login opened: only this join counts. */
    for (PurpleConversation *conv : chats_named(a, "Public"))
        purple_conversation_destroy(conv);
    std::vector<ChatConv> before = joined_chats(a);
    testhost::reset_captured();

    meshcore::GHashTablePtr components(components_of(c));
    serv_join_chat(gc, components.get());

    if (c.slot < 0) {
        EXPECT_EQ(joined_chats(a), before) << "a refused join opened a conversation";
        EXPECT_EQ(failed_joins, 1);
        const testhost::Captured &seen = testhost::captured();
        std::string told = c.offer ? (seen.requests.empty() ? "" : seen.requests[0].secondary)
                                   : (seen.notices.empty() ? "" : seen.notices[0].secondary);
        EXPECT_EQ(seen.requests.size(), c.offer ? 1u : 0u);
        EXPECT_EQ(seen.notices.size(), c.offer ? 0u : 1u);
        /* The user learns which channels there are. */
        EXPECT_NE(told.find("Family (2)"), std::string::npos) << told;
        EXPECT_NE(told.find("General (4)"), std::string::npos) << told;
        EXPECT_TRUE(radio().sent().empty());
        return;
    }
    EXPECT_EQ(failed_joins, 0);
    PurpleConversation *conv = purple_find_chat(gc, c.slot);
    ASSERT_NE(conv, nullptr);
    EXPECT_STREQ(purple_conversation_get_name(conv), c.shown);
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    EXPECT_TRUE(purple_conv_chat_find_user(chat, purple_conv_chat_get_nick(chat)));

    purple_conv_chat_send(chat, "only for you");
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    std::vector<std::string> sent = radio().sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"channel\":" + std::to_string(c.slot) + ","), std::string::npos)
        << sent[0];
    EXPECT_NE(sent[0].find("only for you"), std::string::npos) << sent[0];
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelJoin, testing::ValuesIn(kJoins),
                         [](const testing::TestParamInfo<JoinCase> &info) {
                             return std::string(info.param.label);
                         });

class ChannelJoinOnce : public ChannelTest {};

/* libpurple cannot hold a chat without a name. */
TEST_F(ChannelJoinOnce, WithoutAChannelNameNothingHappens) {
    family_radio(radio());
    PurpleAccount *a = online_without_channels();
    join(a, nullptr, "4");
    join(a, "", nullptr);
    join(a, "", "3");
    EXPECT_TRUE(joined_chats(a).empty());
    /* Nor did they wait for the list: once it comes, only its own channels
     * are joined, and nothing is refused (slot 3 is not listed). */
    ASSERT_TRUE(pass(a));
    std::vector<ChatConv> listed = {{"#test", 1}, {"Family", 2}, {"General", 4},
                                    {"General (slot 5)", 5}, {"Public", 0}};
    EXPECT_EQ(joined_chats(a), listed);
    EXPECT_TRUE(testhost::captured().notices.empty());
}

/* While the radio has not listed its channels, a join waits for the list
 * instead of guessing; once it comes, each join is resolved through it. */
TEST_F(ChannelJoinOnce, JoinsWaitForTheChannelList) {
    family_radio(radio());
    PurpleAccount *a = online_without_channels();
    join(a, "General", "");
    join(a, "Secret", nullptr);
    EXPECT_TRUE(joined_chats(a).empty());
    EXPECT_TRUE(testhost::captured().notices.empty()) << "refused before the list was known";

    ASSERT_TRUE(pass(a));
    std::vector<ChatConv> expected = {{"#test", 1}, {"Family", 2}, {"General", 4},
                                      {"General (slot 5)", 5}, {"Public", 0}};
    EXPECT_EQ(joined_chats(a), expected);
    ASSERT_EQ(testhost::captured().notices.size(), 1u);
    EXPECT_NE(testhost::captured().notices[0].primary.find("Secret"), std::string::npos);
}

/* Pidgin sends a join for a chat entry even when its conversation is open. */
TEST_F(ChannelJoinOnce, JoiningAnOpenChannelAgainKeepsOneConversation) {
    family_radio(radio());
    PurpleAccount *a = online();
    std::vector<PurpleConversation *> first = chats_named(a, "Family");
    ASSERT_EQ(first.size(), 1u);
    join(a, "Family", "2");
    join(a, "Family", "");
    EXPECT_EQ(chats_named(a, "Family"), first);
    EXPECT_EQ(g_list_length(purple_conv_chat_get_users(purple_conversation_get_chat_data(first[0]))),
              1u) << "own name listed twice";
}

/* "#name" the radio lacks: the user is asked; yes adds it to the radio's
 * first free slot and joins it there once the radio lists it. */
TEST_F(ChannelJoinOnce, AddingAHashtagChannelJoinsItOnTheRadiosSlot) {
    family_radio(radio());
    PurpleAccount *a = online();
    testhost::reset_captured();
    join(a, "#family", nullptr);
    ASSERT_EQ(testhost::captured().requests.size(), 1u);
    EXPECT_NE(testhost::captured().requests[0].primary.find("#family"), std::string::npos);
    join(a, "#family", nullptr);
    EXPECT_EQ(testhost::captured().requests.size(), 1u) << "asked twice at once";

    ASSERT_TRUE(testhost::answer_request(0, 0));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    PurpleConversation *conv = purple_find_chat(purple_account_get_connection(a), 3);
    ASSERT_NE(conv, nullptr);
    EXPECT_STREQ(purple_conversation_get_name(conv), "#family");
    purple_conv_chat_send(purple_conversation_get_chat_data(conv), "hello family");
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    std::vector<std::string> sent = radio().sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"channel\":3,"), std::string::npos) << sent[0];
}

/* The tool puts an added channel in the first slot its own channel list
 * has free; the live session's list is the one it read at its start.  A
 * channel set up on the radio since must not be overwritten, in the session
 * as per run. */
class ChannelAddAfterChange : public ChannelTest,
                              public testing::WithParamInterface<testhost::Transport> {};

TEST_P(ChannelAddAfterChange, KeepsAChannelSetUpSinceSignOn) {
    family_radio(radio());
    PurpleAccount *a = online("tester", GetParam());
    radio().control({"channel", "3", "Later"}); /* slot 3 was free at sign-on */
    testhost::reset_captured();
    join(a, "#family", nullptr);
    ASSERT_TRUE(testhost::answer_request(0, 0));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    ASSERT_TRUE(pass(a));
    std::vector<ChatConv> chats = joined_chats(a);
    EXPECT_NE(std::find(chats.begin(), chats.end(), ChatConv{"Later", 3}), chats.end())
        << "the channel set up since sign-on was overwritten";
    EXPECT_NE(std::find(chats.begin(), chats.end(), ChatConv{"#family", 6}), chats.end());
}

INSTANTIATE_TEST_SUITE_P(Transports, ChannelAddAfterChange,
                         testing::Values(testhost::Transport::PerRun, testhost::Transport::Session),
                         [](const testing::TestParamInfo<testhost::Transport> &info) {
                             return std::string(info.param == testhost::Transport::Session
                                                    ? "Session"
                                                    : "PerRun");
                         });

TEST_F(ChannelJoinOnce, DecliningToAddChangesNothing) {
    family_radio(radio());
    PurpleAccount *a = online();
    std::vector<ChatConv> before = joined_chats(a);
    testhost::reset_captured();
    join(a, "#hamradio", nullptr);
    ASSERT_TRUE(testhost::answer_request(0, 1));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_EQ(joined_chats(a), before);
    EXPECT_EQ(radio().commands().size(), kSignOnCommands) << "the radio was changed";
    EXPECT_EQ(radio().commands_starting("add_channel"), 0);
}

/* The radio or the tool refuses to add: the user is told why in words of
 * their own, in either transport, and nothing is joined. */
struct AddRefusal {
    const char *name;
    testhost::Transport transport;
    std::vector<std::string> fault; /* empty: the radio is full */
    const char *told;
};

class HashtagAddRefused : public ChannelTest, public testing::WithParamInterface<AddRefusal> {};

TEST_P(HashtagAddRefused, TheUserIsToldWhy) {
    const AddRefusal &c = GetParam();
    if (c.fault.empty())
        for (int slot = 1; slot < 8; ++slot)
            radio().control({"channel", std::to_string(slot), "Ch" + std::to_string(slot)});
    PurpleAccount *a = online("tester", c.transport);
    std::vector<ChatConv> before = joined_chats(a);
    if (!c.fault.empty())
        radio().control(c.fault);
    testhost::reset_captured();
    join(a, "#more", nullptr);
    ASSERT_TRUE(testhost::answer_request(0, 0));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_EQ(joined_chats(a), before);
    ASSERT_EQ(testhost::captured().notices.size(), 1u);
    EXPECT_NE(testhost::captured().notices[0].primary.find("#more"), std::string::npos);
    EXPECT_EQ(testhost::captured().notices[0].secondary, c.told);
}

const char *const kNoFreeSlot = "The radio refused it: it may have no free channel slot.";
const char *const kPortBusy = "The radio's port could not be opened.";

INSTANTIATE_TEST_SUITE_P(
    Refusals, HashtagAddRefused,
    testing::Values(
        AddRefusal{"FullRadioPerRun", testhost::Transport::PerRun, {}, kNoFreeSlot},
        AddRefusal{"FullRadioSession", testhost::Transport::Session, {}, kNoFreeSlot},
        AddRefusal{"PortBusyPerRun", testhost::Transport::PerRun,
                   {"fault", "busy", "--command", "add_channel"}, kPortBusy},
        AddRefusal{"PortBusySession", testhost::Transport::Session,
                   {"fault", "busy", "--command", "add_channel"}, kPortBusy}),
    [](const testing::TestParamInfo<AddRefusal> &info) { return std::string(info.param.name); });

/* Closing the connection while the question is open takes it away. */
TEST_F(ChannelJoinOnce, AnOpenOfferDiesWithTheConnection) {
    family_radio(radio());
    PurpleAccount *a = online();
    testhost::reset_captured();
    join(a, "#later", nullptr);
    ASSERT_EQ(testhost::captured().requests.size(), 1u);
    ASSERT_TRUE(testhost::captured().requests[0].open);
    testhost::disconnect(a);
    EXPECT_FALSE(testhost::captured().requests[0].open) << "the question outlived the account";
    testhost::run_for(100);
    EXPECT_EQ(testhost::child_processes(), 0);
}

/* The room list shows the radio's channels with slot and kind (from each
 * channel's key), and joining from it joins that slot. */
TEST_F(ChannelJoinOnce, RoomListOffersTheRadiosChannels) {
    family_radio(radio());
    PurpleAccount *a = online();
    PurpleConnection *gc = purple_account_get_connection(a);
    for (PurpleConversation *conv : chats_named(a, "Family"))
        purple_conversation_destroy(conv);
    PurpleRoomlist *list = PURPLE_PLUGIN_PROTOCOL_INFO(testhost::plugin())->roomlist_get_list(gc);
    ASSERT_NE(list, nullptr);
    std::vector<std::vector<std::string>> rows;
    PurpleRoomlistRoom *family = nullptr;
    for (GList *item = list->rooms; item; item = item->next) {
        auto *room = static_cast<PurpleRoomlistRoom *>(item->data);
        std::vector<std::string> row = {purple_roomlist_room_get_name(room)};
        for (GList *f = purple_roomlist_room_get_fields(room); f; f = f->next)
            row.push_back(static_cast<const char *>(f->data));
        if (row[0] == "Family")
            family = room;
        rows.push_back(row);
    }
    std::vector<std::vector<std::string>> expected = {
        {"Public", "Public", "0", "public"},    {"#test", "#test", "1", "hashtag"},
        {"Family", "Family", "2", "private"},   {"General", "General", "4", "private"},
        {"General (slot 5)", "General (slot 5)", "5", "private"}};
    EXPECT_EQ(rows, expected);

    ASSERT_NE(family, nullptr);
    purple_roomlist_room_join(list, family);
    PurpleConversation *conv = purple_find_chat(gc, 2);
    ASSERT_NE(conv, nullptr);
    EXPECT_STREQ(purple_conv_chat_get_topic(purple_conversation_get_chat_data(conv)),
                 "Slot 2, private channel");
    purple_conv_chat_send(purple_conversation_get_chat_data(conv), "from the room list");
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    std::vector<std::string> sent = radio().sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"channel\":2,"), std::string::npos) << sent[0];
    purple_roomlist_unref(list);
}

TEST_F(ChannelJoinOnce, FormFieldsAndDefaults) {
    family_radio(radio());
    PurpleAccount *a = online();
    PurpleConnection *gc = purple_account_get_connection(a);
    PurplePluginProtocolInfo *prpl = PURPLE_PLUGIN_PROTOCOL_INFO(testhost::plugin());

    GList *entries = prpl->chat_info(gc);
    ASSERT_EQ(g_list_length(entries), 3u);
    const char *labels[] = {"Channel", "Channel ID", "Room server password"};
    const char *identifiers[] = {"channel", "channel_id", "room_password"};
    int i = 0;
    for (GList *item = entries; item; item = item->next, ++i) {
        auto *entry = static_cast<proto_chat_entry *>(item->data);
        EXPECT_STREQ(entry->label, labels[i]);
        EXPECT_STREQ(entry->identifier, identifiers[i]);
        EXPECT_EQ(entry->required, i == 0);
        EXPECT_EQ(entry->secret, i == 2) << "only the password is masked";
        g_free(entry);
    }
    g_list_free(entries);

    /* The slot goes along only where the radio's list names it. */
    struct {
        const char *name;
        const char *channel;
        const char *channel_id;
    } defaults[] = {{nullptr, "Public", "0"},
                    {"General", "General", "4"},
                    {"general", "general", nullptr},
                    {"#bot", "#bot", nullptr}};
    for (const auto &d : defaults) {
        SCOPED_TRACE(d.name ? d.name : "(NULL)");
        meshcore::GHashTablePtr table(prpl->chat_info_defaults(gc, d.name));
        EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(table.get(), "channel")),
                     d.channel);
        EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(table.get(), "channel_id")),
                     d.channel_id);
    }
}

} // namespace
