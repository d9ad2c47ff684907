/* Polling the radio for received messages.
 *
 * One `recv` run hands over at most one message.  The radio keeps only 16
 * unread ones and drops the oldest when a 17th arrives, so one poll per timer
 * tick would lose messages on a busy channel: a poll that found a message is
 * followed at once by another, up to a bound, and only then does the timer
 * take over again.  Polls are background runs: what the user does goes
 * ahead of them in the tool queue. */
#include "contacts.h"

#include <debug.h>

namespace {

using meshcore::GCharPtr;

/* Polls back to back at most; enough to empty a full radio in one go
 * without letting a flood keep the port busy for ever. */
constexpr guint kMaxPollsInARow = 16;

void queue_poll(MeshcoreProtocolData *record);

void on_poll_done(MeshcoreProtocolData *record, GCharPtr output) {
    record->poll_pending = FALSE;
    bool had_message = output && meshcore_handle_received(record, output.get());
    if (had_message && record->poll_burst + 1 < kMaxPollsInARow) {
        ++record->poll_burst;
        queue_poll(record);
    } else {
        record->poll_burst = 0;
    }
}

void queue_poll(MeshcoreProtocolData *record) {
    static const char *const command[] = {"recv", nullptr};
    record->poll_pending = TRUE;
    if (!execute_meshcore_cli(record, command, meshcore::RunPriority::Background, on_poll_done))
        record->poll_pending = FALSE;
}

} // namespace

extern "C" gboolean meshcore_check_messages(gpointer data) noexcept {
    auto *record = static_cast<MeshcoreProtocolData *>(data);
    if (!record || !record->connected)
        return FALSE;
    /* A poll already queued or running will see what this one would. */
    if (record->poll_pending)
        return TRUE;
    try {
        /* The contact list names direct messages' senders; read it before
         * the first message can need it. */
        if (!meshcore::messaging::state_of(record).contacts_asked)
            meshcore::messaging::read_contacts(record);
        queue_poll(record);
    } catch (...) {
        record->poll_pending = FALSE;
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not queue a message poll\n");
    }
    return TRUE;
}
