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
#include "contacts.h"

#include <debug.h>
#include <request.h>

#include <algorithm>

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

size_t text_limit(meshcore::Connection *record, const OutgoingMessage &message) {
    return message.direct ? kDirectTextLimit : meshcore::messaging::channel_text_limit(record);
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
    if (message.direct)
        return {"msg", message.destination, part};
    if (message.channel == 0)
        return {"public", part};
    return {"chan", std::to_string(message.channel), part};
}

void start_front(meshcore::Connection *record);

/* Takes the front message off the queue and tells the user about it, then
 * starts the next.  `sending` stays set while the report runs, so that a
 * send a signal handler starts from inside it only joins the queue; and the
 * report works on its own copy, which a handler cannot take away, not even
 * by closing the account (then nothing more is started). */
void finish_front(meshcore::Connection *record, const char *output) {
    MessagingState &state = meshcore::messaging::state_of(record);
    std::shared_ptr<bool> alive = state.alive;
    PendingSend done = std::move(state.sends.front());
    state.sends.pop_front();
    state.sending = true;
    meshcore::messaging::report_send_result(record, done.message, output, done.sent,
                                            done.parts.size());
    if (!*alive)
        return;
    state.sending = false;
    start_front(record);
}

/* A poll that is already waiting goes before the next part. */
meshcore::tool::RunPriority next_part_priority(meshcore::Connection *record, const PendingSend &send) {
    bool poll_waits = record->messaging() && record->messaging()->poll_pending;
    return send.sent > 0 && poll_waits ? meshcore::tool::RunPriority::Background
                                       : meshcore::tool::RunPriority::User;
}

bool queue_part(meshcore::Connection *record, PendingSend &send);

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
void finish_sent(meshcore::Connection *record, const char *reply, const std::string &ack_reply) {
    MessagingState &state = meshcore::messaging::state_of(record);
    const PendingSend &front = state.sends.front();
    if (!front.message.direct) {
        finish_front(record, reply);
        return;
    }
    OutgoingMessage message = front.message;
    bool chained = front.ack_chained;
    if (!chained)
        meshcore::messaging::follow_delivery(record, message, reply, nullptr);
    std::shared_ptr<bool> alive = state.alive;
    finish_front(record, reply);
    if (chained && *alive)
        meshcore::messaging::follow_delivery(record, message, reply, &ack_reply);
}

void on_part_done(meshcore::Connection *record, GCharPtr output) {
    MessagingState &state = meshcore::messaging::state_of(record);
    if (state.sends.empty()) {
        state.sending = false;
        return;
    }
    PendingSend &front = state.sends.front();
    std::string ack_reply;
    GCharPtr reply = send_reply(front, std::move(output), &ack_reply);
    if (!reply || !meshcore::json::reply_is_success(reply.get())) {
        finish_front(record, reply.get());
        return;
    }
    ++front.sent;
    if (front.sent < front.parts.size() && queue_part(record, front))
        return;
    if (front.sent < front.parts.size())
        finish_front(record, nullptr);
    else
        finish_sent(record, reply.get(), ack_reply);
}

/* The words of the run that carries the send's next part. */
std::vector<std::string> part_words(const PendingSend &send) {
    std::vector<std::string> words = send_command(send.message, send.parts[send.sent]);
    if (send.ack_chained)
        words.emplace_back("wait_ack");
    return words;
}

/* `words` as the runner takes a command: NULL-terminated, borrowed. */
std::vector<const char *> command_of(const std::vector<std::string> &words) {
    std::vector<const char *> command;
    for (const std::string &word : words)
        command.push_back(word.c_str());
    command.push_back(nullptr);
    return command;
}

/* Only a direct message's last part waits for its ack: the parts before it
 * go out without waiting. */
bool queue_part(meshcore::Connection *record, PendingSend &send) {
    bool last = send.sent + 1 == send.parts.size();
    send.ack_chained = send.message.direct && last &&
                       meshcore::messaging::ack_wait_goes_with_send(
                           record, send_command(send.message, send.parts[send.sent]));
    std::vector<std::string> words = part_words(send);
    return meshcore::tool::queue_run(record, command_of(words).data(),
                                     next_part_priority(record, send), on_part_done);
}

/* The queued part still waits behind other runs: it has not gone out. */
bool part_waits(meshcore::Connection *record, const PendingSend &send) {
    if (send.sent >= send.parts.size())
        return false;
    return meshcore::tool::waits_in_queue(record->runner(), part_words(send));
}

/* Queues the first part of the front message unless a message is on its
 * way; a message that cannot go out at all is reported and the next one
 * tried. */
void start_front(meshcore::Connection *record) {
    MessagingState &state = meshcore::messaging::state_of(record);
    if (state.sending || state.sends.empty())
        return;
    PendingSend &front = state.sends.front();
    if (!front.parts.empty() && queue_part(record, front))
        state.sending = true;
    else
        finish_front(record, nullptr);
}

void enqueue(meshcore::Connection *record, PendingSend send) {
    MessagingState &state = meshcore::messaging::state_of(record);
    state.sends.push_back(std::move(send));
    start_front(record);
}

/* ---- asking before a long text takes the radio ---- */

std::unique_ptr<Confirmation> take_confirmation(Confirmation *wanted) {
    MessagingState &state = meshcore::messaging::state_of(wanted->record);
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

void ask_before_sending(meshcore::Connection *record, PendingSend send) {
    auto confirmation = std::make_unique<Confirmation>();
    confirmation->record = record;
    confirmation->send = std::move(send);
    Confirmation *asked = confirmation.get();
    const OutgoingMessage &message = asked->send.message;
    MessagingState &state = meshcore::messaging::state_of(record);
    state.confirmations.push_back(std::move(confirmation));

    unsigned parts = unsigned(asked->send.parts.size());
    GCharPtr primary(g_strdup_printf("Send this message as %u radio messages?", parts));
    PurpleAccount *account = purple_connection_get_account(record->gc());
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Asking before sending a message of %u parts\n",
                      parts);
    purple_request_action(asked, "Long message", primary.get(),
                          "The radio carries 160 bytes a message and sends one at a time; "
                          "while this message goes out, it is busy.",
                          0, account, message.direct ? message.recipient.c_str() : nullptr,
                          meshcore::messaging::conversation_of_send(record, message), asked, 2,
                          "_Send", G_CALLBACK(meshcore_long_text_accepted), "_Cancel",
                          G_CALLBACK(meshcore_long_text_refused));
}

} // namespace

extern "C" {

void meshcore_long_text_accepted(void *data, int) noexcept {
    try {
        std::unique_ptr<Confirmation> confirmation =
            take_confirmation(static_cast<Confirmation *>(data));
        if (confirmation)
            enqueue(confirmation->record, std::move(confirmation->send));
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not queue the long message\n");
    }
}

void meshcore_long_text_refused(void *data, int) noexcept {
    try {
        std::unique_ptr<Confirmation> confirmation =
            take_confirmation(static_cast<Confirmation *>(data));
        /* Not "not confirmed": that is what a direct message's missing ack
         * is called. */
        if (confirmation)
            meshcore::messaging::report_send_stopped(confirmation->record,
                                                     confirmation->send.message, "cancelled", 0,
                                                     confirmation->send.parts.size(), false);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not drop the long message\n");
    }
}

} // extern "C"

namespace meshcore {
namespace messaging {

void queue_send(meshcore::Connection *record, const OutgoingMessage &message) {
    /* The tool can send only text (it fails on anything else, saying
     * nothing the user could act on); what reaches peers must be readable. */
    if (!g_utf8_validate(message.text.data(), gssize(message.text.size()), nullptr)) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Not sending a text that is not UTF-8\n");
        OutgoingMessage shown = message; /* the notice quotes it: the UI takes UTF-8 */
        GCharPtr valid(g_utf8_make_valid(message.typed.c_str(), -1));
        shown.typed = valid.get();
        report_send_stopped(record, shown, "the text holds bytes that are not UTF-8", 0, 1,
                            false);
        return;
    }
    PendingSend send;
    send.message = message;
    if (!is_blank_text(message.text))
        send.parts = meshcore::messaging::split_text(message.text.c_str(),
                                                     text_limit(record, message));
    if (send.parts.size() > 1)
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Sending the message in %u parts\n",
                          unsigned(send.parts.size()));
    if (send.parts.size() > kPartsSentWithoutAsking)
        ask_before_sending(record, std::move(send));
    else
        enqueue(record, std::move(send));
}

void abandon_sends(meshcore::Connection *record) {
    MessagingState &state = state_of(record);
    std::list<std::unique_ptr<Confirmation>> asked;
    asked.swap(state.confirmations);
    for (const std::unique_ptr<Confirmation> &confirmation : asked) {
        purple_request_close_with_handle(confirmation.get());
        report_send_stopped(record, confirmation->send.message, "the account was closed", 0,
                            confirmation->send.parts.size(), false);
    }
    std::deque<PendingSend> waiting;
    waiting.swap(state.sends);
    /* The front's part was with the tool when the account closed: it may
     * be on air, and "not sent" would have the user send it twice.  One
     * still waiting behind a poll has not gone out. */
    bool in_flight = state.sending;
    if (in_flight && !waiting.empty() && part_waits(record, waiting.front()))
        in_flight = false;
    state.sending = false;
    for (const PendingSend &send : waiting) {
        report_send_stopped(record, send.message, "the account was closed", send.sent,
                            send.parts.size(), in_flight);
        in_flight = false;
    }
}

} // namespace messaging
} // namespace meshcore
