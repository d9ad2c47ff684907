/* Main-loop stalls: while a slow tool answers poll after poll, the host
 * must go on drawing, typing and running its other accounts. */
#include "bench_support.h"
#include "measurements.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

/* For scale: how long the one call that starts a process keeps this host
 * waiting, made the way the runner makes it (search path, output pipe,
 * every other descriptor closed in the child). */
Summary spawn_call_alone(const testhost::Radio &radio, int count) {
    std::vector<std::string> args = {"meshcore-cli", "-j", "-s", radio.device(),
                                     "-b",           "115200", "recv"};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        GPid pid = 0;
        int out = -1;
        gint64 start = now_us();
        gboolean ok = g_spawn_async_with_pipes(
            nullptr, argv.data(), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
            &pid, nullptr, &out, nullptr, nullptr);
        gint64 spawned = now_us();
        if (!ok)
            continue;
        times.push_back(ms(spawned - start));
        char buffer[4096];
        while (read(out, buffer, sizeof buffer) > 0 || errno == EINTR) {
            errno = 0;
        }
        close(out);
        waitpid(pid, nullptr, 0);
    }
    return summarise(times);
}

/* Starting a process copies the host's page tables, so its cost grows with
 * the host's size: the figure says what size the stalls were measured at. */
long resident_megabytes() {
    gchar *status = nullptr;
    long kb = 0;
    if (g_file_get_contents("/proc/self/status", &status, nullptr, nullptr)) {
        const char *line = strstr(status, "VmRSS:");
        if (line)
            kb = atol(line + 6);
        g_free(status);
    }
    return kb / 1024;
}

} // namespace

void measure_main_loop_stall(const testhost::Radio &radio, int polls, int checkpoint,
                             int tool_ms) {
    print_heading(format("Main-loop stall (%d polls of a tool taking %d ms per run)", polls,
                         tool_ms));
    Session session = log_in(radio, "stall");
    radio.control({"latency", std::to_string(tool_ms)});

    RunTimes times;
    start_run_clock(&times);
    StallMeter meter;
    double at_checkpoint = -1;
    int started = 0;
    gint64 begin = now_us();
    for (;;) {
        if (testhost::runs_done(session.record)) {
            if (started == checkpoint)
                at_checkpoint = meter.longest_ms();
            if (started == polls)
                break;
            meshcore_check_messages(session.record);
            ++started;
            testhost::reset_captured();
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    double wall = ms(now_us() - begin);
    double longest = meter.longest_ms();
    stop_run_clock();

    std::vector<double> run_ms;
    for (size_t i = 0; i < times.started.size() && i < times.ended.size(); ++i)
        run_ms.push_back(ms(times.ended[i] - times.started[i]));
    Summary runs = summarise(run_ms);
    if (at_checkpoint >= 0)
        print_figure(format("longest stall over the first %d runs (goal < 5 ms)", checkpoint),
                     format("%.2f ms", at_checkpoint));
    print_figure(format("longest stall over all %d runs (goal < 5 ms)", polls),
                 format("%.2f ms", longest));
    print_figure("main-loop iterations of 5 ms or more",
                 format("%u of %u", meter.stalls_over_5ms(), meter.iterations()));
    print_figure("tool run, start to result (median)", format("%.1f ms", runs.median));
    radio.control({"latency", "0"});
    Summary spawn = spawn_call_alone(radio, 50);
    print_figure("for scale: g_spawn_async_with_pipes alone (median, max)",
                 format("%.2f ms, %.2f ms", spawn.median, spawn.max));
    print_figure("host resident size while measured", format("%ld MB", resident_megabytes()));
    print_figure("wall time for all polls", format("%.1f s", wall / 1000));
    log_out(session);
}

} // namespace bench
