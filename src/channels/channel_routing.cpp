/* Where channel text goes: what the user types, to the slot of the joined
 * conversation; what the radio received, to the conversation of its slot.
 * Nothing falls back to the public channel: a message there that was meant
 * for a private channel is read by everyone. */
#include "channels_internal.h"
#include "messaging/messaging.h"

#include <debug.h>

namespace meshcore {
namespace channels {
namespace {

bool in_slot_range(gint64 channel) {
    return channel >= 0 && channel < kSlotLimit;
}

} // namespace

/* A channel's chat id is its slot number; a placeholder or a conversation
 * whose slot the radio emptied has no slot the table names. */
bool slot_of_chat(meshcore::Connection *record, int chat_id, gint32 *slot) {
    if (!record || !slot_name(record, chat_id) || !joined_conversation(record->gc(), chat_id))
        return false;
    *slot = chat_id;
    return true;
}

void refuse_send(meshcore::Connection *record, int chat_id, const char *typed) {
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         "Not sending from chat %d: it is no joined channel of the radio\n",
                         chat_id);
    PurpleConversation *conv = slot_conversation(record->gc(), chat_id);
    if (!conv)
        return;
    GCharPtr names(g_markup_escape_text(listing(record).c_str(), -1));
    GCharPtr notice(g_strdup_printf(
        "Message not sent: this conversation is not a channel of the radio (its channels: "
        "%s): %s",
        names.get(), typed ? typed : ""));
    meshcore::messaging::write_notice(conv, notice.get(), PURPLE_MESSAGE_ERROR);
}

PurpleConversation *conversation_for_message(meshcore::Connection *record, gint64 channel) {
    if (!in_slot_range(channel)) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Message on channel %" G_GINT64_FORMAT
                             ", which is no slot: not shown\n",
                             channel);
        return nullptr;
    }
    gint32 slot = gint32(channel);
    PurpleConnection *gc = record->gc();
    if (user_left(purple_connection_get_account(gc), slot)) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Message for channel %d, which the user left: not shown\n", slot);
        return nullptr;
    }
    if (PurpleConversation *open = joined_conversation(gc, slot))
        return open;
    if (slot_name(record, slot))
        return open_slot(record, slot);
    /* The list does not name the slot (not read yet, or older than the
     * channel): a placeholder, renamed once a list names it. */
    PurpleConversation *placeholder = open_placeholder(record, slot);
    if (record->channels().known)
        meshcore_discover_network(record);
    return placeholder;
}

std::string left_channel_name(meshcore::Connection *record, gint64 channel) {
    if (!in_slot_range(channel))
        return std::string();
    gint32 slot = gint32(channel);
    if (!user_left(purple_connection_get_account(record->gc()), slot))
        return std::string();
    const char *name = slot_name(record, slot);
    return name ? name : "Channel_" + std::to_string(slot);
}

} // namespace channels
} // namespace meshcore
