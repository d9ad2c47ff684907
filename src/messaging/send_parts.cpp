/* Typed messages on their way out, one tool run per part.
 *
 * The radio carries 160 bytes a message (a channel message less its
 * sender's "NAME: "), cuts a longer channel text silently and refuses a
 * longer direct one; so a long text goes out as several parts.  A message's
 * parts must reach the mesh in order and next to each other, and a part
 * must not go out after one before it failed (the rest would read as the
 * whole message).  So the connection sends one typed message at a time:
 * each part is queued when the one before it was taken, as a user run, which
 * goes ahead of any waiting poll; a message typed meanwhile waits its turn. */
#include "contacts.h"

#include <debug.h>

namespace {

using meshcore::GCharPtr;
using meshcore::MessagingState;
using meshcore::messaging::OutgoingMessage;
using meshcore::messaging::PendingSend;

/* The radio's refusal limit for a direct text. */
constexpr size_t kDirectTextLimit = 160;

size_t text_limit(MeshcoreProtocolData *record, const OutgoingMessage &message) {
    return message.direct ? kDirectTextLimit : meshcore_channel_text_limit(record);
}

/* Every text is one argument: the tool reads further words as commands. */
std::vector<std::string> send_command(const OutgoingMessage &message, const std::string &part) {
    if (message.direct)
        return {"msg", message.destination, part};
    if (message.channel == 0)
        return {"public", part};
    return {"chan", std::to_string(message.channel), part};
}

void start_front(MeshcoreProtocolData *record);

void finish_front(MeshcoreProtocolData *record, const char *output) {
    MessagingState &state = meshcore::messaging::state_of(record);
    PendingSend done = std::move(state.sends.front());
    state.sends.pop_front();
    meshcore::messaging::report_send_result(record, done.message, output, done.sent,
                                            done.parts.size());
    start_front(record);
}

void on_part_done(MeshcoreProtocolData *record, GCharPtr output) {
    MessagingState &state = meshcore::messaging::state_of(record);
    PendingSend &front = state.sends.front();
    if (!output || !meshcore_reply_is_success(output.get())) {
        finish_front(record, output.get());
        return;
    }
    ++front.sent;
    if (front.sent < front.parts.size()) {
        start_front(record);
        return;
    }
    finish_front(record, output.get());
}

bool queue_part(MeshcoreProtocolData *record, const PendingSend &send) {
    std::vector<std::string> words = send_command(send.message, send.parts[send.sent]);
    std::vector<const char *> command;
    for (const std::string &word : words)
        command.push_back(word.c_str());
    command.push_back(nullptr);
    return execute_meshcore_cli(record, command.data(), meshcore::RunPriority::User,
                                on_part_done);
}

/* Queues the next part of the front message; a message that cannot go out
 * at all is reported and the next one tried. */
void start_front(MeshcoreProtocolData *record) {
    MessagingState &state = meshcore::messaging::state_of(record);
    while (!state.sends.empty()) {
        PendingSend &front = state.sends.front();
        if (!front.parts.empty() && queue_part(record, front))
            return;
        PendingSend failed = std::move(front);
        state.sends.pop_front();
        meshcore::messaging::report_send_result(record, failed.message, nullptr, failed.sent,
                                                failed.parts.size());
    }
}

} // namespace

namespace meshcore {
namespace messaging {

void queue_send(MeshcoreProtocolData *record, const OutgoingMessage &message) {
    PendingSend send;
    send.message = message;
    send.parts = meshcore_split_text(message.text.c_str(), text_limit(record, message));
    if (send.parts.size() > 1)
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Sending the message in %u parts\n",
                          unsigned(send.parts.size()));
    MessagingState &state = state_of(record);
    state.sends.push_back(std::move(send));
    if (state.sends.size() == 1)
        start_front(record);
}

} // namespace messaging
} // namespace meshcore
