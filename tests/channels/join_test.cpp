/* The join-chat form, channel numbering and joining, inside real libpurple:
 * joins arrive the way the host sends them (serv_join_chat with the form's
 * or a buddy-list entry's components). */
#include "channel_fixture.h"

#include <climits>

namespace {

using namespace channeltest;
using testhost::log_count;
using testhost::log_has;

class ChannelJoin : public ChannelTest {};

struct JoinCase {
    const char *channel;
    const char *channel_id; /* NULL: the component is left out */
    int chat_id;
};

/* Names and ids the way a user types them into the form. */
const JoinCase kJoins[] = {
    {"Channel_5", nullptr, 5},
    {"Channel_12abc", nullptr, 12},
    {"Channel_-2", nullptr, -2},
    {"Channel_", nullptr, 0},
    {"Channel_x", nullptr, 0},
    {"channel_5", nullptr, 0},
    {"Channel_4294967301", nullptr, 5}, /* beyond 32 bits: the low 32 bits */
    {"Channel_2147483648", nullptr, INT_MIN},
    {"#bot", nullptr, 2},
    {"#testing", nullptr, 3},
    {"#Bot", nullptr, 1},
    {"#bots", nullptr, 1},
    {"#testing2", nullptr, 1},
    {"#", nullptr, 1},
    {"Public", nullptr, 0},
    {"Lounge", nullptr, 0},
    {"Channel_7", "9", 9}, /* an id wins over the name */
    {"Ops", "", 0},
    {"Ops2", "abc", 0},
    {"Ops3", " \t+7xyz", 7},
    {"Ops4", "-1", -1},
    {"Ops5", "4294967297", 1},
    {"Ops6", "-9223372036854775807", 1},
};

TEST_F(ChannelJoin, NameOrIdGivesTheChatId) {
    PurpleAccount *a = online_without_channels();
    for (const JoinCase &c : kJoins) {
        SCOPED_TRACE(std::string("channel '") + c.channel + "' id " +
                     (c.channel_id ? c.channel_id : "(none)"));
        testhost::reset_captured();
        join(a, c.channel, c.channel_id);

        std::vector<PurpleConversation *> convs = chats_named(a, c.channel);
        ASSERT_EQ(convs.size(), 1u);
        PurpleConvChat *chat = purple_conversation_get_chat_data(convs[0]);
        EXPECT_EQ(purple_conv_chat_get_id(chat), c.chat_id);
        EXPECT_TRUE(purple_conv_chat_find_user(chat, "tester")) << "own name not a member";
        int channel = 12345;
        EXPECT_TRUE(mapped_channel(a, c.chat_id, &channel));
        EXPECT_EQ(channel, c.chat_id);
        auto *name = static_cast<const char *>(g_hash_table_lookup(
            testhost::record_of(a)->channel_names, GINT_TO_POINTER(c.chat_id)));
        EXPECT_STREQ(name, c.channel);

        std::string id = std::to_string(c.chat_id);
        std::vector<std::string> expected = {
            c.channel_id ? "Using provided channel ID: " + id + " for '" + c.channel + "'\n"
                         : "Extracted channel ID: " + id + " from name '" + c.channel + "'\n",
            "MAPPING: Pidgin chat ID " + id + " \xE2\x86\x92 meshcore channel " + id + " (" +
                c.channel + ")\n",
            "Added self (tester) to chat " + id + "\n",
            "Joined chat room: " + std::string(c.channel) + " (Pidgin ID: " + id +
                ", Meshcore ID: " + id + ")\n",
            "Channel " + id + " ready for dynamic user tracking (no default users)\n"};
        EXPECT_EQ(testhost::meshcore_lines(), expected);
    }
    EXPECT_EQ(radio().runs(), 1) << "a join must not talk to the radio (login reads it in one run)";
}

/* libpurple cannot hold a chat without a name. */
TEST_F(ChannelJoin, WithoutAChannelNameNothingHappens) {
    PurpleAccount *a = online_without_channels();
    testhost::reset_captured();
    join(a, nullptr, "4");
    join(a, nullptr, nullptr);
    join(a, "", nullptr);
    join(a, "", "3");
    EXPECT_TRUE(testhost::meshcore_lines().empty());
    EXPECT_TRUE(joined_chats(a).empty());
    EXPECT_EQ(g_hash_table_size(testhost::record_of(a)->chat_channels), 0u);
}

/* What Pidgin does on a double click on a chat entry: the entry's own
 * components go to serv_join_chat. */
TEST_F(ChannelJoin, FromABuddyListEntry) {
    PurpleAccount *a = online_without_channels();
    PurpleChat *entry =
        purple_chat_new(a, "Ops", meshcore_chat_info_defaults(nullptr, "Ops"));
    g_hash_table_insert(purple_chat_get_components(entry), const_cast<char *>("channel_id"),
                        g_strdup("6"));
    purple_blist_add_chat(entry, purple_group_new("Elsewhere"), nullptr);
    ASSERT_EQ(purple_blist_find_chat(a, "Ops"), entry);

    serv_join_chat(purple_account_get_connection(a), purple_chat_get_components(entry));
    EXPECT_EQ(joined_chats(a), (std::vector<ChatConv>{{"Ops", 6}}));
    EXPECT_TRUE(log_has("Using provided channel ID: 6 for 'Ops'\n"));
    EXPECT_EQ(g_hash_table_size(purple_chat_get_components(entry)), 2u) << "join changed it";
}

/* Two names on one number: both conversations carry the number, and the
 * name table keeps the last one joined. */
TEST_F(ChannelJoin, TwoNamesOnOneNumber) {
    PurpleAccount *a = online_without_channels();
    join(a, "Public", nullptr);
    join(a, "General", nullptr);
    EXPECT_EQ(joined_chats(a), (std::vector<ChatConv>{{"General", 0}, {"Public", 0}}));
    for (const char *name : {"Public", "General"})
        EXPECT_TRUE(purple_conv_chat_find_user(
            purple_conversation_get_chat_data(chats_named(a, name)[0]), "tester"))
            << name;
    EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(
                     testhost::record_of(a)->channel_names, GINT_TO_POINTER(0))),
                 "General");
    EXPECT_EQ(g_hash_table_size(testhost::record_of(a)->chat_channels), 1u);
}

/* Pidgin sends a join for a chat entry even when its conversation is open. */
TEST_F(ChannelJoin, JoiningAnOpenChannelAgainKeepsOneConversation) {
    PurpleAccount *a = online_without_channels();
    join(a, "General", "4");
    std::vector<PurpleConversation *> first = chats_named(a, "General");
    join(a, "General", "4");
    EXPECT_EQ(chats_named(a, "General"), first);
    EXPECT_EQ(joined_chats(a), (std::vector<ChatConv>{{"General", 4}}));
    EXPECT_EQ(log_count("Using provided channel ID: 4 for 'General'\n"), 2);
    EXPECT_EQ(g_list_length(purple_conv_chat_get_users(purple_conversation_get_chat_data(first[0]))),
              1u) << "own name listed twice";
}

TEST_F(ChannelJoin, FormFieldsAndDefaults) {
    PurpleAccount *a = online_without_channels();
    PurpleConnection *gc = purple_account_get_connection(a);
    PurplePluginProtocolInfo *prpl = PURPLE_PLUGIN_PROTOCOL_INFO(testhost::plugin());

    GList *entries = prpl->chat_info(gc);
    ASSERT_EQ(g_list_length(entries), 2u);
    const char *labels[] = {"Channel", "Channel ID"};
    const char *identifiers[] = {"channel", "channel_id"};
    int i = 0;
    for (GList *item = entries; item; item = item->next, ++i) {
        auto *entry = static_cast<proto_chat_entry *>(item->data);
        EXPECT_STREQ(entry->label, labels[i]);
        EXPECT_STREQ(entry->identifier, identifiers[i]);
        EXPECT_EQ(entry->required, i == 0);
        EXPECT_FALSE(entry->is_int);
        EXPECT_FALSE(entry->secret);
        EXPECT_EQ(entry->min, 0);
        EXPECT_EQ(entry->max, 0);
        g_free(entry);
    }
    g_list_free(entries);

    struct {
        const char *name;
        const char *channel;
        int chat_id;
    } defaults[] = {{nullptr, "Public", 0}, {"#bot", "#bot", 2}, {"Lounge", "Lounge", 0}};
    meshcore::GHashTablePtr empty(prpl->chat_info_defaults(gc, ""));
    EXPECT_EQ(g_hash_table_size(empty.get()), 1u);
    EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(empty.get(), "channel")), "");

    for (const auto &d : defaults) {
        SCOPED_TRACE(d.name ? d.name : "(NULL)");
        meshcore::GHashTablePtr table(prpl->chat_info_defaults(gc, d.name));
        EXPECT_EQ(g_hash_table_size(table.get()), 1u) << "an unseen name carries no id";
        EXPECT_STREQ(static_cast<const char *>(g_hash_table_lookup(table.get(), "channel")),
                     d.channel);
        serv_join_chat(gc, table.get());
        EXPECT_EQ(chats_named(a, d.channel).size(), 1u);
        int channel = 12345;
        EXPECT_TRUE(mapped_channel(a, d.chat_id, &channel));
    }
}

} // namespace
