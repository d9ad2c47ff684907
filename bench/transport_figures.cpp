/* The figures for the two ways of reaching the tool, side by side:
 * one run per command against one live session.  Each transport gets its own
 * radio and account, with the normal timers running (poll every 2 s). */
#include "bench_support.h"
#include "fake_radio.h"
#include "measurements.h"
#include "messaging/contacts.h"
#include "tool/radio_link.h"

#include <algorithm>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <json-glib/json-glib.h>

namespace bench {
namespace {

struct Figures {
    double latency_p50 = 0, latency_p95 = 0;
    double burst_ms = 0;
    double typed_p50 = 0;
    // CPU time of the tool's processes only. The test host's own time is left out here, unlike in
    // the figures that plugin_side() takes further down.
    double cpu_s_per_hour = 0;
    double processes_per_hour = 0;
};

// Sorts its own copy and takes the nearest rank without interpolating. With 40 values and p =
// 0.95, 0.95 * 39 + 0.5 = 37.55, so index 37 is returned; with 3 values and p = 0.5 it is index 1,
// the median. An even count gives the upper of the two middle values, p = 1.0 the maximum, and no
// values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t at = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

// Looks through all writes captured since the last reset for a substring, so each sample's text
// has to differ from the others and must not be contained in a later one. That is why the texts
// end in a fixed word: "sample 1 here" is not found in "sample 12 here", while a bare "sample 1"
// would be.
int received_with(const std::string &text) {
    int n = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if ((w.flags & PURPLE_MESSAGE_RECV) && w.message.find(text) != std::string::npos)
            ++n;
    return n;
}

// The same search for sent messages. "typed 1" is also part of "typed 10", but the samples go out
// in rising order and each is waited for before the next, so no longer number is there yet when
// the shorter one is looked for.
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
    // RUSAGE_CHILDREN covers only children that have been waited for. A live session would be
    // missing from it until its end, and its whole CPU time would then appear at once in whichever
    // window it ended, so the scan of /proc below adds the living ones.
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
        // Only the numeric names in /proc are processes. One can end between the directory read
        // and opening its stat file, in which case the read fails and the entry is skipped.
        if (!g_ascii_isdigit(entry->d_name[0]))
            continue;
        gchar *stat = nullptr;
        if (!g_file_get_contents((std::string("/proc/") + entry->d_name + "/stat").c_str(), &stat,
                                 nullptr, nullptr))
            continue;
        // The second field of stat is the command name in parentheses and may itself hold spaces
        // or a closing parenthesis. Parsing starts behind the last ')', where the remaining fields
        // have fixed places.
        const char *after = strrchr(stat, ')');
        char state = 0;
        int ppid = 0;
        unsigned long utime = 0, stime = 0;
        // Behind the name come state and parent pid, nine fields that are skipped, then user and
        // system time in clock ticks. Skipped fields do not count in sscanf's result, so 4 means
        // that all the wanted ones were read. With 100 ticks a second, utime 30 and stime 20 add
        // 0.5 s.
        if (after && sscanf(after + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state,
                            &ppid, &utime, &stime) == 4 &&
            std::to_string(ppid) == self)
            seconds += double(utime + stime) / double(ticks);
        g_free(stat);
    }
    closedir(proc);
    return seconds;
}

/* Where the figures' messages come from: the stand-in's simulated radio, or
 * the fake radio of ../shared with the real tool. */
class FigureRadio {
public:
    // The measuring code deletes nothing through this base, but holds its radios by reference to
    // it, so the same steps run on either kind. own_cpu_s() is there to be subtracted from
    // children_cpu_s(), which would otherwise charge the tool for the radio's work.
    virtual ~FigureRadio() = default;
    virtual const std::string &device() const = 0;
    virtual void queue_channel(const std::string &text) const = 0;
    /* CPU seconds of the radio itself, when it is our child (not the tool's). */
    virtual double own_cpu_s() const { return 0; }
};

class StandInRadio : public FigureRadio {
public:
    const std::string &device() const override { return radio_.device(); }
    void queue_channel(const std::string &text) const override {
        radio_.control({"queue-chan", "0", text});
    }

private:
    testhost::Radio radio_;
};

// The total CPU time of one running process, in seconds. It reads 0 once the process has been
// reaped, since its /proc entry is then gone, so differences make sense only while the process
// lives.
double process_cpu_s(GPid pid) {
    gchar *stat = nullptr;
    if (!g_file_get_contents(("/proc/" + std::to_string(pid) + "/stat").c_str(), &stat, nullptr,
                             nullptr))
        return 0;
    const char *after = strrchr(stat, ')');
    unsigned long utime = 0, stime = 0;
    if (after)
        sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    g_free(stat);
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Running totals since the radio's start. Callers take one before and one after a stretch and use
// the difference.
struct RadioFrames {
    long all = 0;
    long next_message = 0; /* SYNC_NEXT_MESSAGE */
};

/* The fake radio, queued through its control socket directly (its Python
 * client would add 80 ms a message). */
class FakeRadio : public FigureRadio {
public:
    // The default configuration has a single channel with index 0, the one queue_channel() posts
    // to. Another configuration has to keep that channel. The start can fail, so callers ask
    // ready() before they measure.
    FakeRadio(const std::string &shared, const std::string &folder,
              const std::string &config =
                  "{\"name\":\"base\",\"channels\":[{\"idx\":0,\"name\":\"Public\"}]}")
        : radio_(shared, folder, config), link_(radio_.device()) {}
    bool ready() const { return radio_.ready(); }
    const std::string &device() const override { return link_; }
    double own_cpu_s() const override { return process_cpu_s(radio_.pid()); }
    // The request goes through a JSON generator, so quotes and line breaks in the text are escaped
    // and the request stays on one line, as the line-based control socket needs. The answer is
    // dropped: a failed request shows on stderr, and the caller's wait for the message then runs
    // into its time limit.
    void queue_channel(const std::string &text) const override {
        JsonBuilder *b = json_builder_new();
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "op");
        json_builder_add_string_value(b, "queue_channel");
        json_builder_set_member_name(b, "text");
        json_builder_add_string_value(b, text.c_str());
        json_builder_set_member_name(b, "channel_idx");
        json_builder_add_int_value(b, 0);
        json_builder_end_object(b);
        JsonGenerator *g = json_generator_new();
        JsonNode *root = json_builder_get_root(b);
        json_generator_set_root(g, root);
        gchar *request = json_generator_to_data(g, nullptr);
        ask(request);
        g_free(request);
        json_node_unref(root);
        g_object_unref(g);
        g_object_unref(b);
    }
    /* What the radio has been sent so far: all frames, and those asking
     * for the next waiting message (SYNC_NEXT_MESSAGE, 0x0a). */
    RadioFrames frames() const {
        // Both counts stay 0 when the answer has no "frames_in" object. That object maps each
        // command code to the number of frames received with it, so the sum over its members is
        // the total.
        RadioFrames counted;
        std::string answer = ask("{\"op\":\"state\"}");
        JsonParser *parser = json_parser_new();
        if (json_parser_load_from_data(parser, answer.c_str(), -1, nullptr)) {
            JsonNode *root = json_parser_get_root(parser);
            JsonObject *state = JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
            JsonNode *in = state ? json_object_get_member(state, "frames_in") : nullptr;
            if (in && JSON_NODE_HOLDS_OBJECT(in)) {
                JsonObject *codes = json_node_get_object(in);
                GList *names = json_object_get_members(codes);
                // The list itself is ours to free, but the names in it belong to the JSON object
                // and stay valid only as long as the parser does.
                for (GList *n = names; n; n = n->next) {
                    long count = long(json_object_get_int_member(codes, static_cast<char *>(n->data)));
                    counted.all += count;
                    if (strcmp(static_cast<char *>(n->data), "0x0a") == 0)
                        counted.next_message += count;
                }
                g_list_free(names);
            }
        }
        g_object_unref(parser);
        return counted;
    }

private:
    /* One request on the control socket; its answer line. */
    std::string ask(const std::string &request) const {
        // Each request gets a connection of its own. The call blocks without running the main
        // loop, so the plugin cannot react to anything until the answer is in; callers must allow
        // for that when they place their time stamps.
        std::string line = request + "\n", answer;
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::string path = link_ + ".ctl";
        // sun_path is a short fixed array, so a longer path is cut to fit instead of written past
        // its end.
        g_strlcpy(address.sun_path, path.c_str(), sizeof address.sun_path);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            write(fd, line.data(), line.size()) == ssize_t(line.size())) {
            char buffer[4096];
            ssize_t n;
            // A stream socket may deliver the answer in pieces, so reading goes on until a newline
            // has come. An end of the stream or an error stops it too, and what has arrived by
            // then is returned.
            while (answer.find('\n') == std::string::npos &&
                   (n = read(fd, buffer, sizeof buffer)) > 0)
                answer.append(buffer, std::size_t(n));
        } else {
            fprintf(stderr, "bench: the fake radio's control socket failed\n");
        }
        if (fd >= 0)
            close(fd);
        return answer;
    }

    // Has to stay declared before link_, because members are initialised in this order and link_
    // is filled from radio_.device().
    testhost::FakeRadio radio_;
    std::string link_;
};

// Counted from the log: one line for each run of the tool and one for each session started. The
// log covers the time before the window as well, so measure() subtracts the count at its
// beginning.
int processes_started() {
    return testhost::log_count("Executing: meshcore-cli") + testhost::log_count("Starting session: ");
}

// Runs the whole series on one account: latency, burst, typed text and at last the idle window.
// The radio must be up already and outlive the call, as the account is logged in on it until
// log_out().
Figures measure(const FigureRadio &radio, testhost::Transport transport,
                const TransportPlan &plan) {
    Figures f;
    Session session = log_in(radio.device(), "figures", transport);
    meshcore::Connection *record = session.record;
    /* The poll timer's first tick, then the timers as login starts them. */
    meshcore_check_messages(record);
    run_until([&] { return idle(session); }, 20000);
    // Started only once the first check has finished, so that its work does not run into the first
    // latency sample.
    record->start_timers();

    std::vector<double> latency;
    for (int i = 0; i < plan.latency_samples; ++i) {
        /* A message can reach the radio at any moment of the poll cycle. */
        run_until([] { return false; }, g_random_int_range(0, 2000));
        // The wait before this is drawn from 0 to 1999 ms, one full poll period. Without it, each
        // sample would begin just after the last message was shown, at nearly the same point of
        // the cycle, and the percentiles would describe that point only.
        std::string text = format("sample %d here", i);
        radio.queue_channel("Lat: " + text);
        // Taken after queueing, so the time the control request needs is not part of the latency.
        gint64 begin = now_us();
        // A message that does not show within 10 s is not dropped from the samples: it enters as
        // about 10000 ms and pulls the percentiles up.
        run_until([&] { return received_with(text) > 0; }, 10000);
        latency.push_back(ms(now_us() - begin));
    }
    f.latency_p50 = percentile(latency, 0.5);
    f.latency_p95 = percentile(latency, 0.95);

    run_until([] { return false; }, g_random_int_range(0, 2000));
    // Here the clock starts before the first message is queued, so the figure includes the 16
    // control requests. The main loop does not run between them, so the plugin finds the burst
    // already waiting when it gets its next turn.
    gint64 begin = now_us();
    for (int i = 0; i < 16; ++i)
        radio.queue_channel(format("Burst%d: burst %d of 16", i, i));
    run_until([&] { return received_with("burst 15 of 16") > 0; }, 20000);
    f.burst_ms = ms(now_us() - begin);

    std::vector<double> typed;
    for (int i = 0; i < plan.typed_samples; ++i) {
        // The figure is for an idle radio, so a command still running from a poll or from the
        // sample before is waited out; otherwise the text could queue behind it.
        run_until([&] { return idle(session); }, 5000);
        std::string text = format("typed %d", i);
        gint64 start = now_us();
        meshcore_chat_send(record->gc(), 0, text.c_str(), PURPLE_MESSAGE_SEND);
        run_until([&] { return sent_with(text) > 0; }, 10000);
        typed.push_back(ms(now_us() - start));
    }
    f.typed_p50 = percentile(typed, 0.5);

    run_until([&] { return idle(session); }, 5000);
    int started_before = processes_started();
    // The radio's own time is taken out at both ends of the window, which leaves the tool's
    // processes.
    double cpu_before = children_cpu_s() - radio.own_cpu_s();
    gint64 idle_begin = now_us();
    run_until([] { return false; }, plan.idle_seconds * 1000);
    // now_us() counts microseconds and an hour has 3.6e9 of them. A 60 s window is 1/60 hour, so
    // 0.5 s of CPU in it becomes 30 s an hour and 30 started processes become 1800.
    double hours = double(now_us() - idle_begin) / 3.6e9;
    f.cpu_s_per_hour = (children_cpu_s() - radio.own_cpu_s() - cpu_before) / hours;
    f.processes_per_hour = double(processes_started() - started_before) / hours;
    log_out(session);
    return f;
}

} // namespace

namespace {

// The argument order gives the columns: the run per command on the left, the live session on the
// right. Each pair is joined into one string because print_figure() takes a single value for a
// label.
void print_side_by_side(const Figures &per_run, const Figures &session) {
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

// Runs the setup script with a folder in the build tree and takes the first line of its output as
// the tool to start. An empty result means that the tool cannot be used, whether the script is
// absent, fails or prints nothing. The call blocks until the script has ended.
std::string real_tool(const std::string &shared) {
    std::string setup = shared + "/realtool/setup.sh";
    if (!g_file_test(setup.c_str(), G_FILE_TEST_EXISTS))
        return {};
    std::string into = std::string(MESHCORE_BENCH_BINARY_DIR) + "/realtool";
    const char *argv[] = {setup.c_str(), into.c_str(), nullptr};
    gchar *out = nullptr;
    gint status = 0;
    std::string tool;
    if (g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                     nullptr, &out, nullptr, &status, nullptr) &&
        g_spawn_check_wait_status(status, nullptr) && out)
        tool = std::string(out).substr(0, std::string(out).find('\n'));
    g_free(out);
    return tool;
}

} // namespace

void measure_transports(const TransportPlan &plan) {
    print_heading(format("One run per command against one live session (stand-in tool; %d latency "
                         "samples, %d typed, %d s idle)",
                         plan.latency_samples, plan.typed_samples, plan.idle_seconds));
    Figures per_run, session;
    {
        // The inner block ends this radio before the next one is made, so nothing left over from
        // the first transport reaches the second.
        StandInRadio radio;
        per_run = measure(radio, testhost::Transport::PerRun, plan);
    }
    {
        StandInRadio radio;
        session = measure(radio, testhost::Transport::Session, plan);
    }
    // Printed now because the same two objects take the real tool's figures further down.
    print_side_by_side(per_run, session);

    std::string shared = MESHCORE_BENCH_SHARED_DIR;
    std::string tool = real_tool(shared);
    if (tool.empty()) {
        print_heading("The same with the real tool and the fake radio");
        print_figure("not measured", shared + "/realtool is not there");
        return;
    }
    print_heading(format("The same with the real tool (%s) and the fake radio", tool.c_str()));
    // Declared ahead of the radios because they work in its folder and `dir` refers to its path,
    // so it has to be destroyed last.
    RealToolFolder folder(tool);
    if (folder.path().empty()) {
        print_figure("not measured", "no temporary folder");
        return;
    }
    const std::string &dir = folder.path();
    for (testhost::Transport transport : {testhost::Transport::PerRun, testhost::Transport::Session}) {
        FakeRadio radio(shared, dir);
        if (!radio.ready()) {
            print_figure("not measured", "the fake radio did not start");
            break;
        }
        (transport == testhost::Transport::PerRun ? per_run : session) = measure(radio, transport, plan);
    }
    print_side_by_side(per_run, session);
}

namespace {

/* One message a second for `minutes`, through the live session: per window
 * of 5 minutes, the radio-to-screen p50 / p95 / max and how many of the
 * window's messages were shown (once each, within 10 s). */
void long_run_on(const FigureRadio &radio, int minutes) {
    Session session = log_in(radio.device(), "long", testhost::Transport::Session);
    meshcore::Connection *record = session.record;
    // The sign-on's own commands have to be over before the timers and the first window start, or
    // they would count in the first latencies and the first CPU figure.
    run_until([&] { return idle(session); }, 20000);
    record->start_timers();
    print_figure("window", "p50 / p95 / max, shown of sent, lost, twice, host RSS, tool CPU");
    int total_sent = 0, total_lost = 0, total_twice = 0;
    std::vector<double> all;
    gint64 end = now_us() + gint64(minutes) * 60 * G_USEC_PER_SEC;
    double cpu_at = children_cpu_s() - radio.own_cpu_s();
    for (int window = 0; now_us() < end; ++window) {
        // The last window is cut at the end of the run. A run of 30 minutes gives six windows; the
        // little by which a window overruns, for its last message, makes the final one shorter and
        // not the run longer.
        gint64 window_end = std::min(end, now_us() + gint64(300) * G_USEC_PER_SEC);
        std::vector<double> latency;
        int sent = 0, lost = 0, twice = 0;
        while (now_us() < window_end) {
            gint64 second_begin = now_us();
            // total_sent grows only when a window closes, so the sum with `sent` numbers the
            // messages through the whole run and no text comes twice.
            std::string text = format("steady %d of the run", total_sent + sent);
            radio.queue_channel("Steady: " + text);
            ++sent;
            // Unlike in measure(), the time runs from before the queueing, and a message that
            // fails to show is counted as lost and leaves no latency. The number of latencies is
            // therefore the number shown.
            if (run_until([&] { return received_with(text) > 0; }, 10000)) {
                latency.push_back(ms(now_us() - second_begin));
                /* A repeat would come right behind it. */
                run_until([] { return false; }, 1);
                if (received_with(text) > 1)
                    ++twice;
            } else {
                ++lost;
            }
            // Keeps the captured writes from piling up, which would slow each search and raise the
            // resident memory that the window prints. A message arriving after its 10 s stays
            // lost, because its text is no longer looked for.
            testhost::reset_captured();
            // Fills up the second that began with the queueing: after a latency of 300 ms about
            // 700 ms remain. If the message took longer than a second there is no pause, so fewer
            // than one a second are sent while messages are slow or lost.
            gint64 rest = second_begin + G_USEC_PER_SEC - now_us();
            if (rest > 0)
                run_until([] { return false; }, int(rest / 1000));
        }
        double cpu_now = children_cpu_s() - radio.own_cpu_s();
        print_figure(format("minutes %d-%d", window * 5, window * 5 + 5),
                     format("%.0f / %.0f / %.0f ms, %zu of %d, %d lost, %d twice, %.1f MB, "
                            "%.1f s",
                            percentile(latency, 0.5), percentile(latency, 0.95),
                            percentile(latency, 1.0), latency.size(), sent, lost, twice,
                            resident_mb(), cpu_now - cpu_at));
        // The next window starts from the reading just printed, so CPU used between two windows is
        // charged to the later one and none is left out.
        cpu_at = cpu_now;
        total_sent += sent;
        total_lost += lost;
        total_twice += twice;
        all.insert(all.end(), latency.begin(), latency.end());
    }
    print_figure("whole run",
                 format("%.0f / %.0f / %.0f ms, %zu of %d shown, %d lost, %d twice",
                        percentile(all, 0.5), percentile(all, 0.95), percentile(all, 1.0),
                        all.size(), total_sent, total_lost, total_twice));
    log_out(session);
}

} // namespace

void measure_long_run(int minutes) {
    std::string shared = MESHCORE_BENCH_SHARED_DIR;
    std::string tool = real_tool(shared);
    if (tool.empty()) {
        print_heading(format("One message a second for %d minutes (stand-in tool; %s/realtool "
                             "is not there)",
                             minutes, shared.c_str()));
        StandInRadio radio;
        long_run_on(radio, minutes);
        return;
    }
    print_heading(format("One message a second for %d minutes, live session, real tool (%s) "
                         "and the fake radio",
                         minutes, tool.c_str()));
    RealToolFolder folder(tool);
    if (folder.path().empty()) {
        print_figure("not measured", "no temporary folder");
        return;
    }
    const std::string &dir = folder.path();
    {
        FakeRadio radio(shared, dir);
        if (radio.ready())
            long_run_on(radio, minutes);
        else
            print_figure("not measured", "the fake radio did not start");
    }
}

/* The limit for a client driven by this tool: the real tool's own
 * interactive session on the same fake radio, nobody writing to it but its
 * start and its quit, beside the plugin's session and its runs. */
namespace {

// All fields start at 0, and a side whose radio or tool does not start keeps those zeros.
// print_limits() therefore has to cope with a zero in the tool's column.
struct LimitFigures {
    double first_ms = 0;           /* sign-on until the last of 16 waiting messages is shown */
    int first_shown = 0;
    double push_p50 = 0, push_p95 = 0; /* a message reaching the radio until it is shown */
    double cpu_per_message_ms = 0; /* tool and host CPU per received message, idle taken out */
    double idle_cpu_s_per_hour = 0; /* tool and host CPU while nothing happens */
    /* The same with the test host's loop woken by nothing but its sources
     * (the plugin's timers and watches, the tool's output), as a client's. */
    double quiet_idle_cpu_s_per_hour = 0;
    double quiet_idle_host_s_per_hour = 0; /* of it the host's own process */
    double list_read_cpu_s = 0;     /* one read of the radio's lists (a session: a new one) */
    /* What the side wrote to the tool and what the radio was sent, per
     * received message and per hour idle. */
    double commands_per_message = 0, frames_per_message = 0, next_frames_per_message = 0;
    double idle_commands_per_hour = 0, idle_frames_per_hour = 0;
};

constexpr int kFirstMessages = 16;
constexpr int kPerMessageSamples = 40;

// RUSAGE_SELF holds this process alone, so it can be added to children_cpu_s() without counting
// anything twice.
double own_cpu_s() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/* The real tool's interactive session as a client of its own would start
 * it, its standard output collected as it comes. */
class BareSession {
public:
    BareSession(const std::string &tool, const std::string &device, const std::string &home) {
        std::vector<const char *> argv = {tool.c_str(), "-j", "-s", device.c_str(), "-b",
                                          "115200", nullptr};
        gchar **env = g_get_environ();
        // Python buffers its output in blocks when it goes to a pipe. Without this setting a
        // message could sit in the tool's buffer long after it was received, and the push latency
        // would measure the buffer.
        env = g_environ_setenv(env, "PYTHONUNBUFFERED", "1", TRUE);
        // The tool sees the given folder as its home, not that of the user who runs the benchmark.
        env = g_environ_setenv(env, "HOME", home.c_str(), TRUE);
        gint in = -1, out = -1;
        // G_SPAWN_DO_NOT_REAP_CHILD keeps the tool our direct child and leaves the waiting to us.
        // reaped() depends on that, because its waitpid() works only for a child nobody else has
        // collected.
        started_ = g_spawn_async_with_pipes(
            nullptr, const_cast<char **>(argv.data()), env,
            GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
            nullptr, &pid_, &in, &out, nullptr, nullptr);
        g_strfreev(env);
        if (!started_)
            return;
        in_ = in;
        channel_ = g_io_channel_unix_new(out);
        // The channel now owns the output pipe and closes it with its last reference. The input
        // pipe stays a plain descriptor, which the destructor closes.
        g_io_channel_set_close_on_unref(channel_, TRUE);
        // readable() reads until nothing is left. On a blocking pipe its last read would hold up
        // the main loop until the tool printed again.
        g_io_channel_set_flags(channel_, G_IO_FLAG_NONBLOCK, nullptr);
        watch_ = g_io_add_watch(channel_, GIOCondition(G_IO_IN | G_IO_HUP), readable, this);
    }
    ~BareSession() {
        if (in_ >= 0) {
            // A failed write needs no handling: closing the pipe ends the tool's input as well,
            // and a tool that still runs after that is killed below.
            if (write(in_, "quit\n", 5) != 5) {
            }
            close(in_);
        }
        if (started_) {
            // Waits at most 40 * 25 ms = 1 s for the tool to leave by itself, so a tool that hangs
            // cannot stop the benchmark. After SIGKILL the blocking waitpid() collects it, so no
            // zombie remains.
            for (int i = 0; i < 40 && !reaped(); ++i)
                g_usleep(25000);
            if (!reaped()) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            g_spawn_close_pid(pid_);
        }
        // The watch holds a plain pointer to this object, so it has to be gone before the object
        // is. It is 0 if the output had already ended.
        if (watch_)
            g_source_remove(watch_);
        if (channel_)
            g_io_channel_unref(channel_);
    }
    // A copy would share the descriptor, the process and the watch, and the watch would go on
    // pointing at the first object.
    BareSession(const BareSession &) = delete;
    BareSession &operator=(const BareSession &) = delete;
    bool started() const { return started_; }
    bool printed(const std::string &text) const { return output_.find(text) != std::string::npos; }
    double cpu_s() const { return process_cpu_s(pid_); }

private:
    static gboolean readable(GIOChannel *channel, GIOCondition, gpointer data) {
        auto *self = static_cast<BareSession *>(data);
        char buffer[65536];
        gsize got = 0;
        GIOStatus status;
        while ((status = g_io_channel_read_chars(channel, buffer, sizeof buffer, &got,
                                                 nullptr)) == G_IO_STATUS_NORMAL &&
               got > 0)
            self->output_.append(buffer, got);
        if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
            // Returning FALSE removes the source, so its id is cleared here; the destructor would
            // otherwise try to remove a source that no longer exists.
            self->watch_ = 0;
            return FALSE;
        }
        return TRUE;
    }
    bool reaped() {
        int status = 0;
        // The first success is remembered, because a second waitpid() for the same child fails and
        // would look as if the tool were still running.
        return done_ || (done_ = waitpid(pid_, &status, WNOHANG) == pid_);
    }

    bool started_ = false;
    bool done_ = false;
    GPid pid_ = 0;
    int in_ = -1;
    GIOChannel *channel_ = nullptr;
    guint watch_ = 0;
    std::string output_;
};

/* The same steps for either side: what shows a text, and the CPU it costs. */
struct Side {
    // Both functions must be set before measure_side() is called; the two below have defaults that
    // return 0, which suit a tool that is sent no commands and has no host of its own.
    std::function<bool(const std::string &)> shown;
    std::function<double()> cpu_s;
    /* Command lines written to the tool so far. */
    std::function<int()> commands = [] { return 0; };
    /* Of cpu_s, the host process's own (0: it counts none). */
    std::function<double()> host_cpu_s = [] { return 0.0; };
};

// The caller has queued the 16 "first" messages before taking `began`, so this begins by waiting
// for the last of them. The phases after it depend on their order: the idle rate found in the
// second is subtracted from the cost per message in the last.
void measure_side(const FakeRadio &radio, const Side &side, gint64 began, LimitFigures &f,
                  const TransportPlan &plan) {
    run_until([&] { return side.shown(format("first %d of %d", kFirstMessages - 1,
                                              kFirstMessages)); },
              30000);
    f.first_ms = ms(now_us() - began);
    // Counted one by one, since the last message can be on screen while an earlier one is missing,
    // and the wait above can also end by its 30 s limit.
    for (int i = 0; i < kFirstMessages; ++i)
        if (side.shown(format("first %d of %d", i, kFirstMessages)))
            ++f.first_shown;
    /* Settled: the plugin's sign-on runs, the tool's start-up fetching. */
    run_until([] { return false; }, 3000);

    std::vector<double> latency;
    for (int i = 0; i < plan.latency_samples; ++i) {
        run_until([] { return false; }, g_random_int_range(0, 2000));
        std::string text = format("pushed %d here", i);
        radio.queue_channel("Push: " + text);
        gint64 begin = now_us();
        run_until([&] { return side.shown(text); }, 10000);
        latency.push_back(ms(now_us() - begin));
    }
    f.push_p50 = percentile(latency, 0.5);
    f.push_p95 = percentile(latency, 0.95);

    run_until([] { return false; }, 2000);
    /* Counted outside the CPU windows: the counting costs CPU too. */
    int idle_commands = side.commands();
    RadioFrames idle_frames = radio.frames();
    double idle_cpu = side.cpu_s();
    gint64 idle_begin = now_us();
    /* Longer than the others' idle: the tool alone costs a few clock ticks
     * a minute. */
    run_until([] { return false; }, 2 * plan.idle_seconds * 1000);
    double idle_s = double(now_us() - idle_begin) / 1e6;
    // CPU is read before the commands and frames are counted again, so the counting stays outside
    // this window. 0.6 s of CPU in 120 s gives a rate of 0.005, which is 18 s an hour.
    double idle_rate = (side.cpu_s() - idle_cpu) / idle_s;
    f.idle_cpu_s_per_hour = idle_rate * 3600;
    f.idle_commands_per_hour = (side.commands() - idle_commands) * 3600 / idle_s;
    f.idle_frames_per_hour = double(radio.frames().all - idle_frames.all) * 3600 / idle_s;

    double quiet_cpu = side.cpu_s(), quiet_host = side.host_cpu_s();
    gint64 quiet_begin = now_us();
    // run_for() takes the place of run_until() because the latter wakes the loop every 20 ms to
    // test its condition, and those wake-ups cost CPU of their own.
    testhost::run_for(2 * plan.idle_seconds * 1000);
    double quiet_s = double(now_us() - quiet_begin) / 1e6;
    f.quiet_idle_host_s_per_hour = (side.host_cpu_s() - quiet_host) * 3600 / quiet_s;
    f.quiet_idle_cpu_s_per_hour = (side.cpu_s() - quiet_cpu) * 3600 / quiet_s;

    int commands_before = side.commands();
    RadioFrames frames_before = radio.frames();
    double cpu_before = side.cpu_s();
    gint64 begin = now_us();
    for (int i = 0; i < kPerMessageSamples; ++i) {
        std::string text = format("costed %d here", i);
        radio.queue_channel("Cost: " + text);
        run_until([&] { return side.shown(text); }, 10000);
        // Work can go on after the text is on screen, such as asking the radio whether more is
        // waiting. The pause lets it fall inside the window, and the idle share of the pause is
        // subtracted below.
        run_until([] { return false; }, 250);
    }
    double elapsed_s = double(now_us() - begin) / 1e6;
    // Takes the idle cost of the same stretch out of the CPU used. If 40 messages take 12 s and
    // 0.46 s of CPU at an idle rate of 0.005, then 0.46 - 0.06 = 0.4 s remain, or 10 ms each.
    // Process times move in whole clock ticks, so the difference can fall below zero and is held
    // at 0.
    f.cpu_per_message_ms =
        std::max(0.0, side.cpu_s() - cpu_before - idle_rate * elapsed_s) * 1000 /
        kPerMessageSamples;
    RadioFrames frames_after = radio.frames();
    f.commands_per_message = double(side.commands() - commands_before) / kPerMessageSamples;
    f.frames_per_message = double(frames_after.all - frames_before.all) / kPerMessageSamples;
    f.next_frames_per_message =
        double(frames_after.next_message - frames_before.next_message) / kPerMessageSamples;
}

LimitFigures plugin_side(const FakeRadio &radio, testhost::Transport transport,
                         const TransportPlan &plan) {
    LimitFigures f;
    // Queued before the account connects, so that they are already waiting at the radio when it
    // signs on.
    for (int i = 0; i < kFirstMessages; ++i)
        radio.queue_channel(format("First: first %d of %d", i, kFirstMessages));
    // Each side uses the same texts, so writes left from the side before would count as already
    // shown.
    testhost::reset_captured();
    gint64 began = now_us();
    PurpleAccount *account = testhost::new_account(radio.device(), "limit", transport);
    testhost::connect(account);
    Side side;
    side.shown = [](const std::string &text) { return received_with(text) > 0; };
    // The plugin works inside this process, so the host's own time is added to that of the tool's
    // processes. A client built around the tool would carry such a cost too.
    side.cpu_s = [&radio] { return children_cpu_s() - radio.own_cpu_s() + own_cpu_s(); };
    side.host_cpu_s = own_cpu_s;
    // A command goes either into the session or to a process of its own, and the two log texts do
    // not contain each other, so adding them counts none twice.
    side.commands = [] {
        return testhost::log_count("Executing in session: ") + testhost::log_count("Executing: ");
    };
    measure_side(radio, side, began, f, plan);
    meshcore::Connection *record = testhost::record_of(account);
    run_until([&] { return testhost::runs_done(record); }, 20000);
    // Read only after the earlier runs are done, so the difference taken below belongs to the
    // discovery alone.
    double before = side.cpu_s();
    meshcore_discover_network(record);
    run_until([&] { return testhost::runs_done(record); }, 30000);
    run_until([] { return false; }, 1000); /* the old session's end counted too */
    f.list_read_cpu_s = side.cpu_s() - before;
    testhost::remove_account(account);
    // Lets the loop run for a second after the account is removed, while the caller still holds
    // the radio the tool's processes were connected to.
    run_until([] { return false; }, 1000);
    return f;
}

LimitFigures tool_side(const FakeRadio &radio, const std::string &tool, const std::string &home,
                       const TransportPlan &plan) {
    LimitFigures f;
    for (int i = 0; i < kFirstMessages; ++i)
        radio.queue_channel(format("First: first %d of %d", i, kFirstMessages));
    gint64 began = now_us();
    // Created after `began`, so the tool's start-up counts in first_ms just as the account's
    // sign-on does on the plugin's side.
    BareSession bare(tool, radio.device(), home);
    if (!bare.started()) {
        print_figure("not measured", "the tool's own session did not start");
        return f;
    }
    Side side;
    side.shown = [&bare](const std::string &text) { return bare.printed(text); };
    // Only the tool's process is counted: collecting its output in this host is not charged to it.
    // The host's share and the list read keep their zeros, and the table shows a dash for them.
    side.cpu_s = [&bare] { return bare.cpu_s(); };
    measure_side(radio, side, began, f, plan);
    return f;
}

/* The test host's own idle cost, with no account: its loop wakes every
 * 20 ms (run_until's tick), which no client does for the plugin. */
double host_idle_cpu_s_per_hour(int seconds, bool ticking) {
    double before = own_cpu_s();
    gint64 begin = now_us();
    // Both ways wait equally long; they differ only in the 20 ms tick. The one with it is the base
    // for the idle figures, the one without it for the quiet ones.
    if (ticking)
        run_until([] { return false; }, seconds * 1000);
    else
        testhost::run_for(seconds * 1000);
    return (own_cpu_s() - before) * 3600 / (double(now_us() - begin) / 1e6);
}

void print_limits(const LimitFigures &per_run, const LimitFigures &session,
                  const LimitFigures &bare, double host_idle, double quiet_host_idle) {
    // Each plugin figure is divided by the tool's own: 30 against 12 prints (2.50x). A tool figure
    // of 0 gives (-) and no division.
    auto ratio = [](double plugin, double tool) {
        return tool > 0 ? format(" (%.2fx)", plugin / tool) : std::string(" (-)");
    };
    auto row = [&](const char *label, double a, double b, double c, const char *unit,
                   const char *precision) {
        // Builds the format from the precision. "%.1f" becomes "%.1f %s%s | %.1f %s%s | %.1f %s",
        // whose eight places take value, unit and ratio for both plugin columns and value and unit
        // for the tool. `precision` must therefore be a single conversion for a double.
        std::string fmt = std::string(precision) + " %s%s | " + precision + " %s%s | " +
                          precision + " %s";
        print_figure(label, format(fmt.c_str(), a, unit, ratio(a, c).c_str(), b, unit,
                                   ratio(b, c).c_str(), c, unit));
    };
    print_figure("figure (ratio to the tool's own session)", "per run | session | the tool alone");
    row("sign-on until 16 waiting messages are shown", per_run.first_ms, session.first_ms,
        bare.first_ms, "ms", "%.0f");
    print_figure("  of them shown", format("%d | %d | %d", per_run.first_shown,
                                           session.first_shown, bare.first_shown));
    row("pushed message to screen, p50", per_run.push_p50, session.push_p50, bare.push_p50, "ms",
        "%.1f");
    row("pushed message to screen, p95", per_run.push_p95, session.push_p95, bare.push_p95, "ms",
        "%.1f");
    row("CPU per received message (tool + host)", per_run.cpu_per_message_ms,
        session.cpu_per_message_ms, bare.cpu_per_message_ms, "ms", "%.2f");
    row("CPU per hour online, idle (tool + host)", per_run.idle_cpu_s_per_hour,
        session.idle_cpu_s_per_hour, bare.idle_cpu_s_per_hour, "s", "%.1f");
    print_figure("  the test host alone, no account (its loop's 20 ms tick)",
                 format("%.1f s", host_idle));
    // The host's idle cost is taken from the plugin's columns only, as the tool's column holds no
    // host time. Two separate measurements can differ by more than what is left, so the result is
    // held at 0.
    row("  idle, less the host's own", std::max(0.0, per_run.idle_cpu_s_per_hour - host_idle),
        std::max(0.0, session.idle_cpu_s_per_hour - host_idle), bare.idle_cpu_s_per_hour, "s",
        "%.1f");
    row("  idle, the host's loop without its 20 ms tick", per_run.quiet_idle_cpu_s_per_hour,
        session.quiet_idle_cpu_s_per_hour, bare.quiet_idle_cpu_s_per_hour, "s", "%.1f");
    print_figure("    the test host alone so, no account", format("%.2f s", quiet_host_idle));
    print_figure("    of it the host's process (libpurple and the plugin)",
                 format("%.2f s | %.2f s | -", per_run.quiet_idle_host_s_per_hour,
                        session.quiet_idle_host_s_per_hour));
    auto counts = [](const char *label, double a, double b, double c, const char *precision) {
        std::string fmt =
            std::string(precision) + " | " + precision + " | " + precision;
        print_figure(label, format(fmt.c_str(), a, b, c));
    };
    counts("commands written per received message", per_run.commands_per_message,
           session.commands_per_message, bare.commands_per_message, "%.2f");
    counts("frames to the radio per received message", per_run.frames_per_message,
           session.frames_per_message, bare.frames_per_message, "%.2f");
    counts("  of them SYNC_NEXT_MESSAGE", per_run.next_frames_per_message,
           session.next_frames_per_message, bare.next_frames_per_message, "%.2f");
    counts("commands written per hour idle", per_run.idle_commands_per_hour,
           session.idle_commands_per_hour, bare.idle_commands_per_hour, "%.0f");
    counts("frames to the radio per hour idle", per_run.idle_frames_per_hour,
           session.idle_frames_per_hour, bare.idle_frames_per_hour, "%.0f");
    print_figure("one read of the radio's lists (tool + host CPU)",
                 format("%.2f s | %.2f s (a new session of the tool) | -",
                        per_run.list_read_cpu_s, session.list_read_cpu_s));
    /* The idle window holds no list read; the timers make these. */
    auto with_list_reads = [&](const char *label, double idle_s, double tool_alone_s) {
        // A read every 10 minutes makes 6 an hour. With 20 s of idle CPU and 1.5 s a read the
        // total is 20 + 9 = 29 s; the row for a read every minute adds 60 reads in the same way.
        double total = idle_s + 6 * session.list_read_cpu_s;
        print_figure(label, format("%.1f s (%.2fx the tool alone)", total,
                                   tool_alone_s > 0 ? total / tool_alone_s : 0.0));
    };
    with_list_reads("session idle per hour, lists read every 10 minutes",
                    session.idle_cpu_s_per_hour, bare.idle_cpu_s_per_hour);
    with_list_reads("  the same without the host's 20 ms tick", session.quiet_idle_cpu_s_per_hour,
                    bare.quiet_idle_cpu_s_per_hour);
    print_figure("the same with a read every minute (as before)",
                 format("%.1f s", session.idle_cpu_s_per_hour + 60 * session.list_read_cpu_s));
}

/* One look at a TCP radio's connection, as the session's watch makes it
 * every second: the tables of /proc/PID/net (as it did before), and the
 * kernel asked for the one socket found there.  This process's own
 * loopback connection stands in for the tool's. */
void tcp_watch_cost() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int ours = -1, theirs = -1;
    // The port is left at 0, so the kernel picks a free one, and getsockname() writes it into
    // `address` for the connect and for the looks below. One thread is enough for both ends,
    // because the connect completes in the listener's queue before accept() is called. Any failing
    // step ends the chain with `theirs` still -1.
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        (ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) >= 0 &&
        connect(ours, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        theirs = accept(listener, nullptr, nullptr);
    if (theirs < 0) {
        print_figure("TCP watch, one look", "not measured (no loopback connection)");
    } else {
        int port = ntohs(address.sin_port);
        constexpr int kLooks = 500;
        // CPU time per look in microseconds, averaged over 500 since one look is too short to
        // measure. If any look reports something other than Up the result is -1, because the time
        // would then be that of a different path.
        auto cost_us = [&](meshcore::tool::TcpLinkKey *key) {
            int up = 0;
            double before = own_cpu_s();
            for (int i = 0; i < kLooks; ++i)
                up += meshcore::tool::tcp_link_state(getpid(), port, key) ==
                      meshcore::tool::TcpLinkState::Up;
            return up == kLooks ? (own_cpu_s() - before) * 1e6 / kLooks : -1.0;
        };
        double scan = cost_us(nullptr);
        // One key serves the whole second series, so what a look stores in it is there for the
        // next. The first series passes none.
        meshcore::tool::TcpLinkKey key;
        double lookup = cost_us(&key);
        // At one look a second an hour has 3600 of them, so 100 us a look comes to 0.36 s of CPU
        // an hour.
        print_figure("TCP watch, one look: the tables / the one socket",
                     format("%.0f us (%.1f s an hour at one a second) / %.0f us (%.2f s)%s", scan,
                            scan * 3600 / 1e6, lookup, lookup * 3600 / 1e6,
                            key.lookup_refused ? " (lookup refused: tables)" : ""));
    }
    // After an early failure some of these are still -1 and are skipped.
    for (int fd : {theirs, ours, listener})
        if (fd >= 0)
            close(fd);
}

std::string contacts_config(int count) {
    std::string contacts;
    for (int i = 0; i < count; ++i) {
        // The SHA-256 of the contact's number gives 64 hex digits, different for each contact and
        // the same in every run, so runs can be compared.
        meshcore::GCharPtr key(g_compute_checksum_for_string(G_CHECKSUM_SHA256,
                                                         format("contact %d", i).c_str(), -1));
        if (i)
            contacts += ",";
        contacts += format("{\"name\":\"peer%03d\",\"pubkey\":\"%s\",\"last_advert\":%d}", i,
                           key.get(), 1767000000 + i);
    }
    // max_contacts equals the number listed, so the radio's table is exactly full.
    return "{\"name\":\"base\",\"max_contacts\":" + std::to_string(count) +
           ",\"channels\":[{\"idx\":0,\"name\":\"Public\"}],\"contacts\":[" + contacts + "]}";
}

/* A read of 350 contacts: from asking until the buddy list follows it,
 * and the longest main-loop stall meanwhile. */
void contact_refresh(const FakeRadio &radio, testhost::Transport transport, const char *label) {
    Session session = log_in(radio.device(), "crowd", transport);
    // The sign-on has to be over before the first timed read, or its own commands would lengthen
    // it.
    run_until([&] { return idle(session); }, 60000);
    meshcore::MessagingState &state = meshcore::messaging::state_of(session.record);
    std::vector<double> took, stalls;
    for (int i = 0; i < 3; ++i) {
        // A new meter for each round, so a stall belongs to the read it happened in.
        StallMeter meter;
        gint64 begin = now_us();
        meshcore::messaging::read_contacts(session.record);
        // Waits for the contacts to be in and for the session to have nothing left to do, so
        // commands that follow from the read count in its time. After 60 s the round ends anyway
        // and enters at about that value.
        run_until([&] { return !state.contacts_pending && idle(session); }, 60000);
        took.push_back(ms(now_us() - begin));
        stalls.push_back(meter.longest_ms());
    }
    int buddies = 0;
    // A null name asks libpurple for all buddies of the account. The list is ours to free, the
    // buddies in it are not.
    GSList *list = purple_find_buddies(session.account, nullptr);
    buddies = int(g_slist_length(list));
    g_slist_free(list);
    // The time is the median of the three rounds but the stall is the worst of them, because a
    // single long freeze is what a user would notice.
    print_figure(format("350 contacts read again, %s", label),
                 format("%.0f ms (median of 3), longest stall %.1f ms, %d buddies",
                        percentile(took, 0.5), *std::max_element(stalls.begin(), stalls.end()),
                        buddies));
    log_out(session);
}

} // namespace

void measure_tool_limit(const TransportPlan &plan) {
    std::string shared = MESHCORE_BENCH_SHARED_DIR;
    std::string tool = real_tool(shared);
    print_heading(format("The plugin against the real tool's own session on the same fake radio "
                         "(%d samples, %d s idle)",
                         plan.latency_samples, plan.idle_seconds));
    if (tool.empty()) {
        print_figure("not measured", shared + "/realtool is not there");
        return;
    }
    RealToolFolder folder(tool);
    if (folder.path().empty()) {
        print_figure("not measured", "no temporary folder");
        return;
    }
    const std::string &dir = folder.path();
    LimitFigures per_run, session, bare;
    // Taken before any side has signed on, while no account's timers or watches run in the loop.
    // It lasts 2 * idle_seconds like the idle window in measure_side(), from whose result it is
    // later subtracted.
    double host_idle = host_idle_cpu_s_per_hour(2 * plan.idle_seconds, true);
    double quiet_host_idle = host_idle_cpu_s_per_hour(plan.idle_seconds, false);
    {
        FakeRadio radio(shared, dir);
        if (radio.ready())
            per_run = plugin_side(radio, testhost::Transport::PerRun, plan);
    }
    {
        FakeRadio radio(shared, dir);
        if (radio.ready())
            session = plugin_side(radio, testhost::Transport::Session, plan);
    }
    {
        FakeRadio radio(shared, dir);
        if (radio.ready())
            bare = tool_side(radio, tool, dir, plan);
    }
    print_limits(per_run, session, bare, host_idle, quiet_host_idle);
    tcp_watch_cost();
    {
        // Both transports use this one radio in turn. contact_refresh() logs out before it
        // returns, so the two accounts are not signed on at the same time.
        FakeRadio radio(shared, dir, contacts_config(350));
        if (radio.ready()) {
            contact_refresh(radio, testhost::Transport::Session, "live session");
            contact_refresh(radio, testhost::Transport::PerRun, "one run");
        }
    }
}

} // namespace bench
