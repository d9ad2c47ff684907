/* Sending what the user typed: the send slots, the parts going out one
 * after the other, and the report of the tool's answer. */
#include "channels/channels.h"
#include "commands/commands.h"
#include "messaging/contacts.h"
#include "messaging/messaging.h"
#include "requests/dismissal.h"

#include <debug.h>
#include <request.h>
#include <server.h>

#include <algorithm>
#include <cmath>
#include <string>

/* Sending what the user writes: into a channel, or to a contact.
 *
 * Both slots only queue the message and return 0 at once; the host never
 * waits for the radio.  It goes out in as many parts as the radio needs
 * (below); the answer comes later (send report, below), and only then
 * does the conversation show the message as sent, or say it was not: the
 * tool exits 0 whether or not the radio took the message. */
namespace {

using meshcore::GCharPtr;
using meshcore::messaging::OutgoingMessage;

meshcore::Connection *connection_of(PurpleConnection *gc) {
    return gc ? static_cast<meshcore::Connection *>(purple_connection_get_protocol_data(gc))
              : nullptr;
}

/* What the radio gets of what the user typed. */
std::string on_air(meshcore::Connection *conn, const char *decoded) {
    return meshcore::commands::as_sent_on_air(
        conn, meshcore::messaging::without_irc_controls(decoded));
}

/* `typed` as libpurple passed it, for the echo, and as the radio gets it. */
OutgoingMessage typed_message(meshcore::Connection *conn, const char *typed) {
    OutgoingMessage message;
    GCharPtr decoded(meshcore::messaging::decode_typed_html(typed));
    message.typed = typed;
    message.text = on_air(conn, decoded.get());
    return message;
}

OutgoingMessage channel_message(meshcore::Connection *conn, int chat_id, gint32 slot,
                                const char *typed) {
    OutgoingMessage message = typed_message(conn, typed);
    message.chat_id = chat_id;
    message.channel = slot;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Sending on channel %d (chat %d): %s\n",
                      message.channel, chat_id, message.text.c_str());
    return message;
}

/* The key it goes to is found from `who` when it is sent (direct.cpp). */
OutgoingMessage direct_message(meshcore::Connection *conn, const char *who, const char *typed) {
    OutgoingMessage message = typed_message(conn, typed);
    message.direct = true;
    message.recipient = who;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Sending to %s: %s\n", who, message.text.c_str());
    return message;
}

} // namespace

extern "C" int meshcore_chat_send(PurpleConnection *gc, int id, const char *message,
                                  PurpleMessageFlags) noexcept {
    meshcore::Connection *conn = connection_of(gc);
    if (!conn || !message)
        return -1;
    if (meshcore::messaging::is_room_chat(conn, id)) {
        try {
            meshcore::messaging::post_in_room(conn, id, message, typed_message(conn, message));
            return 0;
        } catch (...) {
            purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to post in room chat %d\n", id);
            return -1;
        }
    }
    /* Only a joined channel of the radio's list has a slot to send on; any
     * other would put private words on some other channel. */
    gint32 slot;
    if (!meshcore::channels::slot_of_chat(conn, id, &slot)) {
        meshcore::channels::refuse_send(conn, id, message);
        return -1;
    }
    try {
        meshcore::messaging::queue_send(conn, channel_message(conn, id, slot, message));
        return 0;
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY,
                           "Failed to send channel message for chat %d\n", id);
        return -1;
    }
}

extern "C" int meshcore_send_im(PurpleConnection *gc, const char *who, const char *message,
                                PurpleMessageFlags) noexcept {
    meshcore::Connection *conn = connection_of(gc);
    if (!conn || !who || !message)
        return -1;
    try {
        /* Copied first: the send may rename the conversation whose name
         * `who` points into. */
        OutgoingMessage direct = direct_message(conn, who, message);
        return meshcore::messaging::send_direct(conn, std::move(direct)) ? 0 : -1;
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to send direct message\n");
        return -1;
    }
}

/* Typed messages on their way out, one tool run per part.
 *
 * The radio carries 160 bytes a message (a channel message less its
 * sender's "NAME: "), cuts a longer channel text silently and refuses a
 * longer direct one; so a long text goes out as several parts.  A message's
 * parts must reach the mesh in order and next to each other, and a part
 * must not go out after one before it failed (the rest would read as the
 * whole message).  So the connection sends one typed message at a time:
 * each part is queued when the one before it was taken, and a message typed
 * meanwhile waits its turn.
 *
 * Writing the echo or a notice emits libpurple signals, and a handler may
 * send at once (a plugin answering what was sent): the finished message is
 * told first, taken off the queue next, and only then does the next one
 * start, so a send typed from inside the report joins the queue like any
 * other and the queue never runs two messages at once.
 *
 * Parts go ahead of background runs, except that a poll already waiting
 * gets its turn between two parts: the radio keeps only 16 received
 * messages, and a long paste would otherwise hold the port for as long as
 * the radio takes to fill up.  A text of more than a few parts asks the user
 * first, saying how many radio messages it takes. */
/* The dialog's answers; libpurple calls them. */
extern "C" {
static void meshcore_long_text_accepted(void *data, int action) noexcept;
static void meshcore_long_text_refused(void *data, int action) noexcept;
}

namespace {

using meshcore::GCharPtr;
using meshcore::MessagingState;
using meshcore::messaging::Confirmation;
using meshcore::messaging::OutgoingMessage;
using meshcore::messaging::PendingSend;

/* The radio's refusal limit for a direct text. */
constexpr size_t kDirectTextLimit = 160;
/* More parts than this take the radio long enough to ask first. */
constexpr size_t kPartsSentWithoutAsking = 5;

size_t text_limit(meshcore::Connection *conn, const OutgoingMessage &message) {
    return message.direct ? kDirectTextLimit : meshcore::messaging::channel_text_limit(conn);
}

/* Blanks alone (a no-break space from "&nbsp;" included) say nothing; the
 * radio would still broadcast them. */
bool is_blank_text(const std::string &text) {
    if (!g_utf8_validate(text.c_str(), text.size(), nullptr))
        return false;
    for (const char *p = text.c_str(); *p; p = g_utf8_next_char(p))
        if (!g_unichar_isspace(g_utf8_get_char(p)))
            return false;
    return true;
}

/* Every text is one argument: the tool reads further words as commands. */
std::vector<std::string> send_command(const OutgoingMessage &message, const std::string &part) {
    if (message.direct && message.remote_command)
        return {"cmd", message.destination, part};
    if (message.direct)
        return {"msg", message.destination, part};
    if (message.channel == 0)
        return {"public", part};
    return {"chan", std::to_string(message.channel), part};
}

void start_front(meshcore::Connection *conn);

/* Takes the front message off the queue and tells the user about it, then
 * starts the next.  `sending` stays set while the report runs, so that a
 * send a signal handler starts from inside it only joins the queue; and the
 * report works on its own copy, which a handler cannot take away, not even
 * by closing the account (then nothing more is started). */
void finish_front(meshcore::Connection *conn, const char *output,
                  const meshcore::tool::RunVerdict &verdict) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    std::shared_ptr<bool> alive = state.alive;
    PendingSend done = std::move(state.sends.front());
    state.sends.pop_front();
    state.sending = true;
    meshcore::messaging::report_send_result(conn, done.message, output, verdict, done.sent,
                                            done.parts.size());
    if (!*alive)
        return;
    state.sending = false;
    start_front(conn);
}

/* A poll that is already waiting goes before the next part. */
meshcore::tool::RunPriority next_part_priority(meshcore::Connection *conn, const PendingSend &send) {
    bool poll_waits = conn->messaging() && conn->messaging()->poll_pending;
    return send.sent > 0 && poll_waits ? meshcore::tool::RunPriority::Background
                                       : meshcore::tool::RunPriority::User;
}

bool queue_part(meshcore::Connection *conn, PendingSend &send);

/* Why a part could not be queued: the runner takes no work from a record
 * that is closing (it has a runner from login to close). */
meshcore::tool::RunVerdict part_not_queued() {
    meshcore::tool::RunVerdict verdict;
    verdict.reason = "the account was closed";
    return verdict;
}

/* The tool's answer to the send alone: a run that also waited for the ack
 * has the wait's answer after it, which goes into `ack_reply`. */
GCharPtr send_reply(const PendingSend &send, GCharPtr output, std::string *ack_reply) {
    if (!send.ack_chained || !output)
        return output;
    std::string reply = meshcore::messaging::send_reply_of_chain(output.get(), ack_reply);
    return GCharPtr(g_strdup(reply.c_str()));
}

/* The last part went out.  A direct message's ack is followed: in the
 * session the wait is queued before anything the report may start; a wait
 * that went with the send is judged after the echo, which comes first. */
void finish_sent(meshcore::Connection *conn, const char *reply, const std::string &ack_reply,
                 const meshcore::tool::RunVerdict &verdict) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    const PendingSend &front = state.sends.front();
    if (!front.message.direct || front.message.remote_command) {
        finish_front(conn, reply, verdict);
        return;
    }
    OutgoingMessage message = front.message;
    bool chained = front.ack_chained;
    if (!chained)
        meshcore::messaging::follow_delivery(conn, message, reply, nullptr);
    std::shared_ptr<bool> alive = state.alive;
    finish_front(conn, reply, verdict);
    if (chained && *alive)
        meshcore::messaging::follow_delivery(conn, message, reply, &ack_reply);
}

void on_part_done(meshcore::Connection *conn, GCharPtr output,
                  const meshcore::tool::RunVerdict &verdict);

} // namespace

extern "C" {
/* The part before has left the air: the next one may go. */
static gboolean meshcore_send_next_part(gpointer data) noexcept {
    auto *conn = static_cast<meshcore::Connection *>(data);
    try {
        MessagingState &state = meshcore::messaging::state_of(conn);
        state.part_pacing.fired();
        if (state.sends.empty()) {
            state.sending = false;
            return FALSE;
        }
        PendingSend &front = state.sends.front();
        if (!queue_part(conn, front))
            finish_front(conn, nullptr, part_not_queued());
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to send the next part\n");
    }
    return FALSE;
}
}

namespace {

void on_part_done(meshcore::Connection *conn, GCharPtr output,
                  const meshcore::tool::RunVerdict &verdict) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    if (state.sends.empty()) {
        state.sending = false;
        return;
    }
    PendingSend &front = state.sends.front();
    std::string ack_reply;
    GCharPtr reply = send_reply(front, std::move(output), &ack_reply);
    if (!reply || !meshcore::json::reply_is_success(reply.get())) {
        finish_front(conn, reply.get(), verdict);
        return;
    }
    if (!front.message.direct)
        meshcore::messaging::listen_for_repeats(conn, front, front.parts[front.sent]);
    ++front.sent;
    if (front.sent < front.parts.size()) {
        /* The radio took the part and puts it on air now; sending the next
         * at once would fill its transmit queue faster than it empties. */
        guint gap = meshcore::messaging::part_air_time_ms(conn,
                                                          front.parts[front.sent - 1].size());
        state.part_pacing.start_ms(gap, meshcore_send_next_part, conn);
        return;
    }
    finish_sent(conn, reply.get(), ack_reply, verdict);
}

/* The words of the run that carries the send's next part. */
std::vector<std::string> part_words(const PendingSend &send) {
    std::vector<std::string> words = send_command(send.message, send.parts[send.sent]);
    if (send.ack_chained)
        words.emplace_back("wait_ack");
    return words;
}


/* Only a direct message's last part waits for its ack: the parts before it
 * go out without waiting. */
bool queue_part(meshcore::Connection *conn, PendingSend &send) {
    bool last = send.sent + 1 == send.parts.size();
    send.part_queued_at = g_get_real_time() / G_USEC_PER_SEC;
    send.ack_chained = send.message.direct && !send.message.remote_command && last &&
                       meshcore::messaging::ack_wait_goes_with_send(
                           conn, send_command(send.message, send.parts[send.sent]));
    return meshcore::tool::queue_run(conn, part_words(send), next_part_priority(conn, send),
                                     on_part_done);
}

/* The queued part still waits behind other runs: it has not gone out. */
bool part_waits(meshcore::Connection *conn, const PendingSend &send) {
    if (send.sent >= send.parts.size())
        return false;
    return meshcore::tool::waits_in_queue(conn->runner(), part_words(send));
}

/* Queues the first part of the front message unless a message is on its
 * way; a message that cannot go out at all is reported and the next one
 * tried. */
void start_front(meshcore::Connection *conn) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    if (state.sending || state.sends.empty())
        return;
    PendingSend &front = state.sends.front();
    if (front.parts.empty())
        finish_front(conn, nullptr, meshcore::tool::RunVerdict{}); /* blanks alone */
    else if (queue_part(conn, front))
        state.sending = true;
    else
        finish_front(conn, nullptr, part_not_queued());
}

void enqueue(meshcore::Connection *conn, PendingSend send) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    state.sends.push_back(std::move(send));
    start_front(conn);
}

/* ---- asking before a long text takes the radio ---- */

/* The confirmation `wanted` of `conn` if it still waits for its answer
 * (`wanted` is only compared: it may be gone). */
std::unique_ptr<Confirmation> take_confirmation(meshcore::Connection *conn,
                                                const Confirmation *wanted) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    auto it = std::find_if(state.confirmations.begin(), state.confirmations.end(),
                           [&](const std::unique_ptr<Confirmation> &c) {
                               return c.get() == wanted;
                           });
    if (it == state.confirmations.end())
        return nullptr;
    std::unique_ptr<Confirmation> taken = std::move(*it);
    state.confirmations.erase(it);
    return taken;
}

void give_back(meshcore::Connection *conn, const PendingSend &send);

void ask_before_sending(meshcore::Connection *conn, PendingSend send) {
    auto confirmation = std::make_unique<Confirmation>();
    confirmation->conn = conn;
    confirmation->send = std::move(send);
    Confirmation *asked = confirmation.get();
    const OutgoingMessage &message = asked->send.message;
    MessagingState &state = meshcore::messaging::state_of(conn);
    state.confirmations.push_back(std::move(confirmation));

    unsigned parts = unsigned(asked->send.parts.size());
    GCharPtr primary(g_strdup_printf("Send this message as %u radio messages?", parts));
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Asking before sending a message of %u parts\n",
                      parts);
    /* bitlbee has no buttons: its `yes` answers the action labelled with
     * "OK" or "Accept", its `no` the one with "Cancel" or "Reject". */
    void *dialog = purple_request_action(
        asked, "Long message", primary.get(),
        "The radio carries 160 bytes a message and sends one at a time; "
        "while this message goes out, it is busy.",
        0, account, message.direct ? message.recipient.c_str() : nullptr,
        meshcore::messaging::conversation_of_send(conn, message), asked, 2, "_OK, send it",
        G_CALLBACK(meshcore_long_text_accepted), "_Cancel", G_CALLBACK(meshcore_long_text_refused));
    /* The question's window closed without an answer is a Cancel. */
    meshcore::requests::on_close(dialog, [conn, asked] {
        if (std::unique_ptr<Confirmation> unanswered = take_confirmation(conn, asked))
            give_back(conn, unanswered->send);
    });
}

/* The user said no: nothing went out, and nothing went wrong either.  The
 * text is given back where it was typed (libpurple lets a protocol write
 * into a conversation, not into its input field), as a plain line the user
 * can copy and send again, not as an error.  Not "not confirmed": that is
 * what a direct message's missing ack is called. */
void give_back(meshcore::Connection *conn, const PendingSend &send) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Long message of %u parts not sent: the user cancelled it\n",
                      unsigned(send.parts.size()));
    PurpleConversation *conv = meshcore::messaging::conversation_of_send(conn, send.message);
    if (!conv)
        return;
    GCharPtr notice(g_strdup_printf("Not sent, as you chose (it would take %u radio messages). "
                                    "Your text, to copy or shorten:<br>%s",
                                    unsigned(send.parts.size()), send.message.typed.c_str()));
    meshcore::messaging::write_notice(conv, notice.get(),
                                      PurpleMessageFlags(PURPLE_MESSAGE_SYSTEM));
}

} // namespace

extern "C" {

void meshcore_long_text_accepted(void *data, int) noexcept {
    try {
        std::unique_ptr<Confirmation> confirmation = take_confirmation(
            static_cast<Confirmation *>(data)->conn, static_cast<Confirmation *>(data));
        if (confirmation)
            enqueue(confirmation->conn, std::move(confirmation->send));
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not queue the long message\n");
    }
}

void meshcore_long_text_refused(void *data, int) noexcept {
    try {
        std::unique_ptr<Confirmation> confirmation = take_confirmation(
            static_cast<Confirmation *>(data)->conn, static_cast<Confirmation *>(data));
        if (confirmation)
            give_back(confirmation->conn, confirmation->send);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not drop the long message\n");
    }
}

} // extern "C"

namespace meshcore {
namespace messaging {

void queue_send(meshcore::Connection *conn, const OutgoingMessage &message) {
    /* The tool can send only text (it fails on anything else, saying
     * nothing the user could act on); what reaches peers must be readable. */
    if (!g_utf8_validate(message.text.data(), gssize(message.text.size()), nullptr)) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Not sending a text that is not UTF-8\n");
        OutgoingMessage shown = message; /* the notice quotes it: the UI takes UTF-8 */
        GCharPtr valid(g_utf8_make_valid(message.typed.c_str(), -1));
        shown.typed = valid.get();
        report_send_stopped(conn, shown, "the text holds bytes that are not UTF-8", 0, 1,
                            false);
        return;
    }
    PendingSend send;
    send.message = message;
    if (!is_blank_text(message.text))
        send.parts = meshcore::messaging::split_text(message.text.c_str(),
                                                     text_limit(conn, message));
    if (send.parts.size() > 1)
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Sending the message in %u parts\n",
                          unsigned(send.parts.size()));
    if (send.parts.size() > kPartsSentWithoutAsking)
        ask_before_sending(conn, std::move(send));
    else
        enqueue(conn, std::move(send));
}

/* LoRa's time on air (Semtech's formula): explicit header, CRC on, an
 * 8-symbol preamble, low data rate optimisation once a symbol lasts more
 * than 16 ms, as the radio sets it. */
guint air_time_ms(int sf, double bw_khz, int cr, size_t payload_bytes) {
    double symbol_ms = std::ldexp(1.0, sf) / bw_khz;
    int low_rate = symbol_ms > 16.0 ? 1 : 0;
    double preamble_symbols = 8 + 4.25;
    double bits = 8.0 * double(payload_bytes) - 4.0 * sf + 28 + 16;
    double blocks = std::ceil(bits / (4.0 * (sf - 2 * low_rate)));
    double payload_symbols = 8 + std::max(blocks * cr, 0.0);
    return guint(std::ceil((preamble_symbols + payload_symbols) * symbol_ms));
}

/* Header and path length (2), a path of up to 64 hops' hashes, the
 * addressing and MAC (4), timestamp and flags (5), the sender's name on a
 * channel (up to 32) and a cipher block's padding (16); at most a LoRa
 * packet's 255 bytes. */
size_t part_packet_bytes(size_t text_bytes) {
    return std::min<size_t>(text_bytes + 2 + 64 + 4 + 5 + 32 + 16, 255);
}

guint part_air_time_ms(meshcore::Connection *conn, size_t text_bytes) {
    const MessagingState &state = state_of(conn);
    bool known = state.radio_sf >= 6 && state.radio_sf <= 12 && state.radio_bw_khz > 0 &&
                 state.radio_cr >= 5 && state.radio_cr <= 8;
    /* The firmware's factory settings: SF11, 250 kHz, 4/5. */
    int sf = known ? state.radio_sf : 11;
    double bw = known ? state.radio_bw_khz : 250.0;
    int cr = known ? state.radio_cr : 5;
    return air_time_ms(sf, bw, cr, part_packet_bytes(text_bytes));
}

void abandon_sends(meshcore::Connection *conn) {
    MessagingState &state = state_of(conn);
    std::list<std::unique_ptr<Confirmation>> asked;
    asked.swap(state.confirmations);
    for (const std::unique_ptr<Confirmation> &confirmation : asked) {
        purple_request_close_with_handle(confirmation.get());
        report_send_stopped(conn, confirmation->send.message, "the account was closed", 0,
                            confirmation->send.parts.size(), false);
    }
    std::deque<PendingSend> waiting;
    waiting.swap(state.sends);
    /* The front's part was with the tool when the account closed: it may
     * be on air, and "not sent" would have the user send it twice.  One
     * still waiting behind a poll has not gone out. */
    bool in_flight = state.sending && !state.part_pacing.running();
    if (in_flight && !waiting.empty() && part_waits(conn, waiting.front()))
        in_flight = false;
    state.part_pacing.stop();
    state.sending = false;
    for (const PendingSend &send : waiting) {
        report_send_stopped(conn, send.message, "the account was closed", send.sent,
                            send.parts.size(), in_flight);
        in_flight = false;
    }
}

} // namespace messaging
} // namespace meshcore

/* What the user sees once the tool has answered a send.
 *
 * The tool exits 0 when a send fails and says so only in what it prints, so
 * a send counts as done only on the answer it gives for a message it took:
 * a JSON object without "error".  Anything else puts an error notice into
 * the conversation; the echo appears only for a message that went out.  The
 * conversation may have been closed while the send waited: then only the
 * debug log hears of it. */
namespace {

using meshcore::GCharPtr;
using meshcore::messaging::OutgoingMessage;

/* The name peers see: the radio's node name once login has read it. */
const char *own_name(meshcore::Connection *conn) {
    const char *shown = purple_connection_get_display_name(conn->gc());
    if (shown && *shown)
        return shown;
    return purple_account_get_username(purple_connection_get_account(conn->gc()));
}

using meshcore::messaging::conversation_of_send;

void echo_sent(meshcore::Connection *conn, const OutgoingMessage &message) {
    PurpleConversation *conv = conversation_of_send(conn, message);
    if (!conv) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Conversation closed; sent message not shown\n");
        return;
    }
    if (message.direct && !message.room_post)
        purple_conv_im_write(purple_conversation_get_im_data(conv), own_name(conn),
                             message.typed.c_str(), PURPLE_MESSAGE_SEND, time(nullptr));
    else
        /* Under the chat's nick: libpurple takes any other name for a peer's. */
        serv_got_chat_in(conn->gc(), message.chat_id,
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
 * of it the mesh has seen, since those parts cannot be taken back.  A part
 * that was with the tool when its run was cut short or the account closed
 * is named too: the radio takes a part within milliseconds of the tool
 * reading it, so it has most likely gone on air. */
GCharPtr failure_text(const char *reason, size_t sent, size_t parts, bool part_in_flight) {
    GCharPtr shown(meshcore::messaging::text_to_display(reason));
    if (parts <= 1)
        return shown;
    if (part_in_flight && sent < parts)
        return GCharPtr(g_strdup_printf("%s; %u of %u parts were sent, and part %u may have "
                                        "been too",
                                        shown.get(), unsigned(sent), unsigned(parts),
                                        unsigned(sent + 1)));
    return GCharPtr(g_strdup_printf("%s; %u of %u parts were sent", shown.get(), unsigned(sent),
                                    unsigned(parts)));
}

/* `what` heads the notice: "Message not sent", or "Message may have been
 * sent" for a run cut short, which may have put the text on air (saying
 * "not sent" would have the user send it twice). */
void notify_failed(meshcore::Connection *conn, const OutgoingMessage &message,
                   const char *what, const char *reason, size_t sent, size_t parts,
                   bool part_in_flight) {
    if (message.direct)
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to send direct message\n");
    else
        purple_debug_error(MESHCORE_DEBUG_CATEGORY,
                           "Failed to send channel message to meshcore channel %d\n",
                           message.channel);
    if (parts > 1)
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "%u of %u parts were sent%s\n",
                           unsigned(sent), unsigned(parts),
                           part_in_flight ? ", and the next was with the tool" : "");
    PurpleConversation *conv = conversation_of_send(conn, message);
    if (!conv)
        return;
    /* The typed form is libpurple's HTML already; the reason is not. */
    GCharPtr shown = failure_text(reason, sent, parts, part_in_flight);
    GCharPtr notice(
        g_strdup_printf("%s (%s): %s", what, shown.get(), message.typed.c_str()));
    meshcore::messaging::write_notice(conv, notice.get(), PURPLE_MESSAGE_ERROR);
}

} // namespace

namespace meshcore {
namespace messaging {

PurpleConversation *conversation_of_send(meshcore::Connection *conn,
                                         const OutgoingMessage &message) {
    if (!message.direct || message.room_post)
        return purple_find_chat(conn->gc(), message.chat_id);
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, message.recipient.c_str(),
                                                 purple_connection_get_account(conn->gc()));
}

void report_send_result(meshcore::Connection *conn, const OutgoingMessage &message,
                        const char *output, const meshcore::tool::RunVerdict &verdict,
                        size_t sent, size_t parts) {
    if (!output || !meshcore::json::reply_is_success(output)) {
        GCharPtr reason = failure_reason(output, parts, verdict);
        bool in_flight = parts > 0 && verdict.outcome_unknown;
        const char *what = in_flight ? "Message may have been sent" : "Message not sent";
        notify_failed(conn, message, what, reason.get(), sent, parts, in_flight);
        /* The radio refused it: its channel or contact may be gone. */
        if (parts > 0 && (output || verdict.failure == meshcore::tool::RunFailure::Refused))
            meshcore::channels::lists_may_have_changed(conn, "the radio refused a send");
        return;
    }
    if (message.direct)
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Direct message sent successfully\n");
    else
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Channel message sent successfully to meshcore channel %d\n",
                          message.channel);
    echo_sent(conn, message);
}

void report_send_stopped(meshcore::Connection *conn, const OutgoingMessage &message,
                         const char *reason, size_t sent, size_t parts, bool in_flight) {
    notify_failed(conn, message, in_flight ? "Message may have been sent" : "Message not sent",
                  reason, sent, parts, in_flight);
}

} // namespace messaging
} // namespace meshcore
