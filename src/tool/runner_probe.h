/* Looking into a connection's runner from outside the plugin's own flow:
 * the test host, the benchmarks and the fuzz host wait for runs to drain
 * and shorten the run bound.  Nothing in the plugin needs these. */
#ifndef MESHCORE_RUNNER_PROBE_H
#define MESHCORE_RUNNER_PROBE_H

#include "tool/tool.h"

namespace meshcore {
namespace tool {

/* Runs queued or running. */
guint pending_runs(const ToolRunner *runner);
/* The bound on one run, 30 s unless changed.  In a live session it bounds
 * the first prompt and each reply. */
void set_run_timeout_ms(ToolRunner *runner, guint ms);

} // namespace tool
} // namespace meshcore

#endif
