/* Runs meshcore-cli without ever blocking the host's main loop.
 *
 * One serial port carries one conversation with the radio at a time: two
 * tool runs at once read the same byte stream and silently lose each other's
 * replies.  So a connection's runs go through one queue, one process at a
 * time, in the order asked (user actions ahead of background polls).
 *
 * The tool's standard output and standard error are read through main-loop
 * fd watches.  A run ends when the tool has exited and its output is read;
 * the verdict stands on what it printed, because the hosts we live in reap
 * children behind our back (Pidgin and Finch call waitpid(-1) on SIGCHLD,
 * bitlbee ignores SIGCHLD) and the exit status is then lost.
 *
 * A run that does not end by itself (the tool printed its reply and hangs, a
 * child of it keeps the pipe open, it stopped itself) is ended with its whole
 * process group when the run bound fires; a complete reply that arrived
 * before still counts: for `recv` the radio has already handed the message
 * over, and for a send the text is on air. */
#include "tool/tool.h"
#include "tool/runner_probe.h"
#include "messaging/messaging.h"
#include "tool/radio_link.h"
#include "tool/process.h"
#include "connection/connection.h"
#include "tool/run.h"
#include "tool/verdict.h"
#include "tool/session_line.h"
#include "tool/session.h"

#include <glib-unix.h>
#include <debug.h>
#include <eventloop.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace meshcore {
namespace tool {
namespace {

constexpr guint kDefaultTimeoutMs = 30000;
/* Real replies are a few kilobytes; anything near this is not the tool. */
constexpr gsize kMaxOutputBytes = 4 * 1024 * 1024;
/* Standard error is kept for its last lines only (a traceback is 40). */
constexpr gsize kMaxErrorBytes = 64 * 1024;
/* Where the system cannot tell us when the tool has exited: after end of
 * file it is about to, so look for its status this often. */
constexpr guint kReapPollMs = 1;
/* The tool has exited but something it started still holds the output
 * pipe: what it printed is all it will print. */
constexpr guint kLingerAfterExitMs = 500;

/* "meshcore-cli -j -s DEV -b BAUD" (or -t HOST -p PORT, -a ADDRESS -b BAUD)
 * in front of every command. */
constexpr std::size_t kToolPrefixArgs = 6;

std::vector<std::string> tool_prefix(const meshcore::Connection *conn) {
    std::vector<std::string> prefix = {"meshcore-cli", "-j"};
    meshcore::tool::RadioLink link = meshcore::tool::radio_link_of(
        *conn->device_path() ? conn->device_path() : MESHCORE_DEFAULT_DEVICE);
    for (std::string &word : meshcore::tool::radio_link_options(link, conn->baudrate()))
        prefix.push_back(std::move(word));
    return prefix;
}

/* Only a serial device has a node to watch: a TCP or Bluetooth radio is
 * not a path. */
bool on_serial_device(const meshcore::Connection *conn) {
    return meshcore::tool::radio_link_of(conn->device_path()).kind ==
           meshcore::tool::RadioLink::Kind::Serial;
}
/* A session that failed is started again after a pause that grows; after
 * this many restarts, or two failures in a row, commands run one by one. */
constexpr guint kRestartDelaysMs[] = {1000, 3000, 10000, 30000, 60000};
constexpr guint kMaxRestarts = G_N_ELEMENTS(kRestartDelaysMs);
/* The radio keeps 16 messages; a start-up array counts as one push. */
constexpr std::size_t kMaxHeldPushes = 256;
/* How often the session's port is looked at (see look_at_device). */
constexpr guint kDeviceCheckMs = 1000;
/* How long a session asked to quit may take before it is killed. */
constexpr guint kQuitBoundMs = 2000;

struct QueuedRun {
    std::vector<std::string> argv;
    RunPriority priority;
    tool::JudgedRunCallback callback;
    /* A read of the radio's lists, which the session would answer from
     * what it read at its start (queue_radio_read). */
    bool reads_radio = false;
};

/* The process of the run at the head of the queue. */
struct ActiveRun {
    QueuedRun run;
    GPid pid = 0;
    bool exited = false;       /* gone: reaped by us, or by the host */
    bool status_known = false; /* reaped by us */
    int wait_status = 0;
    bool ending = false;       /* killed: finish once it is gone */
    bool killed_by_bound = false;
    bool too_much_output = false;
    bool stdout_eof = false;   /* no process holds the output pipe any more */
    int stdout_fd = -1;
    int stderr_fd = -1;
    int exit_fd = -1; /* readable once the child has exited */
    guint stdout_watch = 0;
    guint stderr_watch = 0;
    guint exit_watch = 0;
    guint timeout_source = 0;
    guint reap_source = 0;
    guint linger_source = 0;
    GString *output = g_string_new(nullptr);
    GString *errors = g_string_new(nullptr);
    bool in_session = false;     /* written to the live session, no process */
    bool session_broke = false;  /* the session ended before it answered */
    RunVerdict broken_by;        /* then: what the command is told */

    ~ActiveRun() {
        g_string_free(output, TRUE);
        g_string_free(errors, TRUE);
    }
};

void remove_timer(guint *timer) {
    if (*timer) {
        purple_timeout_remove(*timer);
        *timer = 0;
    }
}

void remove_watch(guint *watch) {
    if (*watch) {
        purple_input_remove(*watch);
        *watch = 0;
    }
}

void close_fd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

enum class ReadResult { More, EndOfFile };

/* Reads what is there without waiting; the newest `keep` bytes at most
 * stay when `keep` is not 0. */
ReadResult drain(int fd, GString *into, gsize keep) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            g_string_append_len(into, buffer, n);
            if (keep && into->len > keep)
                g_string_erase(into, 0, into->len - keep);
            if (!keep && into->len > kMaxOutputBytes)
                return ReadResult::More;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadResult::More;
        return ReadResult::EndOfFile; /* end of file, or the pipe broke */
    }
}

} // namespace

class ToolRunner final : public ToolSession::Owner {
public:
    explicit ToolRunner(meshcore::Connection *conn) : conn_(conn) {}
    ~ToolRunner();
    ToolRunner(const ToolRunner &) = delete;
    ToolRunner &operator=(const ToolRunner &) = delete;

    void enqueue(QueuedRun run);
    guint pending() const { return queue_.size() + (active_ ? 1 : 0); }
    void set_timeout_ms(guint ms) {
        timeout_ms_ = ms;
        if (session_)
            session_->set_bound_ms(ms);
    }
    void use_session(bool on);
    bool session_in_use() const {
        return mode_ == Mode::Live || mode_ == Mode::Starting || mode_ == Mode::Waiting ||
               mode_ == Mode::Renewing;
    }
    const RunVerdict &last_verdict() const { return last_verdict_; }
    /* A run of `words` (the tool's options left out) is still in the queue. */
    bool queued(const std::vector<std::string> &words) const {
        return std::any_of(queue_.begin(), queue_.end(), [&](const QueuedRun &run) {
            return run.argv.size() == kToolPrefixArgs + words.size() &&
                   std::equal(words.begin(), words.end(), run.argv.begin() + kToolPrefixArgs);
        });
    }
    /* A command queued now goes through the session: it is live or about to
     * be (not a run of its own between two sessions). */
    bool session_takes_next() const {
        return mode_ == Mode::Live || mode_ == Mode::Starting || mode_ == Mode::Waiting ||
               mode_ == Mode::Renewing;
    }

private:
    /* PerRun: never a session; FellBack: per run after the session failed.
     * Yielding: the session was asked to quit to free the port for one
     * command it cannot carry; AfterRun: that command runs on its own, and
     * the session starts again once it is over.  Renewing: the session was
     * asked to quit so that a new one reads the radio's lists at its start
     * (queue_radio_read); the new one starts as soon as the old has gone. */
    enum class Mode { PerRun, Starting, Live, Waiting, Yielding, AfterRun, Renewing, FellBack };

    void start_session();
    bool submit_to_session();
    void session_broke(const char *why, const RunVerdict &told);
    void watch_device();
    bool look_at_device();
    bool port_missing() const;
    void port_went_away();
    static gboolean device_cb(gpointer self) noexcept;
    void session_ready() override;
    void session_reply(std::string text) override;
    void session_push(const std::string &value) override;
    void release_held_pushes();
    void fetch_the_rest();
    void session_failed(const char *why) override;
    void session_error_line(const std::string &line) override;
    static gboolean restart_cb(gpointer self) noexcept;

    void schedule_start();
    void start_next();
    bool spawn(ActiveRun &active);
    void read_output();
    void read_errors();
    void on_end_of_output();
    void on_exit();
    bool try_reap();
    void end_run(bool by_bound);
    void kill_group();
    void finish();
    void stop_watches();
    void fail_to_start(const char *message);
    bool refuse_uncarriable();

    /* Main-loop callbacks, called from GLib's C code. */
    static gboolean start_cb(gpointer self) noexcept;
    static void stdout_cb(gpointer self, gint fd, PurpleInputCondition condition) noexcept;
    static void stderr_cb(gpointer self, gint fd, PurpleInputCondition condition) noexcept;
    static gboolean timeout_cb(gpointer self) noexcept;
    static gboolean reap_cb(gpointer self) noexcept;
    static void exit_cb(gpointer self, gint fd, PurpleInputCondition condition) noexcept;
    static gboolean linger_cb(gpointer self) noexcept;

    meshcore::Connection *conn_;
    std::deque<QueuedRun> queue_;
    std::unique_ptr<ActiveRun> active_;
    guint start_source_ = 0;
    guint timeout_ms_ = kDefaultTimeoutMs;
    RunVerdict last_verdict_;
    std::unique_ptr<ToolSession> session_;
    Mode mode_ = Mode::PerRun;
    guint failures_in_a_row_ = 0;
    guint restarts_ = 0;
    guint restart_source_ = 0;
    /* Messages pushed before the connection's first poll: login has not yet
     * learnt the channels' names and the contacts they need. */
    bool pushes_flow_ = false;
    bool fetch_queued_ = false; /* a sync_msgs of fetch_the_rest() is queued */
    /* The session read the radio's channel and contact lists at its start,
     * and the commands that waited for it are still being served: a read
     * of a list may take its answer (session_ready to the queue's end). */
    bool lists_fresh_ = false;
    std::vector<std::string> held_pushes_;
    /* The session's port, looked at every second while a session has it
     * open: the tool never notices its port going away, and waits on it. */
    guint device_watch_ = 0;
    bool device_is_node_ = false; /* a device node, known by the identity below */
    dev_t device_rdev_ = 0;
    ino_t device_ino_ = 0;
    struct timespec device_made_ {}; /* its inode's change time: when it was made */
};

/* Close: nothing calls back, and nothing of ours keeps running.  A tool still
 * running is ended with its group; it is reaped through the main loop. */
ToolRunner::~ToolRunner() {
    remove_timer(&start_source_);
    remove_timer(&restart_source_);
    remove_timer(&device_watch_);
    session_.reset(); /* asks it to quit; nothing calls back */
    if (!active_)
        return;
    if (active_->in_session) {
        stop_watches();
        return;
    }
    kill_group();
    try_reap();
    int exit_fd = active_->exit_fd;
    active_->exit_fd = -1;
    stop_watches();
    if (active_->exited)
        close_fd(&exit_fd);
    else
        reap_in_background(active_->pid, exit_fd);
}

void ToolRunner::enqueue(QueuedRun run) {
    if (run.priority == RunPriority::Next) {
        queue_.push_front(std::move(run));
    } else if (run.priority == RunPriority::User) {
        auto pos = queue_.begin();
        while (pos != queue_.end() && pos->priority != RunPriority::Background)
            ++pos;
        queue_.insert(pos, std::move(run));
    } else {
        queue_.push_back(std::move(run));
    }
    schedule_start();
}

/* Runs start from the main loop, never inside the caller's stack: a caller
 * is never called back before it has returned.  A zero timeout, not an idle
 * source: a host whose loop always has work would starve an idle source,
 * and the radio would never be asked again. */
void ToolRunner::schedule_start() {
    if (!active_ && !start_source_ && !queue_.empty())
        start_source_ = purple_timeout_add(0, start_cb, this);
}

gboolean ToolRunner::start_cb(gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    runner->start_source_ = 0;
    runner->start_next();
    return G_SOURCE_REMOVE;
}

void ToolRunner::start_next() {
    if (active_ || queue_.empty())
        return;
    if (mode_ == Mode::Starting || mode_ == Mode::Waiting || mode_ == Mode::Yielding ||
        mode_ == Mode::Renewing)
        return; /* the session's first prompt, or its end, starts the queue */
    if (refuse_uncarriable())
        return;
    if (mode_ == Mode::Live && submit_to_session())
        return;
    active_ = std::make_unique<ActiveRun>();
    active_->run = std::move(queue_.front());
    queue_.pop_front();

    std::string line = quoted_command_line(active_->run.argv);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Executing: %s\n", loggable(line.c_str()).c_str());
    spawn(*active_);
}

void ToolRunner::fail_to_start(const char *message) {
    purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to execute command: %s\n", message);
    RunEvidence evidence;
    evidence.started = false;
    last_verdict_ = judge_run(evidence);
    tool::JudgedRunCallback callback = std::move(active_->run.callback);
    active_.reset();
    schedule_start();
    if (conn_ && conn_->gc())
        meshcore::connection::note_run(conn_, last_verdict_);
    if (callback)
        callback(conn_, nullptr, last_verdict_);
}

/* A command holding a NUL can be handed to the tool neither way (argv
 * would cut it short, and send another text): it fails, nothing runs. */
bool ToolRunner::refuse_uncarriable() {
    const std::vector<std::string> &argv = queue_.front().argv;
    std::vector<std::string> words(argv.begin() + kToolPrefixArgs, argv.end());
    if (carriage_of(words) != Carriage::Impossible)
        return false;
    purple_debug_error(MESHCORE_DEBUG_CATEGORY,
                       "Command not run: it holds a NUL character (%s)\n",
                       loggable(quoted_command_line(words).c_str()).c_str());
    tool::JudgedRunCallback callback = std::move(queue_.front().callback);
    queue_.pop_front();
    last_verdict_ = RunVerdict{};
    last_verdict_.failure = RunFailure::Refused;
    last_verdict_.reason = "it holds a NUL character, which the radio tool cannot be given";
    schedule_start();
    if (callback)
        callback(conn_, nullptr, last_verdict_);
    return true;
}

bool ToolRunner::spawn(ActiveRun &active) {
    std::vector<std::string> words(active.run.argv.begin() + kToolPrefixArgs,
                                   active.run.argv.end());
    std::vector<std::string> arguments(active.run.argv.begin(),
                                       active.run.argv.begin() + kToolPrefixArgs);
    for (std::string &word : run_arguments(words))
        arguments.push_back(std::move(word));
    std::vector<char *> argv;
    for (std::string &arg : arguments)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    GError *raw_error = nullptr;
    GStrvPtr env = tool_environment();
    bool ok = spawn_tool(argv.data(), env.get(), &active.pid, &active.stdout_fd, &active.stderr_fd,
                         &raw_error);
    GErrorPtr error(raw_error);
    if (!ok) {
        fail_to_start(error ? error->message : "unknown error");
        return false;
    }
    g_unix_set_fd_nonblocking(active.stdout_fd, TRUE, nullptr);
    g_unix_set_fd_nonblocking(active.stderr_fd, TRUE, nullptr);
    /* Readable covers end of file and errors too: the read sees them. */
    active.stdout_watch = purple_input_add(active.stdout_fd, PURPLE_INPUT_READ, stdout_cb, this);
    active.stderr_watch = purple_input_add(active.stderr_fd, PURPLE_INPUT_READ, stderr_cb, this);
    active.timeout_source = purple_timeout_add(timeout_ms_, timeout_cb, this);
    active.exit_fd = open_exit_watch(active.pid);
    if (active.exit_fd >= 0)
        active.exit_watch = purple_input_add(active.exit_fd, PURPLE_INPUT_READ, exit_cb, this);
    return true;
}

void ToolRunner::stdout_cb(gpointer self, gint, PurpleInputCondition) noexcept {
    static_cast<ToolRunner *>(self)->read_output(); /* removes the watch at the end */
}

void ToolRunner::stderr_cb(gpointer self, gint, PurpleInputCondition) noexcept {
    static_cast<ToolRunner *>(self)->read_errors();
}

void ToolRunner::read_errors() {
    ActiveRun &a = *active_;
    if (drain(a.stderr_fd, a.errors, kMaxErrorBytes) == ReadResult::EndOfFile) {
        remove_watch(&a.stderr_watch);
        close_fd(&a.stderr_fd);
    }
}

void ToolRunner::read_output() {
    ActiveRun &a = *active_;
    ReadResult result = drain(a.stdout_fd, a.output, 0);
    if (a.output->len > kMaxOutputBytes) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Command output exceeds %u bytes, stopping it\n",
                             unsigned(kMaxOutputBytes));
        a.too_much_output = true;
        end_run(false);
        return;
    }
    if (result == ReadResult::EndOfFile)
        on_end_of_output();
}

void ToolRunner::on_end_of_output() {
    ActiveRun &a = *active_;
    a.stdout_eof = true;
    remove_watch(&a.stdout_watch);
    close_fd(&a.stdout_fd);
    remove_timer(&a.linger_source);
    if (try_reap())
        finish();
    else if (a.exit_fd < 0 && !a.reap_source)
        a.reap_source = purple_timeout_add(kReapPollMs, reap_cb, this);
}

/* The tool is gone.  Its output may still be held open by a process it
 * started: give that a moment, then end the group. */
void ToolRunner::on_exit() {
    ActiveRun &a = *active_;
    if (a.stdout_fd < 0 || a.ending) {
        finish();
        return;
    }
    if (!a.linger_source)
        a.linger_source = purple_timeout_add(kLingerAfterExitMs, linger_cb, this);
}

/* TRUE once the child is gone: reaped by us, or by the host (status lost). */
bool ToolRunner::try_reap() {
    ActiveRun &a = *active_;
    if (a.exited)
        return true;
    ChildState state = look_at_child(a.pid, &a.wait_status);
    a.status_known = state == ChildState::Reaped;
    a.exited = state != ChildState::Running;
    return a.exited;
}

gboolean ToolRunner::reap_cb(gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    if (!runner->try_reap())
        return G_SOURCE_CONTINUE;
    runner->active_->reap_source = 0;
    runner->on_exit();
    return G_SOURCE_REMOVE;
}

void ToolRunner::exit_cb(gpointer self, gint, PurpleInputCondition) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    ActiveRun &a = *runner->active_;
    if (!runner->try_reap())
        return; /* readable means exited: reaped at once next time */
    remove_watch(&a.exit_watch);
    runner->on_exit();
}

gboolean ToolRunner::linger_cb(gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    runner->active_->linger_source = 0;
    runner->end_run(false);
    return G_SOURCE_REMOVE;
}

gboolean ToolRunner::timeout_cb(gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    runner->active_->timeout_source = 0;
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         "Command did not finish within %u ms, killing it\n",
                         runner->timeout_ms_);
    runner->end_run(true);
    return G_SOURCE_REMOVE;
}

/* Keeps what arrived, ends the tool and everything it started, and finishes
 * once the tool is gone; the loop goes on meanwhile. */
void ToolRunner::end_run(bool by_bound) {
    ActiveRun &a = *active_;
    if (a.stdout_fd >= 0 && !a.too_much_output &&
        drain(a.stdout_fd, a.output, 0) == ReadResult::EndOfFile)
        a.stdout_eof = true;
    a.killed_by_bound = a.killed_by_bound || by_bound;
    a.ending = true;
    kill_group();
    remove_watch(&a.stdout_watch);
    close_fd(&a.stdout_fd);
    remove_timer(&a.timeout_source);
    remove_timer(&a.linger_source);
    if (try_reap())
        finish();
    else if (a.exit_fd < 0 && !a.reap_source)
        a.reap_source = purple_timeout_add(kReapPollMs, reap_cb, this);
}

/* The tool leads its own group, so its pid names the group as long as the
 * tool has not been reaped, or some process it started still holds the
 * output pipe: only then is it certainly ours to signal. */
void ToolRunner::kill_group() {
    ActiveRun &a = *active_;
    bool group_alive = !try_reap() || !a.stdout_eof;
    if (!group_alive)
        return;
    kill(-a.pid, SIGKILL);
    if (!a.exited)
        kill(a.pid, SIGKILL); /* should it have left its group */
}

void ToolRunner::stop_watches() {
    ActiveRun &a = *active_;
    for (guint *watch : {&a.stdout_watch, &a.stderr_watch, &a.exit_watch})
        remove_watch(watch);
    for (guint *timer : {&a.timeout_source, &a.reap_source, &a.linger_source})
        remove_timer(timer);
    for (int *fd : {&a.stdout_fd, &a.stderr_fd, &a.exit_fd})
        close_fd(fd);
}

void log_result(const ActiveRun &done, const RunVerdict &verdict) {
    std::string line = loggable(quoted_command_line(done.run.argv).c_str());
    std::string end = done.in_session
                          ? std::string("in the tool's session")
                          : describe_end(done.status_known, done.wait_status, done.killed_by_bound);
    std::string output = loggable(done.output->str);
    if (verdict.failure == RunFailure::None) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Command output: %s\n(%s; %s)\n",
                          output.c_str(), line.c_str(), end.c_str());
        return;
    }
    std::string error_line = loggable(meaningful_error_line(done.errors->str).c_str());
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         "Command failed: %s (%s; %s)\nOutput: %s\nError output: %s\n",
                         loggable(verdict.reason.c_str()).c_str(), line.c_str(), end.c_str(),
                         output.c_str(), error_line.c_str());
}

/* A command the session had in hand when it ended: it may have reached the
 * radio, so a send "may have been sent" and is never repeated. */
RunVerdict broken_session_verdict(RunFailure failure, const char *reason) {
    RunVerdict verdict;
    verdict.failure = failure;
    verdict.reason = reason;
    verdict.outcome_unknown = true;
    return verdict;
}

RunVerdict broken_session_verdict() {
    return broken_session_verdict(RunFailure::Killed,
                                  "the radio tool's session ended before it answered");
}

/* The session's port went away under it (unplugged): no command reaches the
 * radio until it is back, and the next run of the tool says so itself. */
RunVerdict port_gone_verdict() {
    RunVerdict verdict = broken_session_verdict(RunFailure::PortMissing, "the radio's port is gone");
    verdict.radio_gone = true;
    return verdict;
}

/* What old-style callers get: the reply when there is one to read, which
 * includes the tool's JSON refusals ({"error": ...}). */
bool hands_over_output(const ActiveRun &done, const RunVerdict &verdict) {
    if (verdict.failure == RunFailure::None)
        return true;
    return verdict.failure == RunFailure::Refused && g_str_has_prefix(done.output->str, "{");
}

/* Hands the result to the caller.  The callback comes last: it may close the
 * connection, and with it this runner. */
void ToolRunner::finish() {
    ActiveRun &a = *active_;
    if (a.stdout_fd >= 0 && !a.too_much_output)
        drain(a.stdout_fd, a.output, 0);
    if (a.stderr_fd >= 0)
        drain(a.stderr_fd, a.errors, kMaxErrorBytes);
    if (!a.exited && !a.in_session) {
        /* Only after the linger: it exited, or the group was killed. */
        reap_in_background(a.pid, a.exit_fd);
        a.exit_fd = -1;
    }
    stop_watches();
    std::unique_ptr<ActiveRun> done = std::move(active_);
    if (mode_ == Mode::AfterRun && !done->in_session)
        start_session();
    /* What a session read at its start stays the radio's lists only for
     * the commands that were waiting for it. */
    if (queue_.empty())
        lists_fresh_ = false;

    RunEvidence evidence;
    evidence.output = done->output->str;
    evidence.errors = done->errors->str;
    evidence.status_known = done->status_known;
    evidence.wait_status = done->wait_status;
    evidence.killed_by_bound = done->killed_by_bound;
    evidence.too_much_output = done->too_much_output;
    last_verdict_ = done->session_broke ? done->broken_by : judge_run(evidence);
    /* The session had the radio open before the command came: a command it
     * was given has gone to the radio, and a missing answer says nothing
     * of whether the radio carried it out. */
    if (done->in_session && last_verdict_.failure == RunFailure::NoAnswer)
        last_verdict_.outcome_unknown = true;
    if (done->killed_by_bound && last_verdict_.failure == RunFailure::None)
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "The tool hung after a complete reply; the reply counts\n");
    log_result(*done, last_verdict_);

    if (!pushes_flow_ && done->run.argv.size() > kToolPrefixArgs &&
        done->run.argv[kToolPrefixArgs] == "sync_msgs")
        release_held_pushes();
    GCharPtr result;
    if (hands_over_output(*done, last_verdict_))
        result.reset(g_strndup(done->output->str, done->output->len));
    tool::JudgedRunCallback callback = std::move(done->run.callback);
    done.reset();
    schedule_start();
    RunVerdict verdict = last_verdict_;
    if (conn_ && conn_->gc())
        meshcore::connection::note_run(conn_, verdict);
    if (callback)
        callback(conn_, std::move(result), verdict);
}

void ToolRunner::use_session(bool on) {
    if (!on || mode_ != Mode::PerRun)
        return;
    start_session();
}

void ToolRunner::start_session() {
    std::vector<std::string> argv = tool_prefix(conn_);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Starting session: %s\n",
                      loggable(quoted_command_line(argv).c_str()).c_str());
    mode_ = Mode::Starting;
    watch_device();
    session_ = std::make_unique<ToolSession>(std::move(argv), *this, timeout_ms_);
    GError *raw_error = nullptr;
    if (!session_->start(&raw_error)) {
        GErrorPtr error(raw_error);
        session_.reset();
        session_broke(error ? error->message : "it could not be started",
                      broken_session_verdict());
    }
}

/* The next queued command goes to the session, unless it holds what one
 * input line cannot carry: then the session gives the port up for a run of
 * its own and starts again after it. */
bool ToolRunner::submit_to_session() {
    if (!session_ || !session_->ready())
        return false;
    /* Not written to a session whose port is gone: the command stays
     * queued, and is known not to have gone out. */
    if (look_at_device())
        return true;
    const std::vector<std::string> &argv = queue_.front().argv;
    std::vector<std::string> words(argv.begin() + kToolPrefixArgs, argv.end());
    if (queue_.front().reads_radio && !lists_fresh_) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Command reads the radio's lists: starting the session again, which "
                          "reads them\n");
        mode_ = Mode::Renewing;
        session_->quit(kQuitBoundMs);
        return true;
    }
    if (!ToolSession::line_can_carry(words)) {
        /* Two tools on one port corrupt each other: the run waits until the
         * session has gone. */
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Command holds what the session's input line cannot carry (a "
                          "control character, or bytes that are not UTF-8): running it on its "
                          "own\n");
        mode_ = Mode::Yielding;
        session_->quit(kQuitBoundMs);
        return true;
    }
    active_ = std::make_unique<ActiveRun>();
    active_->run = std::move(queue_.front());
    active_->in_session = true;
    queue_.pop_front();
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Executing in session: %s\n",
                      loggable(quoted_command_line(words).c_str()).c_str());
    session_->submit(words);
    return true;
}

void ToolRunner::session_ready() {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "meshcore-cli session is ready\n");
    mode_ = Mode::Live;
    /* Its lists are fresh for what waits now, not for what comes later. */
    lists_fresh_ = !queue_.empty();
    schedule_start();
}

void ToolRunner::session_reply(std::string text) {
    if (!active_ || !active_->in_session)
        return;
    failures_in_a_row_ = 0;
    g_string_assign(active_->output, text.c_str());
    finish();
}

/* Held pushes go out with the first poll, as that poll would have found
 * them; from then on each goes out as it comes. */
void ToolRunner::session_push(const std::string &value) {
    /* Logged as a run's output is: no run of ours printed it. */
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Message from the session: %s\n",
                      loggable(value.c_str()).c_str());
    if (pushes_flow_) {
        meshcore::messaging::handle_received_all(conn_, value.c_str());
        fetch_the_rest();
    } else if (held_pushes_.size() < kMaxHeldPushes) {
        held_pushes_.push_back(value);
    } else {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Too many messages before the first poll\n");
    }
}

/* The tool's own fetching takes one message per 0.1 s; when one arrives and
 * nothing else waits for the port, a `sync_msgs` takes the rest at once.
 * What it fetches comes out as pushes (its reply repeats them and is not
 * read), so the two fetches sharing the port cannot show a message twice. */
void ToolRunner::fetch_the_rest() {
    if (fetch_queued_ || active_ || !queue_.empty() || mode_ != Mode::Live)
        return;
    fetch_queued_ = true;
    QueuedRun run;
    run.argv = tool_prefix(conn_);
    run.argv.emplace_back("sync_msgs");
    run.priority = RunPriority::Background;
    run.callback = [this](meshcore::Connection *, GCharPtr, const RunVerdict &) {
        fetch_queued_ = false;
    };
    enqueue(std::move(run));
}

void ToolRunner::release_held_pushes() {
    pushes_flow_ = true;
    std::vector<std::string> held = std::move(held_pushes_);
    held_pushes_.clear();
    for (const std::string &value : held)
        meshcore::messaging::handle_received_all(conn_, value.c_str());
}

void ToolRunner::session_failed(const char *why) {
    session_.reset();
    if (mode_ == Mode::Yielding) {
        mode_ = Mode::AfterRun; /* it went as asked */
        schedule_start();
        return;
    }
    /* A tool that ends when its port goes says only that it ended. */
    if (port_missing()) {
        port_went_away();
        return;
    }
    if (mode_ == Mode::Renewing) {
        start_session(); /* it went as asked */
        return;
    }
    session_broke(why, broken_session_verdict());
}

/* What the session had in hand fails (a send is reported, never repeated);
 * the session starts again after a pause, or commands go run by run. */
void ToolRunner::session_broke(const char *why, const RunVerdict &told) {
    ++failures_in_a_row_;
    if (failures_in_a_row_ >= 2 || restarts_ >= kMaxRestarts) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "meshcore-cli session failed (%s); running the tool once per command "
                             "from now on\n",
                             why);
        mode_ = Mode::FellBack;
        remove_timer(&device_watch_);
    } else {
        guint delay = kRestartDelaysMs[restarts_++];
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "meshcore-cli session failed (%s); starting it again in %u ms\n", why,
                             delay);
        mode_ = Mode::Waiting;
        restart_source_ = purple_timeout_add(delay, restart_cb, this);
    }
    if (active_ && active_->in_session) {
        active_->session_broke = true;
        active_->broken_by = told;
        finish();
    } else {
        schedule_start();
    }
}

/* The command in hand is judged by what the tool said about it too. */
void ToolRunner::session_error_line(const std::string &line) {
    if (!active_ || !active_->in_session || active_->errors->len > kMaxErrorBytes)
        return;
    g_string_append(active_->errors, line.c_str());
    g_string_append_c(active_->errors, '\n');
}

/* The port the session opens, as it is now: a device node is known by its
 * identity, since one plugged in again is a new node behind the same path
 * (the session's descriptor stays on the old one).  A new node may get the
 * old one's numbers (a pseudo-terminal reuses its index) but not its birth:
 * the inode's change time, which use does not touch.  The stand-in's port
 * is a file it replaces on every write, known by being there. */
void ToolRunner::watch_device() {
    /* A radio over TCP is told lost by its commands going unanswered: a
     * probe of its port would take the radio's one client slot from the
     * session (a new client replaces the old one). */
    if (!on_serial_device(conn_))
        return;
    struct stat st {};
    device_is_node_ = stat(conn_->device_path(), &st) == 0 && S_ISCHR(st.st_mode);
    device_rdev_ = device_is_node_ ? st.st_rdev : 0;
    device_ino_ = device_is_node_ ? st.st_ino : 0;
    device_made_ = device_is_node_ ? st.st_ctim : timespec{};
    if (!device_watch_)
        device_watch_ = purple_timeout_add(kDeviceCheckMs, device_cb, this);
}

gboolean ToolRunner::device_cb(gpointer self) noexcept {
    static_cast<ToolRunner *>(self)->look_at_device();
    return G_SOURCE_CONTINUE; /* removed when the session gives way for good */
}

/* TRUE when the port is no longer the session's.  A port that is gone ends
 * what the session had in hand (it may have gone out) and tells the
 * connection at once that the radio went away; one that was replaced
 * (plugged in again meanwhile) leaves the session deaf, so it is started
 * again on the new one.  One stat a second, and one before each command:
 * nothing else tells the tool, which would wait 15 s on each command, for
 * ever. */
bool ToolRunner::look_at_device() {
    if (!session_ || (mode_ != Mode::Live && mode_ != Mode::Starting))
        return false;
    struct stat st {};
    bool gone = port_missing();
    bool replaced = !gone && device_is_node_ && stat(conn_->device_path(), &st) == 0 &&
                    (!S_ISCHR(st.st_mode) || st.st_rdev != device_rdev_ ||
                     st.st_ino != device_ino_ || st.st_ctim.tv_sec != device_made_.tv_sec ||
                     st.st_ctim.tv_nsec != device_made_.tv_nsec);
    if (!gone && !replaced)
        return false;
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         gone ? "The radio's port %s is gone; ending its session\n"
                              : "The radio's port %s is a new device; starting the session again\n",
                         conn_->device_path());
    session_->kill_now();
    session_.reset();
    if (gone)
        port_went_away();
    else
        session_broke("its port was replaced",
                      broken_session_verdict(RunFailure::Killed,
                                             "the radio was plugged in again before it answered"));
    return true;
}

bool ToolRunner::port_missing() const {
    if (!on_serial_device(conn_))
        return false;
    struct stat st {};
    return stat(conn_->device_path(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

/* The session is gone with its port: what it had in hand may have gone out,
 * and the connection learns at once that the radio went away. */
void ToolRunner::port_went_away() {
    RunVerdict verdict = port_gone_verdict();
    bool told = active_ && active_->in_session;
    session_broke("its port is gone", verdict);
    /* With nothing in hand, the connection is told all the same. */
    if (!told && conn_ && conn_->gc())
        meshcore::connection::note_run(conn_, verdict);
}

gboolean ToolRunner::restart_cb(gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    runner->restart_source_ = 0;
    runner->start_session();
    return G_SOURCE_REMOVE;
}

namespace {

bool enqueue_command(meshcore::Connection *conn, const char *const *command,
                     RunPriority priority, JudgedRunCallback callback, bool reads_radio) {
    /* A closing record takes no more work: nothing of it would run. */
    if (!conn || !command || !*command || !conn->runner() || conn->closing())
        return false;
    QueuedRun run;
    run.argv = tool_prefix(conn);
    for (const char *const *arg = command; *arg; ++arg)
        run.argv.emplace_back(*arg);
    run.priority = priority;
    run.callback = std::move(callback);
    run.reads_radio = reads_radio;
    conn->runner()->enqueue(std::move(run));
    return true;
}

JudgedRunCallback judged_form(RunCallback callback) {
    JudgedRunCallback judged;
    if (callback)
        judged = [callback = std::move(callback)](meshcore::Connection *r, GCharPtr output,
                                                  const RunVerdict &) {
            callback(r, std::move(output));
        };
    return judged;
}

} // namespace

bool queue_judged_run(meshcore::Connection *conn, const char *const *command,
                      RunPriority priority, JudgedRunCallback callback) {
    return enqueue_command(conn, command, priority, std::move(callback), false);
}

bool queue_radio_read(meshcore::Connection *conn, const char *const *command,
                      RunPriority priority, RunCallback callback) {
    return enqueue_command(conn, command, priority, judged_form(std::move(callback)), true);
}

bool queue_judged_radio_read(meshcore::Connection *conn, const char *const *command,
                             RunPriority priority, JudgedRunCallback callback) {
    return enqueue_command(conn, command, priority, std::move(callback), true);
}

bool queue_run(meshcore::Connection *conn, const char *const *command, RunPriority priority,
               RunCallback callback) {
    return queue_judged_run(conn, command, priority, judged_form(std::move(callback)));
}

ToolRunner *new_runner(meshcore::Connection *conn) {
    return new ToolRunner(conn);
}


guint pending_runs(const ToolRunner *runner) {
    return runner ? runner->pending() : 0;
}

void set_run_timeout_ms(ToolRunner *runner, guint ms) {
    if (runner)
        runner->set_timeout_ms(ms);
}

const RunVerdict &last_verdict(const ToolRunner *runner) {
    static const RunVerdict none;
    return runner ? runner->last_verdict() : none;
}

void use_session(ToolRunner *runner, bool on) {
    if (runner)
        runner->use_session(on);
}

bool session_in_use(const ToolRunner *runner) {
    return runner && runner->session_in_use();
}

bool session_carries(const ToolRunner *runner, const std::vector<std::string> &words) {
    return runner && runner->session_takes_next() && ToolSession::line_can_carry(words);
}

bool waits_in_queue(const ToolRunner *runner, const std::vector<std::string> &words) {
    return runner && runner->queued(words);
}

} // namespace tool
} // namespace meshcore

void meshcore::ToolRunnerDeleter::operator()(tool::ToolRunner *runner) const {
    delete runner;
}
