/* meshcore_bench: the plugin's performance figures in one run, against the
 * stand-in tool inside a real libpurple core.  It prints figures and judges
 * nothing; `--quick` shortens every measurement for a smoke run. */
#include "bench_support.h"
#include "measurements.h"

#include <version.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The defaults are the sizes of a full run, and quick_plan() overrides most of them. The transport
// figures take theirs from the defaults in TransportPlan.
struct Plan {
    int overhead_pairs = 200;
    int stall_polls = 100;
    int stall_checkpoint = 50;
    int stall_tool_ms = 500;
    int burst_messages = 16;
    int idle_polls = 500;
    bench::TransportPlan transports;
};

// Starts from the full plan and shrinks it. The burst keeps its 16 messages, since a smaller one
// would no longer fill the radio's queue.
Plan quick_plan() {
    Plan plan;
    plan.overhead_pairs = 20;
    plan.stall_polls = 10;
    // Must not exceed stall_polls: the checkpoint figure is taken once this many polls have
    // finished, and it is left out if the loop ends first.
    plan.stall_checkpoint = 5;
    plan.stall_tool_ms = 100;
    plan.idle_polls = 50;
    // Filled by position: 5 latency samples, 3 typed samples, 10 idle seconds. Reordering the
    // fields of TransportPlan would change what these numbers mean without an error.
    plan.transports = {5, 3, 10};
    return plan;
}

void print_setting() {
    struct utsname machine = {};
    uname(&machine);
    printf("meshcore_bench: %s %s, %ld CPUs, libpurple %d.%d.%d, GLib %u.%u.%u\n",
           machine.sysname, machine.machine, sysconf(_SC_NPROCESSORS_ONLN), purple_major_version,
           purple_minor_version, purple_micro_version, glib_major_version, glib_minor_version,
           glib_micro_version);
    printf("tool: the stand-in meshcore-cli in %s\n", testhost::sim_bin_dir().c_str());
}

} // namespace

int main(int argc, char **argv) {
    Plan plan;
    bool transports_only = false;
    bool slices_only = false;
    int long_minutes = 0;
    bool limit_only = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            // Replaces the whole plan, so it combines with any of the selecting options in either
            // order.
            plan = quick_plan();
        } else if (strcmp(argv[i], "--transports") == 0) {
            transports_only = true;
        } else if (strcmp(argv[i], "--slices") == 0) {
            slices_only = true;
        } else if (strcmp(argv[i], "--limit") == 0) {
            limit_only = true;
        } else if (strcmp(argv[i], "--long") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            // Steps over the number so that the loop does not take it for an option. A missing,
            // zero or negative number fails the test above and ends in the usage text.
            long_minutes = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--quick] [--transports] [--limit] [--slices] [--long MINUTES]\n",
                    argv[0]);
            return 2;
        }
    }
    testhost::start();
    print_setting();
    // The order of these checks settles which option wins when several are given: long, limit,
    // slices, then transports. Each branch returns, so `--transports --limit` runs the limit
    // alone.
    if (long_minutes) {
        bench::measure_long_run(long_minutes);
        printf("\n");
        return 0;
    }
    if (limit_only) {
        bench::measure_tool_limit(plan.transports);
        printf("\n");
        return 0;
    }
    if (slices_only) {
        testhost::Radio crowded_radio;
        bench::measure_burst_slices(crowded_radio);
        bench::measure_sign_on_channels();
        printf("\n");
        return 0;
    }
    if (transports_only) {
        bench::measure_transports(plan.transports);
        bench::measure_tool_limit(plan.transports);
        printf("\n");
        return 0;
    }
    testhost::Radio radio;
    bench::measure_runner_overhead(radio, plan.overhead_pairs);
    {
        // Each block ends its radio before the next one starts, so a latency set or messages
        // queued for one measurement cannot reach another. The first radio lives until main
        // returns.
        testhost::Radio slow_radio;
        bench::measure_main_loop_stall(slow_radio, plan.stall_polls, plan.stall_checkpoint,
                                       plan.stall_tool_ms);
    }
    {
        testhost::Radio busy_radio;
        bench::measure_message_burst(busy_radio, plan.burst_messages);
    }
    {
        testhost::Radio crowded_radio;
        bench::measure_burst_slices(crowded_radio);
    }
    bench::measure_sign_on_channels();
    {
        testhost::Radio quiet_radio;
        bench::measure_idle_poll_cpu(quiet_radio, plan.idle_polls);
    }
    bench::measure_transports(plan.transports);
    bench::measure_tool_limit(plan.transports);
    printf("\n");
    return 0;
}
