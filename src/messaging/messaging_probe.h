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

} // namespace messaging
} // namespace meshcore

#endif
