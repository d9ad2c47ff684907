/* What the user sees once the tool has answered a send.
 *
 * The tool exits 0 when a send fails and says so only in what it prints, so
 * a send counts as done only on the answer it gives for a message it took:
 * a JSON object without "error".  Anything else puts an error notice into
 * the conversation; the echo appears only for a message that went out.  The
 * conversation may have been closed while the send waited: then only the
 * debug log hears of it. */
#include "messaging.h"

#include <debug.h>
#include <server.h>

namespace {

using meshcore::GCharPtr;
using meshcore::messaging::OutgoingMessage;

/* The name peers see: the radio's node name once login has read it. */
const char *own_name(meshcore::Connection *record) {
    const char *shown = purple_connection_get_display_name(record->gc());
    if (shown && *shown)
        return shown;
    return purple_account_get_username(purple_connection_get_account(record->gc()));
}

using meshcore::messaging::conversation_of_send;

void echo_sent(meshcore::Connection *record, const OutgoingMessage &message) {
    PurpleConversation *conv = conversation_of_send(record, message);
    if (!conv) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Conversation closed; sent message not shown\n");
        return;
    }
    if (message.direct)
        purple_conv_im_write(purple_conversation_get_im_data(conv), own_name(record),
                             message.typed.c_str(), PURPLE_MESSAGE_SEND, time(nullptr));
    else
        /* Under the chat's nick: libpurple takes any other name for a peer's. */
        serv_got_chat_in(record->gc(), message.chat_id,
                         purple_conv_chat_get_nick(purple_conversation_get_chat_data(conv)),
                         PURPLE_MESSAGE_SEND, message.typed.c_str(), time(nullptr));
}

/* Why the tool did not take the message, in words for the user: what the
 * run's verdict found, or the tool's own JSON refusal. */
GCharPtr failure_reason(const char *output, size_t parts,
                        const meshcore::tool::RunVerdict &verdict) {
    if (parts == 0)
        return GCharPtr(g_strdup("nothing but blanks to send"));
    if (!output && !verdict.reason.empty())
        return GCharPtr(g_utf8_make_valid(verdict.reason.c_str(), -1));
    if (!output)
        return GCharPtr(g_strdup("the radio tool failed"));
    if (!*output)
        return GCharPtr(g_strdup("no answer from the radio"));
    meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(output, nullptr);
    JsonObject *reply = meshcore::json::root_object(parser.get());
    if (const char *error = meshcore::json::string_member(reply, "error"))
        return GCharPtr(g_utf8_make_valid(error, -1));
    return GCharPtr(g_strdup("unexpected answer from the radio"));
}

/* What the notice says went wrong; for a message in parts, also how much
 * of it the mesh has seen, since those parts cannot be taken back. */
GCharPtr failure_text(const char *reason, size_t sent, size_t parts) {
    GCharPtr shown(meshcore::messaging::text_to_display(reason));
    if (parts <= 1)
        return shown;
    return GCharPtr(g_strdup_printf("%s; %u of %u parts were sent", shown.get(), unsigned(sent),
                                    unsigned(parts)));
}

/* `what` heads the notice: "Message not sent", or "Message may have been
 * sent" for a run cut short, which may have put the text on air (saying
 * "not sent" would have the user send it twice). */
void notify_failed(meshcore::Connection *record, const OutgoingMessage &message,
                   const char *what, const char *reason, size_t sent, size_t parts) {
    if (message.direct)
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to send direct message\n");
    else
        purple_debug_error(MESHCORE_DEBUG_CATEGORY,
                           "Failed to send channel message to meshcore channel %d\n",
                           message.channel);
    if (parts > 1)
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "%u of %u parts were sent\n", unsigned(sent),
                           unsigned(parts));
    PurpleConversation *conv = conversation_of_send(record, message);
    if (!conv)
        return;
    /* The typed form is libpurple's HTML already; the reason is not. */
    GCharPtr shown = failure_text(reason, sent, parts);
    GCharPtr notice(
        g_strdup_printf("%s (%s): %s", what, shown.get(), message.typed.c_str()));
    meshcore::messaging::write_notice(conv, notice.get(), PURPLE_MESSAGE_ERROR);
}

} // namespace

namespace meshcore {
namespace messaging {

PurpleConversation *conversation_of_send(meshcore::Connection *record,
                                         const OutgoingMessage &message) {
    if (!message.direct)
        return purple_find_chat(record->gc(), message.chat_id);
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, message.recipient.c_str(),
                                                 purple_connection_get_account(record->gc()));
}

void report_send_result(meshcore::Connection *record, const OutgoingMessage &message,
                        const char *output, size_t sent, size_t parts) {
    if (!output || !meshcore::json::reply_is_success(output)) {
        const meshcore::tool::RunVerdict &verdict = meshcore::tool::last_verdict(record->runner());
        GCharPtr reason = failure_reason(output, parts, verdict);
        const char *what = parts > 0 && verdict.outcome_unknown ? "Message may have been sent"
                                                                : "Message not sent";
        notify_failed(record, message, what, reason.get(), sent, parts);
        return;
    }
    if (message.direct)
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Direct message sent successfully\n");
    else
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Channel message sent successfully to meshcore channel %d\n",
                          message.channel);
    echo_sent(record, message);
}

void report_send_stopped(meshcore::Connection *record, const OutgoingMessage &message,
                         const char *reason, size_t sent, size_t parts, bool in_flight) {
    notify_failed(record, message, in_flight ? "Message may have been sent" : "Message not sent",
                  reason, sent, parts);
}

} // namespace messaging
} // namespace meshcore
