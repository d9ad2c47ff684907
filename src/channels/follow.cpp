/* Following the radio's channel list: a list read (at login or by the
 * discovery pass) becomes the slot table, and the buddy list's entries and
 * the open conversations follow it. */
#include "channels/channels_internal.h"
#include "json/json.h"
#include "messaging/contacts.h"
#include "messaging/messaging.h"

#include <core.h>
#include <debug.h>
#include <server.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

/* Reading the radio's channel list.
 *
 * The tool prints one JSON array of channel objects over several lines
 * (wrapped as {"channels": [...]} by some versions); older versions also
 * list their empty slots, with an empty name.  A reply without such an array
 * is refused whole; inside the array, each element that does not describe a
 * usable channel is passed over on its own.  What is left is the radio's
 * slot table, which the buddy list and the conversations then follow. */
namespace {

using meshcore::GCharPtr;
using meshcore::GErrorPtr;
using meshcore::GObjectPtr;

GObjectPtr<JsonParser> load_reply(const char *text) {
    GError *raw_error = nullptr;
    GObjectPtr<JsonParser> parser(meshcore::json::parse(text, &raw_error));
    GErrorPtr error(raw_error);
    if (!parser)
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to parse channels JSON: %s\n",
                           error ? error->message : "unknown error");
    return parser;
}

/* A root array, or the array under a root object's "channels". */
JsonArray *find_channel_array(JsonNode *root) {
    if (JsonArray *array = meshcore::json::array_of(root))
        return array;
    return meshcore::json::array_member(meshcore::json::object_of(root), "channels");
}

/* One element of the list into the table; `position` counts every element
 * before it. */
void read_element(JsonNode *element, guint position, meshcore::channels::SlotTable &table,
                  meshcore::channels::SlotKinds &kinds) {
    JsonObject *object = meshcore::json::object_of(element);
    if (!object)
        return;

    gint64 channel = position;
    if (json_object_has_member(object, "channel_idx")) {
        /* A number that is not an integer names no slot; reading it as 0
         * would put this channel's conversation on the public channel. */
        if (!meshcore::json::find_integer_member(object, "channel_idx", &channel)) {
            purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                                 "Skipping channel element %u: channel_idx is not an integer\n",
                                 position);
            return;
        }
    }
    const char *raw_name = meshcore::json::string_member(object, "channel_name");
    /* Whoever set the channel up chose its name: valid UTF-8 (json-glib lets
     * a lone surrogate escape through as bytes that are not), and nothing
     * that would break or reverse a row of the buddy list or a title. */
    std::string printable = raw_name ? meshcore::messaging::printable_name(raw_name)
                                     : std::string();
    const char *name = raw_name ? printable.c_str() : nullptr;

    /* A slot number is one byte on the radio: anything else is no slot. */
    if (channel < 0 || channel >= meshcore::channels::kSlotLimit) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Skipping channel %" G_GINT64_FORMAT ": no slot number\n", channel);
        return;
    }
    bool named = name && *name;
    if (channel != 0 && !named) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Skipping channel %" G_GINT64_FORMAT " with empty name\n", channel);
        return;
    }
    gint32 slot = gint32(channel);
    if (table.count(slot)) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Skipping channel %d: the list names it twice\n", slot);
        return;
    }
    table[slot] = named ? name : "Public";
    /* The key only tells the kind; it is never kept, logged or shown. */
    if (const char *kind = meshcore::channels::kind_of_key(
            table[slot].c_str(), meshcore::json::string_member(object, "channel_secret")))
        kinds[slot] = kind;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Processing channel %d: '%s'\n", slot,
                      table[slot].c_str());
}

} // namespace

void meshcore::channels::apply_channel_list(meshcore::Connection *conn, const char *text) {
    if (!conn)
        return;
    if (!text || !*text) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Empty channels JSON output\n");
        return;
    }
    GObjectPtr<JsonParser> parser = load_reply(text);
    if (!parser)
        return;
    JsonArray *channels = find_channel_array(json_parser_get_root(parser.get()));
    if (!channels) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not find channels array in JSON\n");
        return;
    }
    meshcore::messaging::note_channel_identities(conn, channels);
    meshcore::channels::SlotTable table;
    meshcore::channels::SlotKinds kinds;
    for (guint i = 0; i < json_array_get_length(channels); ++i)
        read_element(json_array_get_element(channels, i), i, table, kinds);
    meshcore::channels::follow_radio(conn, table, kinds);
}

/* Following the radio: after each channel list, the buddy list, the open
 * conversations and the slot table say what the radio says.
 *
 * A renamed slot renames its entry and its conversation; an emptied slot
 * loses its entry, and its conversation is marked gone so that nothing typed
 * there goes out; a new slot gets an entry and is joined.  A channel the
 * user left stays closed; one whose conversation only a disconnect left is
 * joined again. */
namespace meshcore {
namespace channels {
namespace {

std::vector<PurpleConversation *> account_chats(PurpleAccount *account) {
    std::vector<PurpleConversation *> chats;
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        if (purple_conversation_get_account(conv) == account &&
            purple_conversation_get_chat_data(conv))
            chats.push_back(conv);
    }
    return chats;
}

bool name_taken(PurpleAccount *account, PurpleConversation *except, const std::string &name) {
    for (PurpleConversation *conv : account_chats(account))
        if (conv != except && name == purple_conversation_get_name(conv))
            return true;
    return false;
}

/* Finch titles a conversation's window once, when it makes it, and has no
 * handler for a title that changes: the window of a renamed channel is
 * made again by Finch's own ui operations, so that it shows the new name.
 * The conversation itself (its chat, members and log) stays as it is; the
 * new window starts empty, with the member list and a line saying what
 * the channel was called. */
void retitle_finch_window(PurpleConversation *conv, const std::string &was) {
    const char *ui = purple_core_get_ui();
    PurpleConversationUiOps *ops = purple_conversation_get_ui_ops(conv);
    if (!ui || std::strcmp(ui, "gnt-purple") != 0 || !ops || !ops->destroy_conversation ||
        !ops->create_conversation || !conv->ui_data)
        return;
    ops->destroy_conversation(conv);
    /* Finch frees its window's data but leaves the pointer behind; making
     * the window again reads it first. */
    conv->ui_data = nullptr;
    ops->create_conversation(conv);
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    if (GList *members = purple_conv_chat_get_users(chat))
        if (ops->chat_add_users)
            ops->chat_add_users(conv, members, FALSE);
    GCharPtr notice(g_markup_printf_escaped(
        "This channel is now \"%s\" on the radio; it was \"%s\" (its log until now is under "
        "that name).",
        purple_conversation_get_name(conv), was.c_str()));
    meshcore::messaging::write_notice(
        conv, notice.get(), PurpleMessageFlags(PURPLE_MESSAGE_SYSTEM | PURPLE_MESSAGE_NO_LOG));
}

/* A conversation just given its channel's new name: its log goes on in the
 * new name's folder from here (the old one keeps what came before), and
 * Finch's window shows the name. */
void follow_new_name(PurpleConversation *conv, const std::string &was) {
    if (purple_conversation_is_logging(conv)) {
        purple_conversation_close_logs(conv);
        purple_conversation_set_logging(conv, FALSE);
        purple_conversation_set_logging(conv, TRUE);
    }
    retitle_finch_window(conv, was);
}

struct Rename {
    PurpleConversation *conv;
    std::string from;
    std::string to;
};

/* Two windows of one name would be one to libpurple's lookups (it keeps
 * one conversation per name), so a window never takes a name another one
 * has: the windows being renamed first step aside under names of their
 * own, so that two channels can swap names, or one take the plain name a
 * second slot of that name had.  A window whose new name an unlisted
 * window holds keeps its old name. */
void follow_conversations(meshcore::Connection *conn, const SlotTable &table) {
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    std::vector<Rename> renames;
    for (PurpleConversation *conv : account_chats(account)) {
        PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
        gint32 slot = purple_conv_chat_get_id(chat);
        if (!table.count(slot)) {
            if (!purple_conv_chat_has_left(chat))
                mark_gone(conv, slot);
            continue;
        }
        std::string name = conversation_name(conn, slot);
        if (name != purple_conversation_get_name(conv))
            renames.push_back({conv, purple_conversation_get_name(conv), name});
    }
    if (renames.size() > 1)
        for (const Rename &rename : renames) {
            GCharPtr aside(g_strdup_printf("\x01meshcore renaming %p", (void *)rename.conv));
            purple_conversation_set_name(rename.conv, aside.get());
        }
    std::vector<const Rename *> blocked;
    for (const Rename &rename : renames) {
        if (name_taken(account, rename.conv, rename.to)) {
            blocked.push_back(&rename);
            continue;
        }
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Channel '%s' is now '%s'\n",
                          rename.from.c_str(), rename.to.c_str());
        purple_conversation_set_name(rename.conv, rename.to.c_str());
        follow_new_name(rename.conv, rename.from);
    }
    for (const Rename *rename : blocked) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Channel '%s' stays so: another window is named '%s'\n",
                             rename->from.c_str(), rename->to.c_str());
        if (!name_taken(account, rename->conv, rename->from))
            purple_conversation_set_name(rename->conv, rename->from.c_str());
    }
}

/* Opening a conversation costs a client a window or a tab, a few
 * milliseconds each: a radio's 40 channels at once would keep the client
 * from its user for 135-225 ms.  So they open a slice of the main loop at a
 * time, as a large batch of messages is shown (messaging), with a pause
 * between slices for the client's redraws.  A message for a channel still
 * waiting opens its conversation at once (conversation_for_message). */
constexpr gint64 kOpenSliceMicroseconds = 4000;
constexpr guint kOpenSliceGapMs = 2;

/* `from_timer`: a slice of its own.  One that finds its turn used up by
 * other work opens nothing, and the next one opens a conversation however
 * much of its turn is left, so that the channels open whatever the host's
 * loop does. */
void open_a_slice(meshcore::Connection *conn, bool from_timer) {
    ChannelState &state = conn->channels();
    if (state.to_open.empty() || conn->closing())
        return;
    if (!state.open_slice_began) {
        /* A slice of its own counts the turn's other work too; the first,
         * in the list's own turn, opens a small list at once. */
        state.open_slice_began =
            from_timer ? meshcore::loop_turn_began() : g_get_monotonic_time();
        /* The slice ends with this loop turn's work at the latest. */
        state.open_timer.start_ms(kOpenSliceGapMs, meshcore_open_next_channels, conn);
    }
    /* Received messages waiting for their slices go first: a slice of
     * theirs and one of these in one turn would be two slices' stall. */
    if (conn->messaging() && !conn->messaging()->unshown.empty())
        return;
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    bool opened = false;
    bool must_open = from_timer && state.open_slice_skipped;
    while (!state.to_open.empty() &&
           ((must_open && !opened) ||
            g_get_monotonic_time() - state.open_slice_began < kOpenSliceMicroseconds)) {
        gint32 slot = state.to_open.front();
        state.to_open.pop_front();
        /* Left meanwhile, or opened by a message: nothing to open. */
        if (joined_conversation(conn->gc(), slot) || user_left(account, slot))
            continue;
        open_slot(conn, slot);
        opened = true;
    }
    state.open_slice_skipped = from_timer && !opened;
    if (state.to_open.empty()) {
        state.open_timer.stop();
        state.open_slice_began = 0;
    }
}

void join_listed(meshcore::Connection *conn, const SlotTable &table) {
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    ChannelState &state = conn->channels();
    state.to_open.clear();
    for (const auto &listed : table) {
        gint32 slot = listed.first;
        if (joined_conversation(conn->gc(), slot)) {
            open_slot(conn, slot); /* renamed and described; no window opens */
            continue;
        }
        if (user_left(account, slot)) {
            purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                              "Channel '%s' (slot %d) was left; not joined\n",
                              listed.second.c_str(), slot);
            continue;
        }
        state.to_open.push_back(slot);
    }
    open_a_slice(conn, false);
}

} // namespace

void open_next_slice(meshcore::Connection *conn) {
    ChannelState &state = conn->channels();
    state.open_timer.fired();
    state.open_slice_began = 0;
    open_a_slice(conn, true);
}

void follow_radio(meshcore::Connection *conn, const SlotTable &table, const SlotKinds &kinds) {
    /* A radio that does not answer makes the tool list no channel at all;
     * every radio has its public channel, so that is no list to follow. */
    if (table.empty()) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "The radio listed no channel; keeping the channels known\n");
        return;
    }
    store_table(conn, table, kinds);
    /* The list read at login counts as a read. */
    if (!conn->channels().list_asked_at)
        conn->channels().list_asked_at = g_get_monotonic_time();
    follow_entries(conn, table);
    follow_conversations(conn, table);
    join_listed(conn, table);
    resolve_pending_joins(conn);
}

} // namespace channels
} // namespace meshcore

/* The buddy-list chat entries of the channels: one per slot, named as the
 * radio names it, found by the slot number in "channel_id".  An entry also
 * carries the mark that the user left its channel (leave.cpp). */
namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

std::vector<PurpleChat *> account_entries(PurpleAccount *account) {
    std::vector<PurpleChat *> entries;
    for (PurpleBlistNode *group = purple_blist_get_root(); group; group = group->next)
        for (PurpleBlistNode *node = group->child; node; node = node->next)
            if (PURPLE_BLIST_NODE_IS_CHAT(node) &&
                purple_chat_get_account(PURPLE_CHAT(node)) == account &&
                !g_hash_table_lookup(purple_chat_get_components(PURPLE_CHAT(node)),
                                     meshcore::messaging::kRoomComponent))
                entries.push_back(PURPLE_CHAT(node));
    return entries;
}

const char *component(PurpleChat *entry, const char *key) {
    return static_cast<const char *>(g_hash_table_lookup(purple_chat_get_components(entry), key));
}

bool entry_slot(PurpleChat *entry, gint32 *slot) {
    return read_slot_number(component(entry, "channel_id"), slot);
}

PurpleGroup *channels_group(PurpleAccount *account) {
    return meshcore::messaging::account_group(account, MESHCORE_CHANNELS_GROUP);
}

/* The alias the plugin gives an entry: its channel's name, followed by
 * " (slot N)" (once or more) when another slot has that name too. */
bool alias_is_plugins(const char *alias, const char *channel, gint32 slot) {
    if (!alias || g_strcmp0(alias, channel) == 0)
        return true;
    if (!channel || !g_str_has_prefix(alias, channel))
        return false;
    std::string rest = alias + std::strlen(channel);
    std::string suffix = " (slot " + std::to_string(slot) + ")";
    while (!rest.empty() && rest.compare(0, suffix.size(), suffix) == 0)
        rest.erase(0, suffix.size());
    return rest.empty();
}

/* An alias the user gave the entry stays; one the plugin gave it follows
 * the channel's name and its conversation's. */
void rename_entry(PurpleChat *entry, gint32 slot, const char *name, const std::string &shown) {
    const char *old = component(entry, "channel");
    bool alias_was_plugins = alias_is_plugins(entry->alias, old, slot);
    if (g_strcmp0(old, name) != 0) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Chat entry '%s' renamed to '%s'\n",
                          old ? old : "", name);
        g_hash_table_replace(purple_chat_get_components(entry), const_cast<char *>("channel"),
                             g_strdup(name));
        purple_blist_schedule_save();
    }
    if (alias_was_plugins && g_strcmp0(entry->alias, shown.c_str()) != 0) {
        purple_blist_alias_chat(entry, shown.c_str());
        purple_blist_schedule_save();
    }
}

void set_slot(PurpleChat *entry, gint32 slot) {
    g_hash_table_replace(purple_chat_get_components(entry), const_cast<char *>("channel_id"),
                         g_strdup_printf("%d", slot));
    purple_blist_schedule_save();
}

void remove_entry(PurpleChat *entry, const char *why) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Removing chat entry '%s': %s\n",
                      component(entry, "channel") ? component(entry, "channel") : "", why);
    purple_blist_remove_chat(entry);
}

} // namespace

PurpleChat *add_entry(PurpleAccount *account, gint32 slot, const char *name, const char *shown) {
    GCharPtr id(g_strdup_printf("%d", slot));
    /* The entry owns its components from here on. */
    PurpleChat *entry = purple_chat_new(account, shown, components_new(name, id.get()));
    purple_blist_add_chat(entry, channels_group(account), nullptr);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added NEW chat '%s' (ID: %d) to buddy list\n",
                      name, slot);
    return entry;
}

PurpleChat *slot_entry(PurpleAccount *account, gint32 slot) {
    for (PurpleChat *entry : account_entries(account)) {
        gint32 n;
        if (entry_slot(entry, &n) && n == slot)
            return entry;
    }
    return nullptr;
}

namespace {

/* Entries that carry a slot: renamed as the radio names it, removed when
 * the slot is empty or already has an entry (a second entry's left mark
 * goes to the first).  The slots that keep an entry go into `have`; entries
 * without a slot are returned. */
std::vector<PurpleChat *> follow_numbered(meshcore::Connection *conn, const SlotTable &table,
                                          std::set<gint32> &have) {
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    std::vector<PurpleChat *> without_slot;
    for (PurpleChat *entry : account_entries(account)) {
        gint32 slot;
        if (!entry_slot(entry, &slot)) {
            without_slot.push_back(entry);
            continue;
        }
        auto listed = table.find(slot);
        if (listed == table.end()) {
            remove_entry(entry, "its slot is empty on the radio");
        } else if (have.count(slot)) {
            if (entry_left(entry))
                set_entry_left(slot_entry(account, slot), true);
            remove_entry(entry, "a second entry of its slot");
        } else {
            have.insert(slot);
            rename_entry(entry, slot, listed->second.c_str(), conversation_name(conn, slot));
        }
    }
    return without_slot;
}

/* Entries made by hand name a channel without a slot: the radio's slot of
 * that name adopts the first, the rest would be second entries. */
void adopt_hand_made(meshcore::Connection *conn, const std::vector<PurpleChat *> &entries,
                     std::set<gint32> &have) {
    for (PurpleChat *entry : entries) {
        gint32 slot;
        if (!slot_of_name(conn, component(entry, "channel"), &slot))
            continue;
        if (have.count(slot)) {
            remove_entry(entry, "a second entry of its slot");
            continue;
        }
        set_slot(entry, slot);
        have.insert(slot);
    }
}

} // namespace

void follow_entries(meshcore::Connection *conn, const SlotTable &table) {
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    forget_emptied_slots(account, table);
    std::set<gint32> have;
    adopt_hand_made(conn, follow_numbered(conn, table, have), have);
    PurpleGroup *group = channels_group(account);
    for (PurpleChat *entry : account_entries(account))
        meshcore::messaging::move_from_shared_group(PURPLE_BLIST_NODE(entry), group,
                                                    MESHCORE_CHANNELS_GROUP);
    for (const auto &listed : table)
        if (!have.count(listed.first))
            add_entry(account, listed.first, listed.second.c_str(),
                      conversation_name(conn, listed.first).c_str());
}

} // namespace channels
} // namespace meshcore

/* libpurple finds a conversation's entry by its name (a window's title, and
 * the components Pidgin rejoins it with): by default the first entry of
 * that channel name, which for a second slot of one name is the other
 * slot's.  A conversation name of this connection gives its slot's entry;
 * otherwise libpurple's own rule holds. */
extern "C" PurpleChat *meshcore_find_blist_chat(PurpleAccount *account, const char *name) noexcept {
    using namespace meshcore::channels;
    if (!account || !name)
        return nullptr;
    gint32 slot;
    if (slot_of_conversation_name(connection_of(purple_account_get_connection(account)), name,
                                  &slot))
        if (PurpleChat *entry = slot_entry(account, slot))
            return entry;
    using meshcore::GCharPtr;
    GCharPtr wanted(g_utf8_normalize(name, -1, G_NORMALIZE_DEFAULT));
    auto named = [&](PurpleChat *entry) {
        GCharPtr channel(g_utf8_normalize(component(entry, "channel") ? component(entry, "channel")
                                                                       : "",
                                          -1, G_NORMALIZE_DEFAULT));
        return wanted && channel && g_strcmp0(wanted.get(), channel.get()) == 0;
    };
    for (PurpleChat *entry : account_entries(account))
        if (named(entry))
            return entry;
    /* A room server's entry, which the channels' entries leave out: without
     * it the room's entry is never found, and each contact-list read adds
     * it again. */
    for (PurpleBlistNode *group = purple_blist_get_root(); group; group = group->next)
        for (PurpleBlistNode *node = group->child; node; node = node->next)
            if (PURPLE_BLIST_NODE_IS_CHAT(node) &&
                purple_chat_get_account(PURPLE_CHAT(node)) == account && named(PURPLE_CHAT(node)))
                return PURPLE_CHAT(node);
    return nullptr;
}

/* Channel conversations: one per slot, its chat id the slot number.
 *
 * libpurple keeps a conversation after its chat is left (a disconnect marks
 * every chat left), and purple_find_chat finds those too; only one the user
 * is in counts as open here. */
namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

constexpr const char *kGoneKey = "meshcore-gone";

PurpleConversation *find_slot_conversation(PurpleAccount *account, gint32 slot, bool joined) {
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
        if (purple_conversation_get_account(conv) != account || !chat ||
            purple_conv_chat_get_id(chat) != slot)
            continue;
        if (!joined || !purple_conv_chat_has_left(chat))
            return conv;
    }
    return nullptr;
}

/* The user is a member under the chat's nick: that is the name libpurple
 * marks as the user's own in the member list and in received lines.
 * bitlbee puts the user in every chat itself, under the account's name;
 * the node name there would be a second member beside the user, and a
 * buddy of its own. */
void add_self(PurpleConversation *conv) {
    if (meshcore::messaging::host_is_bitlbee())
        return;
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    const char *nick = purple_conv_chat_get_nick(chat);
    if (!nick || purple_conv_chat_find_user(chat, nick))
        return;
    purple_conv_chat_add_user(chat, nick, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
}

/* A left conversation of the slot under an older name is taken back under
 * the radio's name rather than opening a second window. */
void rename_to(PurpleConversation *conv, const char *name) {
    if (g_strcmp0(purple_conversation_get_name(conv), name) == 0)
        return;
    std::string was = purple_conversation_get_name(conv);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Channel '%s' is now '%s'\n", was.c_str(), name);
    purple_conversation_set_name(conv, name);
    follow_new_name(conv, was);
}

PurpleConversation *join_as(meshcore::Connection *conn, gint32 slot, const char *name) {
    PurpleConnection *gc = conn->gc();
    PurpleAccount *account = purple_connection_get_account(gc);
    PurpleConversation *conv = find_slot_conversation(account, slot, true);
    if (!conv) {
        if (PurpleConversation *left = find_slot_conversation(account, slot, false))
            rename_to(left, name);
        conv = serv_got_joined_chat(gc, slot, name);
    }
    if (conv)
        add_self(conv);
    return conv;
}

/* The topic says what the channel is: which slot, and who can read it. */
void describe(meshcore::Connection *conn, PurpleConversation *conv, gint32 slot) {
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    std::string topic = slot_description(conn, slot);
    if (g_strcmp0(purple_conv_chat_get_topic(chat), topic.c_str()) != 0)
        purple_conv_chat_set_topic(chat, nullptr, topic.c_str());
}

} // namespace

PurpleConversation *joined_conversation(PurpleConnection *gc, gint32 slot) {
    return find_slot_conversation(purple_connection_get_account(gc), slot, true);
}

PurpleConversation *slot_conversation(PurpleConnection *gc, gint32 slot) {
    PurpleAccount *account = purple_connection_get_account(gc);
    PurpleConversation *joined = find_slot_conversation(account, slot, true);
    return joined ? joined : find_slot_conversation(account, slot, false);
}

PurpleConversation *open_slot(meshcore::Connection *conn, gint32 slot) {
    std::string named = conversation_name(conn, slot);
    if (named.empty())
        return nullptr;
    const char *name = named.c_str();
    if (PurpleConversation *open = joined_conversation(conn->gc(), slot))
        rename_to(open, name);
    PurpleConversation *conv = join_as(conn, slot, name);
    if (!conv)
        return nullptr;
    purple_conversation_set_data(conv, kGoneKey, nullptr);
    describe(conn, conv, slot);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Joined channel '%s' on slot %d\n", name, slot);
    return conv;
}

PurpleConversation *open_placeholder(meshcore::Connection *conn, gint32 slot) {
    if (PurpleConversation *open = joined_conversation(conn->gc(), slot))
        return open;
    GCharPtr name = placeholder_name(slot);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Slot %d is not in the radio's channel list yet; opening '%s'\n", slot,
                      name.get());
    return join_as(conn, slot, name.get());
}

/* The window stays, so that what the user types there meets a refusal
 * notice (libpurple shows nothing in a chat it counts as left). */
void mark_gone(PurpleConversation *conv, gint32 slot) {
    if (purple_conversation_get_data(conv, kGoneKey))
        return;
    purple_conversation_set_data(conv, kGoneKey, GINT_TO_POINTER(TRUE));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Channel '%s' (slot %d) is gone from the radio\n",
                      purple_conversation_get_name(conv), slot);
    meshcore::messaging::write_notice(
        conv, "This channel is no longer on the radio; nothing typed here is sent.",
        PURPLE_MESSAGE_SYSTEM);
}

void mark_missing(meshcore::Connection *conn, PurpleConversation *conv, const char *name,
                  const char *notice) {
    if (!conv) {
        /* Chat ids from kSlotLimit on are no slot's: text typed there is
         * refused in that window, never sent on a channel. */
        static int next_id = kSlotLimit;
        conv = purple_conversation_new(PURPLE_CONV_TYPE_CHAT,
                                       purple_connection_get_account(conn->gc()), name);
        if (!conv)
            return;
        purple_conv_chat_set_id(purple_conversation_get_chat_data(conv), next_id++);
    }
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    if (!purple_conv_chat_has_left(chat))
        purple_conv_chat_left(chat);
    if (purple_conversation_get_data(conv, kGoneKey))
        return;
    purple_conversation_set_data(conv, kGoneKey, GINT_TO_POINTER(TRUE));
    meshcore::messaging::write_notice(conv, notice, PURPLE_MESSAGE_SYSTEM);
}

} // namespace channels
} // namespace meshcore

/* Channel discovery: the radio's channel list into the buddy list.
 *
 * A pass asks the tool for the list through the connection's queue and does
 * its work when the answer comes back; the host's main loop never waits.
 * The list is read from the radio on every pass: the tool's live session
 * would answer from the list it read at its start (tool.h, queue_radio_read),
 * so with a session each pass costs a new session of the tool (about 0.3 s
 * of CPU).  Run by run a pass is one run, and the timer's every tick is one;
 * with a session the tick reads the lists every 10 minutes, and at once
 * after a sign that they changed (lists_may_have_changed, a message on a
 * slot the list lacks, a join of a name it lacks).
 * Each list read replaces the connection's slot table, and the buddy list
 * and the conversations follow it (above).  The runner logs the reply
 * once, with the channel keys taken out. */
namespace {

using meshcore::GCharPtr;

/* The discovery timer's period; run by run every tick is a pass. */
constexpr gint64 kTickSeconds = 60;
/* With a session: the lists are read again at the first tick this long
 * after the last read, so a change on the radio shows within 10 minutes. */
constexpr gint64 kSessionListSeconds = 600;
/* A sign that the lists changed reads them at once, unless they were read
 * less than this ago: then the next tick does (signs may come in floods). */
constexpr gint64 kSignSpacingSeconds = 60;
/* The same for the radio's news of its contacts (contacts_may_have_changed). */
constexpr gint64 kContactNewsSpacingSeconds = 300;

void finish_pass(meshcore::Connection *conn, GCharPtr output,
                 const meshcore::tool::RunVerdict & = {}) {
    conn->channels().discovery_pending = false;
    if (output)
        meshcore::channels::apply_channel_list(conn, output.get());
    else
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Failed to discover channels\n");
    /* Joins that waited for this read and were not answered by a list it
     * gave are answered from the list known. */
    if (conn->channels().known)
        meshcore::channels::resolve_pending_joins(conn);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== NETWORK DISCOVERY COMPLETE ===\n");
}

} // namespace

gint64 meshcore::channels::seconds_since_list_read(meshcore::Connection *conn) {
    return (g_get_monotonic_time() - conn->channels().list_asked_at) / G_USEC_PER_SEC;
}

/* A pass now: the timer's tick when it is due, a message on a slot the list
 * read last does not name (conversation_for_message), a sign that the lists
 * changed; the list read at login is part of the login's own run.  A pass is
 * not started while another one waits in the queue or runs: the tool would
 * read the same list twice and the second answer would add nothing. */
extern "C" gboolean meshcore_discover_network(gpointer data) noexcept {
    auto *conn = static_cast<meshcore::Connection *>(data);
    if (!conn || !conn->connected())
        return FALSE;
    if (conn->channels().discovery_pending)
        return TRUE;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== STARTING NETWORK DISCOVERY ===\n");
    conn->channels().discovery_pending = true;
    conn->channels().list_asked_at = g_get_monotonic_time();
    conn->channels().list_stale = false;
    conn->channels().contacts_news = false;
    if (!meshcore::tool::queue_radio_read(conn, {"get_channels"},
                                          meshcore::tool::RunPriority::Background, finish_pass)) {
        finish_pass(conn, nullptr);
        return TRUE;
    }
    /* The new session the read waits for reads the contact list at its
     * start as well: taken now, it costs no process of its own, and the
     * contacts follow the radio as often as the channels do. */
    if (meshcore::tool::session_in_use(conn->runner()))
        meshcore::messaging::read_contacts(conn);
    return TRUE;
}

/* Every minute.  Run by run a pass costs one run, as it always did.  A live
 * session is started again for a pass, and a new session every minute would
 * be most of what the session costs idle: there the lists are read every
 * 10 minutes, unless something says they changed. */
extern "C" gboolean meshcore_discovery_tick(gpointer data) noexcept {
    auto *conn = static_cast<meshcore::Connection *>(data);
    if (!conn || !conn->connected())
        return FALSE;
    gint64 since = meshcore::channels::seconds_since_list_read(conn);
    bool news_due =
        conn->channels().contacts_news && since >= kContactNewsSpacingSeconds - kTickSeconds;
    if (meshcore::tool::session_in_use(conn->runner()) && !conn->channels().list_stale &&
        !news_due && since < kSessionListSeconds - kTickSeconds)
        return TRUE;
    return meshcore_discover_network(conn);
}

void meshcore::channels::lists_may_have_changed(meshcore::Connection *conn, const char *why) {
    if (!conn || !conn->connected() || conn->channels().discovery_pending)
        return;
    if (meshcore::channels::seconds_since_list_read(conn) < kSignSpacingSeconds) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "The radio's lists may have changed (%s); reading them at the next "
                          "tick\n",
                          why);
        conn->channels().list_stale = true;
        return;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "The radio's lists may have changed (%s); reading them now\n", why);
    meshcore_discover_network(conn);
}

void meshcore::channels::contacts_may_have_changed(meshcore::Connection *conn,
                                                   const char *why) {
    if (!conn || !conn->connected() || conn->channels().discovery_pending)
        return;
    if (meshcore::channels::seconds_since_list_read(conn) < kContactNewsSpacingSeconds) {
        if (!conn->channels().contacts_news)
            purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                              "The radio's contacts may have changed (%s); reading the lists "
                              "within %d minutes\n",
                              why, int(kContactNewsSpacingSeconds / 60));
        conn->channels().contacts_news = true;
        return;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "The radio's contacts may have changed (%s); reading the lists now\n", why);
    meshcore_discover_network(conn);
}

extern "C" gboolean meshcore_open_next_channels(gpointer data) noexcept {
    try {
        meshcore::channels::open_next_slice(static_cast<meshcore::Connection *>(data));
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not open the radio's channels\n");
    }
    return FALSE;
}
