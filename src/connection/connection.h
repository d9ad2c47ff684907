/* The connection: login, the radio's presence, close.
 *
 * How a login flows: libpurple calls meshcore_login; a record
 * (meshcore::Connection, include/meshcore.h) is made for the connection and
 * set as its protocol data from here to close, and an
 * account whose port another account of ours already uses is refused.  One
 * run reads the radio (`infos get_channels contacts`): its node name becomes
 * the display name, the channel list goes to channels, the contact list to
 * messaging, and the connection is online with its poll and discovery timers
 * running.  A run that finds no radio ends the login with an error the host
 * acts on (wrong port, busy, denied, no answer).
 *
 * Once online, the runner tells the connection of every verdict: a few runs
 * in a row that find no radio end the connection, as a pulled cable should,
 * and a port gone from under the session (the runner looks) ends it at once.
 * meshcore_close clears the protocol data and deletes the record; its
 * destructor is the close (connection.cpp): timers first, then the runner
 * (no run calls back after), then what messaging still holds is shown or
 * reported, then the channel side's state.  login.cpp holds the login and
 * its errors.
 */
#ifndef MESHCORE_CONNECTION_H
#define MESHCORE_CONNECTION_H

#include "meshcore.h"
#include "tool/tool.h"

namespace meshcore {
namespace connection {

/* Told of every run of a connected account. */
void note_run(meshcore::Connection *conn, const tool::RunVerdict &verdict);

} // namespace connection
} // namespace meshcore

#endif
