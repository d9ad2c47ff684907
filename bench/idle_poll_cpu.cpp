/* The cost of doing nothing: an account polls every 2 s for as long as it
 * is online, nearly always finding no message. */
#include "bench_support.h"
#include "measurements.h"

#include <sys/resource.h>

namespace bench {
namespace {

// Adds user and system time: 1 s and 250000 us make 1250 ms. For RUSAGE_CHILDREN the kernel counts
// only children that have ended and been waited for.
double cpu_ms(int who) {
    struct rusage usage = {};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 +
           usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

} // namespace

void measure_idle_poll_cpu(const testhost::Radio &radio, int polls) {
    print_heading(format("CPU per idle poll (%d polls, nothing waiting)", polls));
    Session session = log_in(radio, "idle");
    // Read after login, so that the cost of signing on stays out of the figures.
    double self_before = cpu_ms(RUSAGE_SELF), children_before = cpu_ms(RUSAGE_CHILDREN);
    gint64 begin = now_us();
    for (int i = 0; i < polls; ++i) {
        meshcore_check_messages(session.record);
        // Each poll finishes before the next is asked for, unless it takes over 20 s, so the
        // totals can be divided by the number of polls.
        run_until([&] { return testhost::runs_done(session.record); }, 20000);
        testhost::reset_captured();
    }
    double wall = ms(now_us() - begin);
    double self = cpu_ms(RUSAGE_SELF) - self_before;
    double children = cpu_ms(RUSAGE_CHILDREN) - children_before;
    print_figure("host CPU per poll (user + system)", format("%.3f ms", self / polls));
    // One poll per 2 s is 1800 an hour, and the 1000 turns ms into s: 0.5 ms per poll gives 0.90
    // s.
    print_figure("host CPU per hour online (one poll per 2 s)",
                 format("%.2f s", self / polls * 1800 / 1000));
    print_figure("stand-in tool CPU per poll (for scale)", format("%.3f ms", children / polls));
    print_figure("wall time per poll", format("%.2f ms", wall / polls));
    log_out(session);
}

} // namespace bench
