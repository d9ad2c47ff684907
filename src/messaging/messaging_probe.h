/* Feeding messaging from outside the plugin's own flow: the fuzzers hand
 * it replies one at a time.  Nothing in the plugin needs these. */
#ifndef MESHCORE_MESSAGING_PROBE_H
#define MESHCORE_MESSAGING_PROBE_H

#include "messaging/messaging.h"

namespace meshcore {
namespace messaging {

/* One `recv` reply (`text`, borrowed, anything at all) read and delivered as
 * the poll pass does it.  TRUE when the reply carried a message, so the
 * radio may hold more. */
gboolean handle_received(meshcore::Connection *conn, const char *text);

/* Listens for repeats of a message sent on `channel` (its hash and name as
 * the channel list gave them) as `on_air` ("NODE: text"), stamped within
 * [`stamped_from`, `stamped_to`], as if the live session had just carried
 * it: the packet log's reader then reads every channel packet fed to it. */
void listen_for_repeats_of(meshcore::Connection *conn, gint32 channel, const std::string &hash,
                           const std::string &name, const std::string &on_air,
                           gint64 stamped_from, gint64 stamped_to);

} // namespace messaging
} // namespace meshcore

#endif
