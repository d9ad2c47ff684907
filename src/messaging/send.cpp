/* Sending what the user writes: into a channel, or to a contact.
 *
 * Both slots only queue the message and return 0 at once; the host never
 * waits for the radio.  It goes out in as many parts as the radio needs
 * (send_parts.cpp); the answer comes later (send_report.cpp), and only then
 * does the conversation show the message as sent, or say it was not: the
 * tool exits 0 whether or not the radio took the message. */
#include "contacts.h"
#include "../channels/channels.h"
#include "../commands/commands.h"

#include <debug.h>

#include <string>

namespace {

using meshcore::GCharPtr;
using meshcore::messaging::OutgoingMessage;

meshcore::Connection *record_of(PurpleConnection *gc) {
    return gc ? static_cast<meshcore::Connection *>(purple_connection_get_protocol_data(gc))
              : nullptr;
}

/* What the radio gets of what the user typed. */
std::string on_air(meshcore::Connection *record, const char *decoded) {
    return meshcore::commands::as_sent_on_air(
        record, meshcore::messaging::without_irc_controls(decoded));
}

/* `typed` as libpurple passed it, for the echo, and as the radio gets it. */
OutgoingMessage typed_message(meshcore::Connection *record, const char *typed) {
    OutgoingMessage message;
    GCharPtr decoded(meshcore::messaging::decode_typed_html(typed));
    message.typed = typed;
    message.text = on_air(record, decoded.get());
    return message;
}

OutgoingMessage channel_message(meshcore::Connection *record, int chat_id, gint32 slot,
                                const char *typed) {
    OutgoingMessage message = typed_message(record, typed);
    message.chat_id = chat_id;
    message.channel = slot;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Sending on channel %d (chat %d): %s\n",
                      message.channel, chat_id, message.text.c_str());
    return message;
}

/* The key it goes to is found from `who` when it is sent (direct_send.cpp). */
OutgoingMessage direct_message(meshcore::Connection *record, const char *who, const char *typed) {
    OutgoingMessage message = typed_message(record, typed);
    message.direct = true;
    message.recipient = who;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Sending to %s: %s\n", who, message.text.c_str());
    return message;
}

} // namespace

extern "C" int meshcore_chat_send(PurpleConnection *gc, int id, const char *message,
                                  PurpleMessageFlags) noexcept {
    meshcore::Connection *record = record_of(gc);
    if (!record || !message)
        return -1;
    /* Only a joined channel of the radio's list has a slot to send on; any
     * other would put private words on some other channel. */
    gint32 slot;
    if (!meshcore::channels::slot_of_chat(record, id, &slot)) {
        meshcore::channels::refuse_send(record, id, message);
        return -1;
    }
    try {
        meshcore::messaging::queue_send(record, channel_message(record, id, slot, message));
        return 0;
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY,
                           "Failed to send channel message for chat %d\n", id);
        return -1;
    }
}

extern "C" int meshcore_send_im(PurpleConnection *gc, const char *who, const char *message,
                                PurpleMessageFlags) noexcept {
    meshcore::Connection *record = record_of(gc);
    if (!record || !who || !message)
        return -1;
    try {
        /* Copied first: the send may rename the conversation whose name
         * `who` points into. */
        OutgoingMessage direct = direct_message(record, who, message);
        return meshcore::messaging::send_direct(record, std::move(direct)) ? 0 : -1;
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to send direct message\n");
        return -1;
    }
}
