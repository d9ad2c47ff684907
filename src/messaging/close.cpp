/* What messaging still holds when the account closes.
 *
 * A direct message that waited for the contact list is shown as it is, and
 * every text not sent in full is reported where the user finds it after
 * reconnecting.  That happens when libpurple signals that the account is
 * signing off: its chats are left right after, and libpurple writes nothing
 * more into a chat it has left while the connection lasts.  Close settles
 * whatever came after (nothing, unless a signal handler sent meanwhile),
 * once the runner is gone. */
#include "messaging/contacts.h"

#include <debug.h>

namespace {

void settle(meshcore::Connection *conn) {
    meshcore::messaging::show_unshown_messages(conn);
    meshcore::messaging::flush_held_messages(conn);
    meshcore::messaging::refuse_unresolved_sends(conn);
    meshcore::messaging::abandon_sends(conn);
    meshcore::messaging::end_ack_waits(conn);
    meshcore::messaging::end_echo_watches(conn);
    meshcore::messaging::close_login_dialogs(conn);
}

} // namespace

extern "C" {
static void meshcore_messaging_signing_off(PurpleConnection *gc, gpointer data) noexcept {
    auto *conn = static_cast<meshcore::Connection *>(data);
    if (gc != conn->gc() || !conn->messaging())
        return;
    try {
        settle(conn);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not settle messages at sign-off\n");
    }
}
}

namespace meshcore {
namespace messaging {

void settle_at_sign_off(meshcore::Connection *conn) {
    purple_signal_connect(purple_connections_get_handle(), "signing-off", conn->messaging(),
                          PURPLE_CALLBACK(meshcore_messaging_signing_off), conn);
}

void free_state(meshcore::Connection *conn) {
    if (!conn || !conn->messaging())
        return;
    settle(conn);
    /* Every signal messaging connected has its state as the handle. */
    purple_signals_disconnect_by_handle(conn->messaging());
    keep_closed_channels_in_process(conn);
    conn->set_messaging(nullptr);
}

} // namespace messaging
} // namespace meshcore
