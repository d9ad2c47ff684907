/* The radio's channel slots on this connection: the slot table the last
 * channel list left, the state that holds it, and which slot a chat sends
 * on and which conversation a received message goes to. */
#include "channels/channels_internal.h"
#include "messaging/messaging.h"

#include <debug.h>

#include <cstring>
#include <set>

/* The radio's slot table: what the last channel list said each slot is. */
namespace meshcore {
namespace channels {

using meshcore::GCharPtr;

GCharPtr placeholder_name(gint32 slot) {
    return GCharPtr(g_strdup_printf("%s%d", kPlaceholderPrefix, slot));
}

const char *slot_name(meshcore::Connection *conn, gint32 slot) {
    if (!conn || !conn->channels().known)
        return nullptr;
    return static_cast<const char *>(
        g_hash_table_lookup(conn->channels().names.get(), GINT_TO_POINTER(slot)));
}

bool slot_of_name(meshcore::Connection *conn, const char *name, gint32 *slot) {
    if (!name || !conn || !conn->channels().known)
        return false;
    /* Slots are few; the lowest wins so the answer never depends on the
     * table's order. */
    for (gint32 n = 0; n < kSlotLimit; ++n) {
        const char *listed = slot_name(conn, n);
        if (listed && std::strcmp(listed, name) == 0) {
            *slot = n;
            return true;
        }
    }
    return false;
}

std::string conversation_name(meshcore::Connection *conn, gint32 slot) {
    if (!slot_name(conn, slot))
        return std::string();
    auto found = conn->channels().conversation_names.find(slot);
    return found == conn->channels().conversation_names.end() ? std::string() : found->second;
}

bool slot_of_conversation_name(meshcore::Connection *conn, const char *name, gint32 *slot) {
    if (!name || !conn || !conn->channels().known)
        return false;
    for (const auto &named : conn->channels().conversation_names)
        if (named.second == name) {
            *slot = named.first;
            return true;
        }
    return false;
}

std::string listing(meshcore::Connection *conn) {
    std::string text;
    for (gint32 n = 0; n < kSlotLimit; ++n) {
        const char *listed = slot_name(conn, n);
        if (!listed)
            continue;
        if (!text.empty())
            text += ", ";
        text += std::string(listed) + " (" + std::to_string(n) + ")";
    }
    return text.empty() ? "none" : text;
}

namespace {

/* libpurple tells conversations (and log folders) apart by their names in
 * Unicode's canonical form. */
std::string chat_key(const std::string &name) {
    GCharPtr normal(g_utf8_normalize(name.c_str(), -1, G_NORMALIZE_DEFAULT));
    return normal ? normal.get() : name;
}

/* A unique name stays as it is, so that its window, its log folder and the
 * saved entries and rejoins that name it go on as before; of two slots of
 * one name the lower keeps it (a join by the name alone goes there). */
std::map<gint32, std::string> name_conversations(const SlotTable &table) {
    std::set<std::string> radio_names;
    for (const auto &slot : table)
        radio_names.insert(chat_key(slot.second));
    std::set<std::string> given;
    std::map<gint32, std::string> names;
    for (const auto &slot : table) {
        if (given.insert(chat_key(slot.second)).second) {
            names[slot.first] = slot.second;
            continue;
        }
        std::string suffix = " (slot " + std::to_string(slot.first) + ")";
        std::string name = slot.second + suffix;
        while (radio_names.count(chat_key(name)))
            name += suffix;
        names[slot.first] = name;
    }
    return names;
}

} // namespace

void store_table(meshcore::Connection *conn, const SlotTable &table, const SlotKinds &kinds) {
    ChannelState &state = conn->channels();
    state.conversation_names = name_conversations(table);
    g_hash_table_remove_all(state.names.get());
    for (const auto &slot : table)
        g_hash_table_insert(state.names.get(), GINT_TO_POINTER(slot.first),
                            g_strdup(slot.second.c_str()));
    g_hash_table_remove_all(state.kinds.get());
    for (const auto &kind : kinds)
        g_hash_table_insert(state.kinds.get(), GINT_TO_POINTER(kind.first),
                            const_cast<char *>(kind.second));
    state.known = true;
}

const char *slot_kind(meshcore::Connection *conn, gint32 slot) {
    if (!slot_name(conn, slot))
        return nullptr;
    return static_cast<const char *>(
        g_hash_table_lookup(conn->channels().kinds.get(), GINT_TO_POINTER(slot)));
}

/* The firmware's key of the public channel, and the way the tool derives a
 * hashtag channel's key from its name (the first 16 bytes of its SHA-256). */
const char *kind_of_key(const char *name, const char *secret_hex) {
    if (!secret_hex || !*secret_hex)
        return nullptr;
    if (g_ascii_strcasecmp(secret_hex, "8b3387e9c5cdea6ac9e5edbaa115cd72") == 0)
        return "public";
    if (name && name[0] == '#') {
        GCharPtr digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, name, -1));
        if (g_ascii_strncasecmp(digest.get(), secret_hex, 32) == 0 && std::strlen(secret_hex) == 32)
            return "hashtag";
    }
    return "private";
}

std::string slot_description(meshcore::Connection *conn, gint32 slot) {
    std::string text = "Slot " + std::to_string(slot);
    if (const char *kind = slot_kind(conn, slot))
        text += std::string(", ") + kind + " channel";
    return text;
}

/* GLib's unsigned reader takes no sign and no blanks, and checks the range. */
bool read_slot_number(const char *text, gint32 *slot) {
    guint64 value = 0;
    if (!text || !g_ascii_string_to_unsigned(text, 10, 0, kSlotLimit - 1, &value, nullptr))
        return false;
    *slot = gint32(value);
    return true;
}

} // namespace channels
} // namespace meshcore

/* What the channel side keeps per connection beyond what libpurple holds:
 * the slot table, joins still waiting for the channel list, questions still
 * on screen.  The record owns it and gives it back at close. */
namespace meshcore {
namespace channels {

ChannelState::ChannelState()
    : names(g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free)),
      kinds(g_hash_table_new(g_direct_hash, g_direct_equal)) {}

/* The offers' dialogs need the record; free_channel_state has closed them.
 * The waiting joins' tables go with their holders. */
ChannelState::~ChannelState() = default;

void free_channel_state(meshcore::Connection *conn) {
    conn->channels().open_timer.stop();
    conn->channels().to_open.clear();
    free_add_offers(conn);
}

} // namespace channels
} // namespace meshcore

/* Where channel text goes: what the user types, to the slot of the joined
 * conversation; what the radio received, to the conversation of its slot.
 * Nothing falls back to the public channel: a message there that was meant
 * for a private channel is read by everyone. */
namespace meshcore {
namespace channels {
namespace {

bool in_slot_range(gint64 channel) {
    return channel >= 0 && channel < kSlotLimit;
}

} // namespace

/* A channel's chat id is its slot number; a placeholder or a conversation
 * whose slot the radio emptied has no slot the table names. */
bool slot_of_chat(meshcore::Connection *conn, int chat_id, gint32 *slot) {
    if (!conn || !slot_name(conn, chat_id) || !joined_conversation(conn->gc(), chat_id))
        return false;
    *slot = chat_id;
    return true;
}

void refuse_send(meshcore::Connection *conn, int chat_id, const char *typed) {
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         "Not sending from chat %d: it is no joined channel of the radio\n",
                         chat_id);
    PurpleConversation *conv = slot_conversation(conn->gc(), chat_id);
    if (!conv)
        return;
    GCharPtr names(g_markup_escape_text(listing(conn).c_str(), -1));
    GCharPtr notice(g_strdup_printf(
        "Message not sent: this conversation is not a channel of the radio (its channels: "
        "%s): %s",
        names.get(), typed ? typed : ""));
    meshcore::messaging::write_notice(conv, notice.get(), PURPLE_MESSAGE_ERROR);
}

PurpleConversation *conversation_for_message(meshcore::Connection *conn, gint64 channel) {
    if (!in_slot_range(channel)) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Message on channel %" G_GINT64_FORMAT
                             ", which is no slot: not shown\n",
                             channel);
        return nullptr;
    }
    gint32 slot = gint32(channel);
    PurpleConnection *gc = conn->gc();
    if (user_left(purple_connection_get_account(gc), slot)) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Message for channel %d, which the user left: not shown\n", slot);
        return nullptr;
    }
    if (PurpleConversation *open = joined_conversation(gc, slot))
        return open;
    if (slot_name(conn, slot))
        return open_slot(conn, slot);
    /* The list does not name the slot (not read yet, or older than the
     * channel): a placeholder, renamed once a list names it. */
    PurpleConversation *placeholder = open_placeholder(conn, slot);
    if (conn->channels().known)
        meshcore_discover_network(conn);
    return placeholder;
}

std::string left_channel_name(meshcore::Connection *conn, gint64 channel) {
    if (!in_slot_range(channel))
        return std::string();
    gint32 slot = gint32(channel);
    if (!user_left(purple_connection_get_account(conn->gc()), slot))
        return std::string();
    std::string name = conversation_name(conn, slot);
    return name.empty() ? "Channel_" + std::to_string(slot) : name;
}

} // namespace channels
} // namespace meshcore
