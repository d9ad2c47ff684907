/* A connection's own work (polls, discovery passes, tool runs), driven by
 * whoever uses the host instead of by the connection's timers, and an
 * account brought online for it.  The tests, the benchmark and the fuzzers
 * all start from such an account. */
#ifndef MESHCORE_TEST_CONNECTION_WORK_H
#define MESHCORE_TEST_CONNECTION_WORK_H

#include "purple_host.h"

#include <string>

namespace testhost {

/* Nothing of the connection's waits or runs: no tool run queued or running
 * (so no poll or discovery pass pending either), no received message
 * waiting for its slice. */
bool runs_done(meshcore::Connection *record);
/* No received message waits for its slice of the main loop. */
bool messages_shown(meshcore::Connection *record);
/* No listed channel waits for its slice of the main loop to open. */
bool channels_opened(meshcore::Connection *record);

/* One poll or discovery pass, run to its end (with the runs it chains).
 * A live session polls only now and then: the poll is one of those. */
bool poll_once(meshcore::Connection *record, int timeout_ms = 20000);
bool discover_once(meshcore::Connection *record, int timeout_ms = 20000);

/* Stops the connection's poll and discovery timers, so that only the caller
 * starts polls and passes. */
void stop_timers(meshcore::Connection *record);

/* An account on `device`, online and done with login's runs, with its timers
 * stopped; NULL (and a line on standard error) when login did not finish. */
PurpleAccount *log_in_quietly(const std::string &device, const std::string &user,
                              Transport transport, int timeout_ms = 20000);

} // namespace testhost

#endif
