/* What only the long runs and the fault matrix need on top of the test host
 * (which drives polls and passes, tests/host/connection_work.h): how long a
 * run is, and what the process holds (heap, descriptors, main-loop sources). */
#ifndef MESHCORE_RELIABILITY_SUPPORT_H
#define MESHCORE_RELIABILITY_SUPPORT_H

#include "connection_work.h"
#include "host_test.h"

#include <string>

namespace reliability {

/* `full` when MESHCORE_LONG_RUNS=1 (scripts/long-runs.sh), else `short_count`:
 * CTest runs the suite twice on two cores, so its long runs stay short. */
int run_length(int short_count, int full);

/* Bytes the allocator has handed out and not had back, and whether that
 * count is exact: AddressSanitizer's allocator counts every byte, while
 * glibc's figure moves by whatever its per-thread caches hold, which is
 * kilobytes of noise that a short run cannot tell from a leak. */
long heap_in_use();
bool heap_count_is_exact();
/* Pipes this process holds open (a run's output pipe is one). */
int open_pipes();

/* Main-loop sources: the id the next one will get, and how many of those
 * made since `first_id` still exist. */
guint next_source_id();
int live_sources_since(guint first_id);

/* Forgets what libpurple's conversations remember of past messages: their
 * history is libpurple's own design, not memory this plugin holds. */
void clear_conversation_histories();

} // namespace reliability

#endif
