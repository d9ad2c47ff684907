/* The benchmark's measurements; each prints its own figures. */
#ifndef MESHCORE_BENCH_MEASUREMENTS_H
#define MESHCORE_BENCH_MEASUREMENTS_H

#include "radio.h"

namespace bench {

/* Runs of the same tool command through the plugin's runner and as a bare
 * fork/exec/wait, interleaved so that drift hits both alike. */
void measure_runner_overhead(const testhost::Radio &radio, int pairs);

/* The longest main-loop stall while polls run against a slow tool. */
void measure_main_loop_stall(const testhost::Radio &radio, int polls, int checkpoint,
                             int tool_ms);

/* From messages waiting on the radio to the last one in its conversation. */
void measure_message_burst(const testhost::Radio &radio, int messages);

/* The longest main-loop stall while bursts of 16, 100 and 500 received
 * messages are shown. */
void measure_burst_slices(const testhost::Radio &radio);

/* Sign-on with 40 channels: the longest main-loop stall until all are open,
 * the host's memory, the waiting messages of the last channel shown. */
void measure_sign_on_channels();

/* CPU time the host spends on one poll that finds nothing. */
void measure_idle_poll_cpu(const testhost::Radio &radio, int polls);

struct TransportPlan {
    int latency_samples = 20;
    int typed_samples = 10;
    int idle_seconds = 60;
};

/* The radio-to-screen, burst, typed-text, idle CPU and process figures for
 * one run per command and for a live session, side by side. */
void measure_transports(const TransportPlan &plan);

/* The plugin's session and its runs against the real tool's own session on
 * the same fake radio: first messages after sign-on, a pushed message to
 * screen, CPU per message and idle; and a read of 350 contacts. */
void measure_tool_limit(const TransportPlan &plan);

/* One message a second for `minutes` through the live session: latency per
 * 5-minute window, nothing lost (`--long MINUTES`, not part of the full run). */
void measure_long_run(int minutes);

} // namespace bench

#endif
