/* What only the benchmark's measurements need on top of the test host
 * (tests/host): a clock, summaries, a meter of main-loop stalls, tool-run
 * timestamps from the debug log, and the printing of figures. */
#ifndef MESHCORE_BENCH_SUPPORT_H
#define MESHCORE_BENCH_SUPPORT_H

#include "connection_work.h"
#include "purple_host.h"
#include "tool/tool.h"
#include "radio.h"

#include <string>
#include <vector>

namespace bench {

/* Monotonic time in microseconds. */
gint64 now_us();
double ms(gint64 us);

struct Summary {
    double mean = 0;
    double median = 0;
    double max = 0;
};
Summary summarise(std::vector<double> values);

/* The longest time the main loop spent away from waiting for events, that
 * is, the longest it could not have answered the user.  Measured between
 * leaving one poll() and entering the next, for the whole default context. */
class StallMeter {
public:
    StallMeter();
    ~StallMeter();
    StallMeter(const StallMeter &) = delete;
    StallMeter &operator=(const StallMeter &) = delete;
    /* Forgets what was seen so far. */
    void reset();
    double longest_ms() const;
    /* Main-loop iterations seen, and how many of them took 5 ms or more. */
    guint iterations() const;
    guint stalls_over_5ms() const;
};

/* When each tool run started and ended, read from the runner's own debug
 * lines as they are written. */
struct RunTimes {
    std::vector<gint64> started;
    std::vector<gint64> ended;
    std::vector<std::string> commands; /* the command word of each started run */
};
void start_run_clock(RunTimes *times);
void stop_run_clock();

/* An account logged in on `radio`, done with login, its two timers removed
 * so that the measurement decides when a poll or a pass happens. */
struct Session {
    PurpleAccount *account = nullptr;
    meshcore::Connection *record = nullptr;
};
Session log_in(const testhost::Radio &radio, const std::string &user,
               testhost::Transport transport = testhost::Transport::PerRun);
Session log_in(const std::string &device, const std::string &user, testhost::Transport transport);
void log_out(Session &session);
/* No poll, pass or tool run of the session waits or runs. */
bool idle(const Session &session);

using testhost::run_until;
using testhost::stop_timers;

void print_heading(const std::string &title);
void print_figure(const std::string &label, const std::string &value);
std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);

/* The host's resident memory in MB. */
double resident_mb();

/* The real tool's folder first on PATH and a new private folder for a fake
 * radio, while it lives; then PATH is as it was and the folder is gone. */
class RealToolFolder {
public:
    explicit RealToolFolder(const std::string &tool);
    ~RealToolFolder();
    RealToolFolder(const RealToolFolder &) = delete;
    RealToolFolder &operator=(const RealToolFolder &) = delete;

    /* Empty when no folder could be made. */
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

} // namespace bench

#endif
