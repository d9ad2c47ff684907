/*
 * Gives channel tests a libpurple account on a simulated radio, and reads libpurple's buddy list
 * and open chats back as plain values that can be compared with expected tables. Between SetUp and
 * TearDown a GLib default log handler counts warnings and criticals in a file-wide counter, and
 * TearDown expects that count to be zero. A test names channels on the radio, brings the account
 * online, drives a discovery pass or a join, then compares the sorted snapshots.
 */
#include "channel_fixture.h"

#include <server.h>

#include <algorithm>
#include <json-glib/json-glib.h>

namespace channeltest {
namespace {

int complaints = 0;
GLogFunc previous_handler = nullptr;
gpointer previous_data = nullptr;

// The level is a bit mask that can carry extra flags, so it is tested with & rather than compared.
// Messages are passed on to the earlier handler and so still get printed. GLib calls a default
// handler only for domains without a handler of their own.
void count_complaints(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        ++complaints;
    if (previous_handler)
        previous_handler(domain, level, message, previous_data);
}

// A missing component reads as "-", which keeps it distinct from one that is present but empty.
std::string component(GHashTable *components, const char *key) {
    auto *value = static_cast<const char *>(g_hash_table_lookup(components, key));
    return value ? value : "-";
}

} // namespace

void name_channels(testhost::Radio &radio) {
    radio.control({"channel", "2", "Ops"});
    radio.control({"channel", "5", "General"});
}

// Slots 2 and 5 are the ones name_channels sets. Order matters here: chat_entries and joined_chats
// return sorted vectors, and vector equality compares position by position.
const std::vector<ChatEntry> kEntries = {{MESHCORE_CHANNELS_GROUP, "General", "General", "5"},
                                         {MESHCORE_CHANNELS_GROUP, "Ops", "Ops", "2"},
                                         {MESHCORE_CHANNELS_GROUP, "Public", "Public", "0"}};
const std::vector<ChatConv> kChats = {{"General", 5}, {"Ops", 2}, {"Public", 0}};

std::ostream &operator<<(std::ostream &out, const ChatEntry &e) {
    return out << "{" << e.group << ": '" << e.alias << "' channel='" << e.channel
               << "' id=" << e.channel_id << "}";
}

std::ostream &operator<<(std::ostream &out, const ChatConv &c) {
    return out << "{'" << c.name << "' #" << c.chat_id << "}";
}

// Walks the groups and their direct children, skipping contacts and other accounts' chats. Sorting
// makes the result independent of the order in the buddy list.
std::vector<ChatEntry> chat_entries(PurpleAccount *account) {
    std::vector<ChatEntry> entries;
    for (PurpleBlistNode *group = purple_blist_get_root(); group; group = group->next)
        for (PurpleBlistNode *node = group->child; node; node = node->next) {
            if (!PURPLE_BLIST_NODE_IS_CHAT(node))
                continue;
            PurpleChat *chat = PURPLE_CHAT(node);
            if (purple_chat_get_account(chat) != account)
                continue;
            GHashTable *components = purple_chat_get_components(chat);
            entries.push_back({purple_group_get_name(PURPLE_GROUP(group)),
                               chat->alias ? chat->alias : "", component(components, "channel"),
                               component(components, "channel_id")});
        }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A conversation the account has left can stay open in libpurple's list, so it is filtered out
// here; chats_named keeps such conversations.
std::vector<ChatConv> joined_chats(PurpleAccount *account) {
    std::vector<ChatConv> chats;
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
        if (purple_conversation_get_account(conv) == account && !purple_conv_chat_has_left(chat))
            chats.push_back({purple_conversation_get_name(conv), purple_conv_chat_get_id(chat)});
    }
    std::sort(chats.begin(), chats.end());
    return chats;
}

// Returns every match, left or not, so a test can detect a duplicate conversation by the size of
// the result.
std::vector<PurpleConversation *> chats_named(PurpleAccount *account, const std::string &name) {
    std::vector<PurpleConversation *> found;
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        if (purple_conversation_get_account(conv) == account &&
            name == purple_conversation_get_name(conv))
            found.push_back(conv);
    }
    return found;
}

bool group_exists(const char *name) {
    return purple_find_group(name) != nullptr;
}

// On false, *channel is left untouched.
bool mapped_channel(PurpleAccount *account, int chat_id, int *channel) {
    gint32 slot;
    if (!meshcore::channels::slot_of_chat(testhost::record_of(account), chat_id, &slot))
        return false;
    *channel = slot;
    return true;
}

void delete_group(const char *name) {
    PurpleGroup *group = purple_find_group(name);
    if (!group)
        return;
    PurpleBlistNode *node = PURPLE_BLIST_NODE(group)->child;
    while (node) {
        // Removing the chat frees its node, so the next pointer has to be read first.
        PurpleBlistNode *next = node->next;
        if (PURPLE_BLIST_NODE_IS_CHAT(node))
            purple_blist_remove_chat(PURPLE_CHAT(node));
        node = next;
    }
    // libpurple removes only an empty group, which is why its chats go first; a group still
    // holding contacts stays.
    purple_blist_remove_group(group);
}

int glib_complaints() {
    return complaints;
}

void ChannelTest::SetUp() {
    HostTest::SetUp();
    // Reset after the base set-up, so each test starts from zero whatever an earlier one logged.
    complaints = 0;
    previous_handler = g_log_set_default_handler(count_complaints, nullptr);
}

void ChannelTest::TearDown() {
    // The base tear-down runs while the counting handler is still installed, so complaints raised
    // during shutdown also fail the test.
    HostTest::TearDown();
    g_log_set_default_handler(previous_handler, previous_data);
    EXPECT_EQ(complaints, 0) << "GLib logged a warning or critical (see stderr)";
}

namespace {

/* The radio's named channel slots, slot and name, from its state file. */
std::vector<std::pair<std::string, std::string>> listed_channels(const testhost::Radio &radio) {
    std::vector<std::pair<std::string, std::string>> slots;
    meshcore::GObjectPtr<JsonParser> parser(json_parser_new());
    if (!json_parser_load_from_file(parser.get(), radio.device().c_str(), nullptr))
        return slots;
    JsonNode *root = json_parser_get_root(parser.get());
    JsonNode *channels = root && JSON_NODE_HOLDS_OBJECT(root)
                             ? json_object_get_member(json_node_get_object(root), "channels")
                             : nullptr;
    if (!channels || !JSON_NODE_HOLDS_ARRAY(channels))
        return slots;
    JsonArray *array = json_node_get_array(channels);
    for (guint i = 0; i < json_array_get_length(array); ++i) {
        const char *name = json_array_get_string_element(array, i);
        // The array index is the slot number, so unnamed slots are skipped without renumbering:
        // ["Public", "", "Ops"] gives ("0", "Public") and ("2", "Ops").
        if (name && *name)
            slots.emplace_back(std::to_string(i), name);
    }
    return slots;
}

} // namespace

PurpleAccount *ChannelTest::online_without_channels() {
    /* Login reads the channel list with the node: an empty list then (what
     * the tool prints when the radio does not answer for its channels), and
     * the radio's channels back for what the test does next. */
    std::vector<std::pair<std::string, std::string>> slots = listed_channels(radio());
    // The slots were saved beforehand, because removing them here changes the state they are read
    // from.
    for (const auto &slot : slots)
        radio().control({"remove-channel", slot.first});
    PurpleAccount *a = online();
    for (const auto &slot : slots)
        radio().control({"channel", slot.first, slot.second});
    EXPECT_TRUE(chat_entries(a).empty());
    EXPECT_TRUE(joined_chats(a).empty());
    return a;
}

bool ChannelTest::pass(PurpleAccount *account) {
    meshcore::Connection *record = testhost::record_of(account);
    // A failed expectation does not stop the function, so the wait below still runs.
    EXPECT_TRUE(meshcore_discover_network(record));
    return testhost::run_until([&] { return testhost::runs_done(record); });
}

// A null argument leaves its key out altogether, which lets a test join with incomplete
// components.
void ChannelTest::join(PurpleAccount *account, const char *channel, const char *channel_id) {
    // Keys are string literals and get no destroy function; values are copies that the table
    // frees.
    meshcore::GHashTablePtr components(
        g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    if (channel)
        g_hash_table_insert(components.get(), const_cast<char *>("channel"), g_strdup(channel));
    if (channel_id)
        g_hash_table_insert(components.get(), const_cast<char *>("channel_id"),
                            g_strdup(channel_id));
    serv_join_chat(purple_account_get_connection(account), components.get());
}

} // namespace channeltest
