/* Sending what the user writes: into a channel, or to a contact by name.
 *
 * Both slots only queue the tool run and return 0 at once; the host never
 * waits for the radio.  The answer comes later (send_report.cpp), and only
 * then does the conversation show the message as sent, or say it was not:
 * the tool exits 0 whether or not the radio took the message. */
#include "messaging.h"

#include <debug.h>

#include <string>
#include <vector>

namespace {

using meshcore::GCharPtr;
using meshcore::messaging::OutgoingMessage;

MeshcoreProtocolData *record_of(PurpleConnection *gc) {
    return gc ? static_cast<MeshcoreProtocolData *>(purple_connection_get_protocol_data(gc))
              : nullptr;
}

/* A chat id that no join registered goes to the public channel. */
gint32 channel_of_chat(MeshcoreProtocolData *record, int chat_id) {
    if (!record->chat_channels)
        return 0;
    return GPOINTER_TO_INT(g_hash_table_lookup(record->chat_channels, GINT_TO_POINTER(chat_id)));
}

/* Every text is one argument: the tool reads further words as commands. */
std::vector<std::string> send_command(const OutgoingMessage &message) {
    if (message.direct)
        return {"msg", message.recipient, message.text};
    if (message.channel == 0)
        return {"public", message.text};
    return {"chan", std::to_string(message.channel), message.text};
}

OutgoingMessage channel_message(MeshcoreProtocolData *record, int chat_id, const char *typed) {
    OutgoingMessage message;
    GCharPtr decoded(decode_html_entities(typed));
    message.chat_id = chat_id;
    message.channel = channel_of_chat(record, chat_id);
    message.typed = typed;
    message.text = decoded.get();
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Sending message: Pidgin chat ID %d \xE2\x86\x92 meshcore channel %d: %s "
                      "(decoded: %s)\n",
                      chat_id, message.channel, typed, decoded.get());
    return message;
}

OutgoingMessage direct_message(const char *who, const char *typed) {
    OutgoingMessage message;
    GCharPtr decoded(decode_html_entities(typed));
    message.direct = true;
    message.recipient = who;
    message.typed = typed;
    message.text = decoded.get();
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Sending IM to %s: %s\n", who, typed);
    return message;
}

int queue_or_fail(MeshcoreProtocolData *record, const OutgoingMessage &message) {
    if (meshcore::messaging::queue_send(record, message))
        return 0;
    if (message.direct)
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to send direct message\n");
    else
        purple_debug_error(MESHCORE_DEBUG_CATEGORY,
                           "Failed to send channel message to meshcore channel %d\n",
                           message.channel);
    return -1;
}

} // namespace

namespace meshcore {
namespace messaging {

bool queue_send(MeshcoreProtocolData *record, const OutgoingMessage &message) {
    std::vector<std::string> words = send_command(message);
    std::vector<const char *> command;
    for (const std::string &word : words)
        command.push_back(word.c_str());
    command.push_back(nullptr);
    /* User runs keep their order among themselves: sends go out as typed. */
    return execute_meshcore_cli(record, command.data(), RunPriority::User,
                                [message](MeshcoreProtocolData *r, GCharPtr output) {
                                    report_send_result(r, message, output.get());
                                });
}

} // namespace messaging
} // namespace meshcore

extern "C" int meshcore_chat_send(PurpleConnection *gc, int id, const char *message,
                                  PurpleMessageFlags) {
    MeshcoreProtocolData *record = record_of(gc);
    if (!record || !message)
        return -1;
    try {
        return queue_or_fail(record, channel_message(record, id, message));
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY,
                           "Failed to send channel message for chat %d\n", id);
        return -1;
    }
}

extern "C" int meshcore_send_im(PurpleConnection *gc, const char *who, const char *message,
                                PurpleMessageFlags) {
    MeshcoreProtocolData *record = record_of(gc);
    if (!record || !who || !message)
        return -1;
    try {
        return queue_or_fail(record, direct_message(who, message));
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to send direct message\n");
        return -1;
    }
}
