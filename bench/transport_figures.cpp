/* The figures for the two ways of reaching the tool, side by side:
 * one run per command against one live session.  Each transport gets its own
 * radio and account, with the normal timers running (poll every 2 s). */
#include "bench_support.h"
#include "measurements.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace bench {
namespace {

struct Figures {
    double latency_p50 = 0, latency_p95 = 0;
    double burst_ms = 0;
    double typed_p50 = 0;
    double cpu_s_per_hour = 0;
    double processes_per_hour = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t at = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

int received_with(const std::string &text) {
    int n = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if ((w.flags & PURPLE_MESSAGE_RECV) && w.message.find(text) != std::string::npos)
            ++n;
    return n;
}

int sent_with(const std::string &text) {
    int n = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if ((w.flags & PURPLE_MESSAGE_SEND) && w.message.find(text) != std::string::npos)
            ++n;
    return n;
}

/* CPU seconds of this process's children: those reaped, plus those alive
 * (a session), read from /proc. */
double children_cpu_s() {
    struct rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    double seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::string self = std::to_string(getpid());
    long ticks = sysconf(_SC_CLK_TCK);
    DIR *proc = opendir("/proc");
    if (!proc)
        return seconds;
    while (dirent *entry = readdir(proc)) {
        if (!g_ascii_isdigit(entry->d_name[0]))
            continue;
        gchar *stat = nullptr;
        if (!g_file_get_contents((std::string("/proc/") + entry->d_name + "/stat").c_str(), &stat,
                                 nullptr, nullptr))
            continue;
        const char *after = strrchr(stat, ')');
        char state = 0;
        int ppid = 0;
        unsigned long utime = 0, stime = 0;
        if (after && sscanf(after + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state,
                            &ppid, &utime, &stime) == 4 &&
            std::to_string(ppid) == self)
            seconds += double(utime + stime) / double(ticks);
        g_free(stat);
    }
    closedir(proc);
    return seconds;
}

Figures measure(const testhost::Radio &radio, testhost::Transport transport,
                const TransportPlan &plan) {
    Figures f;
    Session session = log_in(radio, "figures", transport);
    MeshcoreProtocolData *record = session.record;
    record->poll_timer = g_timeout_add_seconds(2, meshcore_check_messages, record);

    std::vector<double> latency;
    for (int i = 0; i < plan.latency_samples; ++i) {
        /* A message can reach the radio at any moment of the poll cycle. */
        run_until([] { return false; }, g_random_int_range(0, 2000));
        std::string text = format("sample %d here", i);
        radio.control({"queue-chan", "0", "Lat: " + text});
        gint64 begin = now_us();
        run_until([&] { return received_with(text) > 0; }, 10000);
        latency.push_back(ms(now_us() - begin));
    }
    f.latency_p50 = percentile(latency, 0.5);
    f.latency_p95 = percentile(latency, 0.95);

    run_until([] { return false; }, g_random_int_range(0, 2000));
    gint64 begin = now_us();
    for (int i = 0; i < 16; ++i)
        radio.control({"queue-chan", "0", format("Burst%d: burst %d of 16", i, i)});
    run_until([&] { return received_with("burst 15 of 16") > 0; }, 20000);
    f.burst_ms = ms(now_us() - begin);

    std::vector<double> typed;
    for (int i = 0; i < plan.typed_samples; ++i) {
        run_until([&] { return idle(session); }, 5000);
        std::string text = format("typed %d", i);
        gint64 start = now_us();
        meshcore_chat_send(record->gc, 0, text.c_str(), PURPLE_MESSAGE_SEND);
        run_until([&] { return sent_with(text) > 0; }, 10000);
        typed.push_back(ms(now_us() - start));
    }
    f.typed_p50 = percentile(typed, 0.5);

    run_until([&] { return idle(session); }, 5000);
    int runs_before = radio.runs();
    double cpu_before = children_cpu_s();
    gint64 idle_begin = now_us();
    run_until([] { return false; }, plan.idle_seconds * 1000);
    double hours = double(now_us() - idle_begin) / 3.6e9;
    f.cpu_s_per_hour = (children_cpu_s() - cpu_before) / hours;
    f.processes_per_hour = double(radio.runs() - runs_before) / hours;
    log_out(session);
    return f;
}

} // namespace

void measure_transports(const TransportPlan &plan) {
    print_heading(format("One run per command against one live session (stand-in tool; %d latency "
                         "samples, %d typed, %d s idle)",
                         plan.latency_samples, plan.typed_samples, plan.idle_seconds));
    Figures per_run, session;
    {
        testhost::Radio radio;
        per_run = measure(radio, testhost::Transport::PerRun, plan);
    }
    {
        testhost::Radio radio;
        session = measure(radio, testhost::Transport::Session, plan);
    }
    auto row = [](const char *label, const std::string &a, const std::string &b) {
        print_figure(label, format("%s | %s", a.c_str(), b.c_str()));
    };
    print_figure("figure", "per run | session");
    row("radio to screen, channel message, p50 / p95",
        format("%.0f ms / %.0f ms", per_run.latency_p50, per_run.latency_p95),
        format("%.0f ms / %.0f ms", session.latency_p50, session.latency_p95));
    row("16 messages waiting at once, until the last is shown", format("%.0f ms", per_run.burst_ms),
        format("%.0f ms", session.burst_ms));
    row("typed text to the radio, idle radio, p50", format("%.1f ms", per_run.typed_p50),
        format("%.1f ms", session.typed_p50));
    row("tool CPU per hour online, idle", format("%.1f s", per_run.cpu_s_per_hour),
        format("%.1f s", session.cpu_s_per_hour));
    row("processes started per hour online, idle", format("%.0f", per_run.processes_per_hour),
        format("%.0f", session.processes_per_hour));
}

} // namespace bench
