/*
 * Supplies the clock, hooks, sessions and output that the measurements share. Two hooks work by
 * substitution: StallMeter swaps the default main context's poll function, and start_run_clock()
 * swaps libpurple's debug ops for a copy that stamps tool runs before passing each line on. Both
 * keep their state in file-level variables, so one meter and one run clock can be in use at a
 * time, and each must be ended to put the host's own function back. A measurement normally logs
 * in, starts the hooks it needs, drives the main loop, reads the figures and logs out.
 */
#include "bench_support.h"

#include <debug.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace bench {

gint64 now_us() {
    return g_get_monotonic_time();
}

double ms(gint64 us) {
    return double(us) / 1000.0;
}

// Takes its own copy because the median needs sorted values. An empty list gives zeros, which
// callers can mistake for a figure unless they check.
Summary summarise(std::vector<double> values) {
    Summary s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    double total = 0;
    for (double v : values)
        total += v;
    s.mean = total / double(values.size());
    size_t mid = values.size() / 2;
    // With an even count the median is the mean of the middle two: 1, 2, 3, 4 has mid 2 and gives
    // (2 + 3) / 2 = 2.5.
    s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    s.max = values.back();
    return s;
}

/* ---- stalls ---- */

namespace {

// Zero means that no poll has returned since the last reset, so there is no gap to measure yet.
gint64 left_poll_at = 0;
gint64 longest_away = 0;
guint long_stalls = 0;
guint iterations_seen = 0;
constexpr gint64 kLongStallUs = 5000;
GPollFunc original_poll = nullptr;

// Time spent inside poll is waiting and is not counted; the gap before it is. Leaving at 1000 us
// and entering again at 7500 us gives 6500 us, which also counts as a long stall. A gap becomes
// visible only at the next entry, so callers let the loop turn once more before reading.
gint timed_poll(GPollFD *fds, guint nfds, gint timeout) {
    gint64 entered = now_us();
    if (left_poll_at) {
        gint64 away = entered - left_poll_at;
        longest_away = std::max(longest_away, away);
        ++iterations_seen;
        if (away >= kLongStallUs)
            ++long_stalls;
    }
    gint result = original_poll(fds, nfds, timeout);
    left_poll_at = now_us();
    return result;
}

} // namespace

// The old function is saved before it is replaced. A second meter made while one lives would save
// timed_poll itself, which would then call itself without end.
StallMeter::StallMeter() {
    original_poll = g_main_context_get_poll_func(nullptr);
    g_main_context_set_poll_func(nullptr, timed_poll);
    reset();
}

StallMeter::~StallMeter() {
    g_main_context_set_poll_func(nullptr, original_poll);
}

void StallMeter::reset() {
    // Also drops the gap in progress: measuring resumes when the next poll returns.
    left_poll_at = 0;
    longest_away = 0;
    long_stalls = 0;
    iterations_seen = 0;
}

double StallMeter::longest_ms() const {
    return ms(longest_away);
}

guint StallMeter::stalls_over_5ms() const {
    return long_stalls;
}

guint StallMeter::iterations() const {
    return iterations_seen;
}

/* ---- run timestamps ---- */

namespace {

RunTimes *run_times = nullptr;
PurpleDebugUiOps clock_ops;
PurpleDebugUiOps *host_ops = nullptr;

/* "Executing: meshcore-cli -j -s DEV -b BAUD WORD ...": WORD. */
std::string command_word(const char *line) {
    // Counting from 0, "Executing:" is word 0, the device word 4 and the command word 7, so at
    // least eight words are needed. A shorter line gives an empty string.
    gchar **words = g_strsplit_set(line, " \n", -1);
    std::string word;
    if (g_strv_length(words) > 7)
        word = words[7];
    g_strfreev(words);
    return word;
}

// Stamps are paired by index, the first start with the first end, which holds as long as runs do
// not overlap. Both a finished command and one that failed to start count as an end. Every line
// goes on to the host's own printer.
void clock_print(PurpleDebugLevel level, const char *category, const char *text) {
    if (run_times && g_strcmp0(category, MESHCORE_DEBUG_CATEGORY) == 0 && text) {
        if (g_str_has_prefix(text, "Executing: ")) {
            run_times->started.push_back(now_us());
            run_times->commands.push_back(command_word(text));
        }
        else if (g_str_has_prefix(text, "Command "))
            run_times->ended.push_back(now_us());
        else if (g_str_has_prefix(text, "Failed to execute command"))
            run_times->ended.push_back(now_us());
    }
    if (host_ops && host_ops->print)
        host_ops->print(level, category, text);
}

} // namespace

void start_run_clock(RunTimes *times) {
    run_times = times;
    // Already hooked, so only the target changes. Hooking again would save clock_ops as the host's
    // ops, and clock_print would call itself.
    if (host_ops)
        return;
    host_ops = purple_debug_get_ui_ops();
    // Copying the whole table keeps the host's other debug callbacks in force; only print differs.
    clock_ops = *host_ops;
    clock_ops.print = clock_print;
    purple_debug_set_ui_ops(&clock_ops);
}

void stop_run_clock() {
    // The clock writes through the caller's pointer, so this must run before that RunTimes goes
    // out of scope.
    run_times = nullptr;
    if (host_ops)
        purple_debug_set_ui_ops(host_ops);
    host_ops = nullptr;
}

/* ---- sessions ---- */

bool idle(const Session &session) {
    return testhost::runs_done(session.record);
}

Session log_in(const testhost::Radio &radio, const std::string &user,
               testhost::Transport transport) {
    return log_in(radio.device(), user, transport);
}

Session log_in(const std::string &device, const std::string &user, testhost::Transport transport) {
    Session session;
    session.account = testhost::log_in_quietly(device, user, transport);
    // Without an account there is nothing to measure, so the whole program ends here.
    if (!session.account)
        exit(1);
    session.record = testhost::record_of(session.account);
    // Discards what login wrote, so that counts of captured messages start from zero.
    testhost::reset_captured();
    return session;
}

void log_out(Session &session) {
    testhost::remove_account(session.account);
    session = Session();
}

/* ---- output ---- */

void print_heading(const std::string &title) {
    printf("\n%s\n", title.c_str());
    fflush(stdout);
}

void print_figure(const std::string &label, const std::string &value) {
    printf("  %-58s %s\n", label.c_str(), value.c_str());
    fflush(stdout);
}

std::string format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    gchar *text = g_strdup_vprintf(fmt, args);
    va_end(args);
    std::string out = text;
    g_free(text);
    return out;
}

double resident_mb() {
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm) {
        // Both fields are in pages: 5000 resident pages of 4096 bytes give 20.48 MB. A failed read
        // gives 0.
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(statm);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

RealToolFolder::RealToolFolder(const std::string &tool) {
    gchar *bin = g_path_get_dirname(tool.c_str());
    testhost::set_path(bin);
    g_free(bin);
    gchar *dir = g_dir_make_tmp("meshcore-bench-XXXXXX", nullptr);
    // An empty path records the failure, and the destructor then skips the removal but still
    // restores PATH.
    path_ = dir ? dir : "";
    g_free(dir);
}

RealToolFolder::~RealToolFolder() {
    testhost::restore_path();
    /* No shell: the folder's name goes to rm as it is. */
    if (!path_.empty() && !testhost::run_sync({"rm", "-rf", path_}))
        fprintf(stderr, "bench: could not remove its temporary folder\n");
}

} // namespace bench
