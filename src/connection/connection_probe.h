/* Looking into a connection from outside the plugin's own flow: the test
 * host, the benchmarks and the fuzz host steer the timing of background
 * work, which users cannot.  Nothing in the plugin needs these. */
#ifndef MESHCORE_CONNECTION_PROBE_H
#define MESHCORE_CONNECTION_PROBE_H

#include "meshcore.h"
#include "channels/channels.h"
#include "messaging/contacts.h"

namespace meshcore {
namespace connection {

struct Probe {
    /* The fuzz host's runs find no tool by design; a few in a row would end
     * the connection as a lost radio does, which no input is about. */
    static void forget_missing_radio_runs(meshcore::Connection *conn) {
        conn->radio_missing_runs_ = 0;
    }
};

/* As if the last read of the contact list were `usec` older. */
inline void age_contact_read(meshcore::Connection *conn, gint64 usec) {
    meshcore::messaging::state_of(conn).contacts_asked_at -= usec;
}

/* As if the last read of the channel list were `usec` older. */
inline void age_channel_read(meshcore::Connection *conn, gint64 usec) {
    conn->channels().list_asked_at -= usec;
}

/* The next poll goes out although a live session polled lately. */
inline void poll_at_next_tick(meshcore::Connection *conn) {
    meshcore::messaging::state_of(conn).session_polled_at = 0;
}

} // namespace connection
} // namespace meshcore

#endif
