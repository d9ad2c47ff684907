/* Polling the radio for received messages.
 *
 * `sync_msgs` hands over every message the radio holds in one go (it keeps
 * only 16 unread ones and drops the oldest when a 17th arrives), so one poll
 * empties it.  With a live session the radio's messages arrive by
 * themselves the moment they reach it, and a poll only collects, now and
 * then, what the session's own fetching left behind.  Polls are background
 * runs: what the user does goes ahead of them in the tool queue. */
#include "contacts.h"

#include <debug.h>

namespace {

using meshcore::GCharPtr;

/* With a live session the radio's messages come by themselves; a poll only
 * collects what the session's fetching missed, this often. */
constexpr gint64 kSessionPollInterval = 30 * G_USEC_PER_SEC;

using meshcore::MessagingState;

void on_poll_done(meshcore::Connection *record, GCharPtr output) {
    MessagingState &state = meshcore::messaging::state_of(record);
    state.poll_pending = false;
    if (output)
        meshcore::messaging::handle_received_all(record, output.get());
    else
        state.session_polled_at = 0;
}

bool session_polled_lately(meshcore::Connection *record, MessagingState &state) {
    if (!meshcore::tool::session_in_use(record->runner()))
        return false;
    gint64 now = g_get_monotonic_time();
    if (state.session_polled_at && now - state.session_polled_at < kSessionPollInterval)
        return true;
    state.session_polled_at = now;
    return false;
}

void queue_poll(meshcore::Connection *record, MessagingState &state) {
    static const char *const command[] = {"sync_msgs", nullptr};
    state.poll_pending = true;
    if (!meshcore::tool::queue_run(record, command, meshcore::tool::RunPriority::Background, on_poll_done))
        state.poll_pending = false;
}

void poll(meshcore::Connection *record) {
    MessagingState &state = meshcore::messaging::state_of(record);
    /* A poll already queued or running will see what this one would. */
    if (state.poll_pending)
        return;
    /* A reply the tool cut short at a channel datagram left messages
     * queued behind it: the next tick asks for them at once. */
    if (state.poll_cut_short) {
        state.poll_cut_short = false;
        state.session_polled_at = g_get_monotonic_time();
    } else if (session_polled_lately(record, state)) {
        return;
    }
    /* The contact list names direct messages' senders; read it before the
     * first message can need it. */
    if (!state.contacts_asked)
        meshcore::messaging::read_contacts(record);
    queue_poll(record, state);
}

} // namespace

extern "C" gboolean meshcore_check_messages(gpointer data) noexcept {
    auto *record = static_cast<meshcore::Connection *>(data);
    if (!record || !record->connected())
        return FALSE;
    try {
        poll(record);
    } catch (...) {
        if (MessagingState *state = record->messaging())
            state->poll_pending = false;
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not queue a message poll\n");
    }
    return TRUE;
}
