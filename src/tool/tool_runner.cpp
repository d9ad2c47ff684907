/* Runs meshcore-cli without ever blocking the host's main loop.
 *
 * One serial port carries one conversation with the radio at a time: two
 * tool runs at once read the same byte stream and silently lose each other's
 * replies.  So a connection's runs go through one queue, one process at a
 * time, in the order asked (user actions ahead of background polls).
 *
 * The tool's standard output is read through a main-loop fd watch.  End of
 * file is what ends a run: the hosts we live in reap children behind our back
 * (Pidgin and Finch call waitpid(-1) on SIGCHLD, bitlbee ignores SIGCHLD), so
 * an exit status can be lost.  A lost status counts as no evidence of failure.
 */
#include "meshcore.h"
#include "child_reaper.h"
#include "process_spawn.h"
#include "tool_session.h"

#include <glib-unix.h>
#include <debug.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace meshcore {
namespace {

constexpr guint kDefaultTimeoutMs = 30000;
/* Real replies are a few kilobytes; anything near this is not the tool. */
constexpr gsize kMaxOutputBytes = 4 * 1024 * 1024;
/* Where the system cannot tell us when the tool has exited: after end of
 * file it is about to, so look for its status this often. */
constexpr guint kReapPollMs = 1;

/* "meshcore-cli -j -s DEV -b BAUD" in front of every command. */
constexpr std::size_t kToolPrefixArgs = 6;
/* A session that failed is started again after a pause that grows; after
 * this many restarts, or two failures in a row, commands run one by one. */
constexpr guint kRestartDelaysMs[] = {1000, 3000, 10000, 30000, 60000};
constexpr guint kMaxRestarts = G_N_ELEMENTS(kRestartDelaysMs);
/* The radio keeps 16 messages; a start-up array counts as one push. */
constexpr std::size_t kMaxHeldPushes = 256;
/* How long a session asked to quit may take before it is killed. */
constexpr guint kQuitBoundMs = 2000;

struct QueuedRun {
    std::vector<std::string> argv;
    RunPriority priority;
    MeshcoreToolCallback callback;
};

/* The process of the run at the head of the queue. */
struct ActiveRun {
    QueuedRun run;
    GPid pid = 0;
    bool reaped = false;
    int wait_status = 0;
    int stdout_fd = -1;
    guint stdout_watch = 0;
    int exit_fd = -1; /* readable once the child has exited */
    guint exit_watch = 0;
    guint timeout_source = 0;
    guint reap_source = 0;
    GString *output = g_string_new(nullptr);
    bool failed = false; /* already logged why */
    bool in_session = false; /* written to the live session, no process */

    ~ActiveRun() { g_string_free(output, TRUE); }
};

GCharPtr join_argv(const std::vector<std::string> &argv) {
    GString *joined = g_string_new(nullptr);
    for (const std::string &arg : argv) {
        if (joined->len > 0)
            g_string_append_c(joined, ' ');
        g_string_append(joined, arg.c_str());
    }
    return GCharPtr(g_string_free(joined, FALSE));
}

/* The debug log and the UIs behind it want valid UTF-8. */
GCharPtr printable(const char *text) {
    return GCharPtr(g_utf8_make_valid(text, -1));
}

} // namespace

class ToolRunner final : public ToolSession::Owner {
public:
    explicit ToolRunner(MeshcoreProtocolData *record) : record_(record) {}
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
        return mode_ != Mode::PerRun && mode_ != Mode::FellBack;
    }

private:
    /* PerRun: never a session; FellBack: per run after the session failed.
     * Yielding: the session was asked to quit to free the port for one
     * command it cannot carry; AfterRun: that command runs on its own, and
     * the session starts again once it is over. */
    enum class Mode { PerRun, Starting, Live, Waiting, Yielding, AfterRun, FellBack };

    void start_session();
    bool submit_to_session();
    void session_broke(const char *why);
    void session_ready() override;
    void session_reply(std::string text) override;
    void session_push(const std::string &value) override;
    void release_held_pushes();
    void fetch_the_rest();
    void session_failed(const char *why) override;
    static gboolean restart_cb(gpointer self) noexcept;

    void schedule_start();
    void start_next();
    bool spawn(ActiveRun &active);
    void read_available();
    void on_end_of_output();
    bool try_reap();
    void finish();
    void stop_watches();
    void kill_active();

    /* Main-loop callbacks, called from GLib's C code. */
    static gboolean start_cb(gpointer self) noexcept;
    static gboolean stdout_cb(gint fd, GIOCondition condition, gpointer self) noexcept;
    static gboolean timeout_cb(gpointer self) noexcept;
    static gboolean reap_cb(gpointer self) noexcept;
    static gboolean exit_cb(gint fd, GIOCondition condition, gpointer self) noexcept;

    MeshcoreProtocolData *record_;
    std::deque<QueuedRun> queue_;
    std::unique_ptr<ActiveRun> active_;
    guint start_source_ = 0;
    guint timeout_ms_ = kDefaultTimeoutMs;
    std::unique_ptr<ToolSession> session_;
    Mode mode_ = Mode::PerRun;
    guint failures_in_a_row_ = 0;
    guint restarts_ = 0;
    guint restart_source_ = 0;
    /* Messages pushed before the connection's first poll: login has not yet
     * learnt the channels' names and the contacts they need. */
    bool pushes_flow_ = false;
    bool fetch_queued_ = false; /* a sync_msgs of fetch_the_rest() is queued */
    std::vector<std::string> held_pushes_;
};

ToolRunner::~ToolRunner() {
    if (start_source_)
        g_source_remove(start_source_);
    if (restart_source_)
        g_source_remove(restart_source_);
    session_.reset(); /* asks it to quit; nothing calls back */
    if (active_) {
        stop_watches();
        if (!active_->in_session)
            kill_active();
    }
}

void ToolRunner::enqueue(QueuedRun run) {
    if (run.priority == RunPriority::User) {
        auto pos = queue_.begin();
        while (pos != queue_.end() && pos->priority == RunPriority::User)
            ++pos;
        queue_.insert(pos, std::move(run));
    } else {
        queue_.push_back(std::move(run));
    }
    schedule_start();
}

/* Runs start from the main loop, never inside the caller's stack: a caller
 * is never called back before it has returned.  At default priority, not
 * idle priority: a host whose loop always has work would starve an idle
 * source, and the radio would never be asked again. */
void ToolRunner::schedule_start() {
    if (!active_ && !start_source_ && !queue_.empty())
        start_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, start_cb, this, nullptr);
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
    if (mode_ == Mode::Starting || mode_ == Mode::Waiting || mode_ == Mode::Yielding)
        return; /* the session's first prompt, or its end, starts the queue */
    if (mode_ == Mode::Live && submit_to_session())
        return;
    active_ = std::make_unique<ActiveRun>();
    active_->run = std::move(queue_.front());
    queue_.pop_front();

    GCharPtr line = join_argv(active_->run.argv);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Executing: %s\n", line.get());
    if (!spawn(*active_)) {
        active_->failed = true;
        finish();
    }
}

bool ToolRunner::spawn(ActiveRun &active) {
    std::vector<char *> argv;
    for (std::string &arg : active.run.argv)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    GError *raw_error = nullptr;
    bool ok = spawn_tool(argv.data(), &active.pid, &active.stdout_fd, &raw_error);
    GErrorPtr error(raw_error);
    if (!ok) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to execute command: %s\n",
                           error ? error->message : "unknown error");
        return false;
    }
    g_unix_set_fd_nonblocking(active.stdout_fd, TRUE, nullptr);
    active.stdout_watch =
        g_unix_fd_add(active.stdout_fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      stdout_cb, this);
    active.timeout_source = g_timeout_add(timeout_ms_, timeout_cb, this);
    active.exit_fd = open_exit_watch(active.pid);
    return true;
}

gboolean ToolRunner::stdout_cb(gint, GIOCondition, gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    runner->read_available();
    return G_SOURCE_CONTINUE; /* read_available removes the watch at the end */
}

void ToolRunner::read_available() {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(active_->stdout_fd, buffer, sizeof buffer);
        if (n > 0) {
            g_string_append_len(active_->output, buffer, n);
            if (active_->output->len > kMaxOutputBytes) {
                purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                                     "Command output exceeds %u bytes, stopping it\n",
                                     unsigned(kMaxOutputBytes));
                active_->failed = true;
                kill_active();
                on_end_of_output();
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        on_end_of_output(); /* end of file, or the pipe broke */
        return;
    }
}

void ToolRunner::on_end_of_output() {
    if (active_->stdout_watch) {
        g_source_remove(active_->stdout_watch);
        active_->stdout_watch = 0;
    }
    if (active_->stdout_fd >= 0) {
        close(active_->stdout_fd);
        active_->stdout_fd = -1;
    }
    if (try_reap())
        finish();
    else if (active_->exit_fd >= 0)
        active_->exit_watch = g_unix_fd_add(active_->exit_fd, G_IO_IN, exit_cb, this);
    else if (!active_->reap_source)
        active_->reap_source = g_timeout_add(kReapPollMs, reap_cb, this);
}

/* TRUE once the child is gone: reaped by us, or by the host (status lost). */
bool ToolRunner::try_reap() {
    if (active_->reaped)
        return true;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(active_->pid, &status, WNOHANG);
        if (r == active_->pid) {
            active_->wait_status = status;
            active_->reaped = true;
            return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            /* ECHILD: the host reaped it first.  Nothing says it failed. */
            active_->wait_status = 0;
            active_->reaped = true;
            return true;
        }
        return false;
    }
}

gboolean ToolRunner::reap_cb(gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    if (!runner->try_reap())
        return G_SOURCE_CONTINUE;
    runner->active_->reap_source = 0;
    runner->finish();
    return G_SOURCE_REMOVE;
}

gboolean ToolRunner::exit_cb(gint, GIOCondition, gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    ActiveRun &active = *runner->active_;
    active.exit_watch = 0;
    if (runner->try_reap())
        runner->finish();
    else if (!active.reap_source)
        active.reap_source = g_timeout_add(kReapPollMs, reap_cb, runner);
    return G_SOURCE_REMOVE;
}

gboolean ToolRunner::timeout_cb(gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    runner->active_->timeout_source = 0;
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         "Command did not finish within %u ms, killing it\n",
                         runner->timeout_ms_);
    runner->active_->failed = true;
    runner->kill_active();
    runner->finish();
    return G_SOURCE_REMOVE;
}

void ToolRunner::stop_watches() {
    ActiveRun &a = *active_;
    for (guint *source : {&a.stdout_watch, &a.timeout_source, &a.reap_source, &a.exit_watch}) {
        if (*source) {
            g_source_remove(*source);
            *source = 0;
        }
    }
    for (int *fd : {&a.stdout_fd, &a.exit_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

/* Signals the child only while it is certainly ours: waitpid() has not
 * reported it gone, so its pid cannot have been handed to another process. */
void ToolRunner::kill_active() {
    if (try_reap())
        return;
    kill(active_->pid, SIGKILL);
    active_->wait_status = SIGKILL;
    reap_killed_child(active_->pid, &active_->wait_status);
    active_->reaped = true;
}

/* Hands the result to the caller.  The callback comes last: it may close the
 * connection, and with it this runner. */
void ToolRunner::finish() {
    stop_watches();
    std::unique_ptr<ActiveRun> done = std::move(active_);
    if (mode_ == Mode::AfterRun && !done->in_session)
        start_session();

    GCharPtr result;
    if (done->failed) {
        /* already logged */
    } else if (done->wait_status != 0) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Command failed with exit status %d\n",
                             done->wait_status);
    } else if (g_str_has_prefix(done->output->str, "Error")) {
        /* The tool exits 0 on failures it handles and says so instead. */
        GStrvPtr lines(g_strsplit(done->output->str, "\n", 2));
        GCharPtr first = printable(lines.get()[0]);
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Command reported an error: %s\n",
                             first.get());
    } else {
        GCharPtr shown = printable(done->output->str);
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Command output: %s\n", shown.get());
        result.reset(g_strndup(done->output->str, done->output->len));
    }

    if (!pushes_flow_ && done->run.argv.size() > kToolPrefixArgs &&
        done->run.argv[kToolPrefixArgs] == "sync_msgs")
        release_held_pushes();
    MeshcoreToolCallback callback = std::move(done->run.callback);
    done.reset();
    schedule_start();
    if (callback)
        callback(record_, std::move(result));
}

void ToolRunner::use_session(bool on) {
    if (!on || mode_ != Mode::PerRun)
        return;
    start_session();
}

void ToolRunner::start_session() {
    std::vector<std::string> argv;
    argv = {"meshcore-cli", "-j", "-s",
            record_->device_path ? record_->device_path : MESHCORE_DEFAULT_DEVICE, "-b",
            std::to_string(record_->baudrate)};
    GCharPtr line = join_argv(argv);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Starting session: %s\n", line.get());
    mode_ = Mode::Starting;
    session_ = std::make_unique<ToolSession>(std::move(argv), *this, timeout_ms_);
    GError *raw_error = nullptr;
    if (!session_->start(&raw_error)) {
        GErrorPtr error(raw_error);
        session_.reset();
        session_broke(error ? error->message : "it could not be started");
    }
}

/* The next queued command goes to the session, unless it holds what one
 * input line cannot carry: then the session gives the port up for a run of
 * its own and starts again after it. */
bool ToolRunner::submit_to_session() {
    if (!session_ || !session_->ready())
        return false;
    const std::vector<std::string> &argv = queue_.front().argv;
    std::vector<std::string> words(argv.begin() + kToolPrefixArgs, argv.end());
    if (!ToolSession::line_can_carry(words)) {
        /* Two tools on one port corrupt each other: the run waits until the
         * session has gone. */
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Command has a control character: running it on its own\n");
        mode_ = Mode::Yielding;
        session_->quit(kQuitBoundMs);
        return true;
    }
    active_ = std::make_unique<ActiveRun>();
    active_->run = std::move(queue_.front());
    active_->in_session = true;
    queue_.pop_front();
    GCharPtr line = join_argv(words);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Executing in session: %s\n", line.get());
    session_->submit(words);
    return true;
}

void ToolRunner::session_ready() {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "meshcore-cli session is ready\n");
    mode_ = Mode::Live;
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
    if (pushes_flow_) {
        meshcore_handle_received_all(record_, value.c_str());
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
    run.argv = {"meshcore-cli", "-j", "-s",
                record_->device_path ? record_->device_path : MESHCORE_DEFAULT_DEVICE, "-b",
                std::to_string(record_->baudrate), "sync_msgs"};
    run.priority = RunPriority::Background;
    run.callback = [this](MeshcoreProtocolData *, GCharPtr) { fetch_queued_ = false; };
    enqueue(std::move(run));
}

void ToolRunner::release_held_pushes() {
    pushes_flow_ = true;
    std::vector<std::string> held = std::move(held_pushes_);
    held_pushes_.clear();
    for (const std::string &value : held)
        meshcore_handle_received_all(record_, value.c_str());
}

void ToolRunner::session_failed(const char *why) {
    session_.reset();
    if (mode_ == Mode::Yielding) {
        mode_ = Mode::AfterRun; /* it went as asked */
        schedule_start();
        return;
    }
    session_broke(why);
}

/* What the session had in hand fails (a send is reported, never repeated);
 * the session starts again after a pause, or commands go run by run. */
void ToolRunner::session_broke(const char *why) {
    ++failures_in_a_row_;
    if (failures_in_a_row_ >= 2 || restarts_ >= kMaxRestarts) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "meshcore-cli session failed (%s); running the tool once per command "
                             "from now on\n",
                             why);
        mode_ = Mode::FellBack;
    } else {
        guint delay = kRestartDelaysMs[restarts_++];
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "meshcore-cli session failed (%s); starting it again in %u ms\n", why,
                             delay);
        mode_ = Mode::Waiting;
        restart_source_ = g_timeout_add(delay, restart_cb, this);
    }
    if (active_ && active_->in_session) {
        active_->failed = true;
        finish();
    } else {
        schedule_start();
    }
}

gboolean ToolRunner::restart_cb(gpointer self) noexcept {
    auto *runner = static_cast<ToolRunner *>(self);
    runner->restart_source_ = 0;
    runner->start_session();
    return G_SOURCE_REMOVE;
}

} // namespace meshcore

using meshcore::ToolRunner;

gboolean execute_meshcore_cli(MeshcoreProtocolData *record, const char *const *command,
                              meshcore::RunPriority priority,
                              MeshcoreToolCallback callback) {
    if (!record || !command || !record->runner)
        return FALSE;
    meshcore::QueuedRun run;
    run.argv = {"meshcore-cli", "-j", "-s",
                record->device_path ? record->device_path : MESHCORE_DEFAULT_DEVICE,
                "-b", std::to_string(record->baudrate)};
    for (const char *const *arg = command; *arg; ++arg)
        run.argv.emplace_back(*arg);
    run.priority = priority;
    run.callback = std::move(callback);
    record->runner->enqueue(std::move(run));
    return TRUE;
}

ToolRunner *meshcore_runner_new(MeshcoreProtocolData *record) {
    return new ToolRunner(record);
}

void meshcore_runner_free(ToolRunner *runner) {
    delete runner;
}

guint meshcore_runner_pending(const ToolRunner *runner) {
    return runner ? runner->pending() : 0;
}

void meshcore_runner_set_timeout_ms(ToolRunner *runner, guint ms) {
    if (runner)
        runner->set_timeout_ms(ms);
}

void meshcore_runner_use_session(ToolRunner *runner, gboolean on) {
    if (runner)
        runner->use_session(on);
}

gboolean meshcore_runner_session_live(const ToolRunner *runner) {
    return runner && runner->session_in_use();
}
