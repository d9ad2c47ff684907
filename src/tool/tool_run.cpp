/* One run of the tool as a process of its own: see tool_run.h.
 *
 * A run that does not end by itself (the tool printed its reply and hangs, a
 * child of it keeps the pipe open, it stopped itself) is ended with its whole
 * process group when the bound fires; a complete reply that arrived before
 * still counts: for `recv` the radio has already handed the message over,
 * and for a send the text is on air. */
#include "tool/tool_run.h"
#include "tool/process.h"
#include "tool/run.h"

#include <debug.h>
#include <eventloop.h>
#include <glib-unix.h>

#include <cerrno>

#include <signal.h>
#include <unistd.h>

namespace meshcore {
namespace tool {
namespace {

/* Standard error is kept for its last lines only (a traceback is 40). */
constexpr std::size_t kMaxErrorBytes = 64 * 1024;
/* Where the system cannot tell us when the tool has exited: after end of
 * file it is about to, so look for its status this often. */
constexpr guint kReapPollMs = 1;
/* The tool has exited but something it started still holds the output
 * pipe: what it printed is all it will print. */
constexpr guint kLingerAfterExitMs = 500;

enum class ReadResult { More, EndOfFile };

/* Reads what is there without waiting; the newest `keep` bytes at most
 * stay when `keep` is not 0. */
ReadResult drain(int fd, std::string &into, std::size_t keep) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, std::size_t(n));
            if (keep && into.size() > keep)
                into.erase(0, into.size() - keep);
            if (!keep && into.size() > kMaxOutputBytes)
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

/* Close: nothing calls back, and nothing of ours keeps running.  A tool still
 * running is ended with its group; it is reaped through the main loop. */
ToolRun::~ToolRun() {
    if (!pid_ || settled_)
        return;
    kill_group();
    try_reap();
    int exit_fd = exit_fd_.release();
    stop_watches();
    if (exited_) {
        if (exit_fd >= 0)
            close(exit_fd);
    } else {
        reap_in_background(pid_, exit_fd);
    }
}

bool ToolRun::start(const std::vector<std::string> &arguments, GError **error,
                    const std::string *input) {
    std::vector<std::string> words = arguments;
    std::vector<char *> argv;
    for (std::string &arg : words)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    GStrvPtr env = tool_environment();
    GPid pid = 0;
    int out = -1, err = -1;
    if (input) {
        ToolPipes pipes;
        if (!spawn_tool_with_input(argv.data(), env.get(), &pid, &pipes, error))
            return false;
        out = pipes.stdout_fd;
        err = pipes.stderr_fd;
        /* Well within the pipe's buffer (the caller's limit): written at
         * once, then the end of input.  A tool that died meanwhile is
         * judged by what it printed. */
        UniqueFd to_tool(pipes.stdin_fd);
        if (!write_to_child(to_tool.get(), *input))
            purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                                 "Could not write the radio tool's input\n");
    } else if (!spawn_tool(argv.data(), env.get(), &pid, &out, &err, error)) {
        return false;
    }
    pid_ = pid;
    stdout_fd_.reset(out);
    stderr_fd_.reset(err);
    g_unix_set_fd_nonblocking(out, TRUE, nullptr);
    g_unix_set_fd_nonblocking(err, TRUE, nullptr);
    /* Readable covers end of file and errors too: the read sees them. */
    stdout_watch_.start(out, PURPLE_INPUT_READ, stdout_cb, this);
    stderr_watch_.start(err, PURPLE_INPUT_READ, stderr_cb, this);
    bound_.start_ms(bound_ms_, bound_cb, this);
    exit_fd_.reset(open_exit_watch(pid_));
    if (exit_fd_.open())
        exit_watch_.start(exit_fd_.get(), PURPLE_INPUT_READ, exit_cb, this);
    return true;
}

void ToolRun::stdout_cb(gpointer self, gint, PurpleInputCondition) noexcept {
    static_cast<ToolRun *>(self)->read_output(); /* removes the watch at the end */
}

void ToolRun::stderr_cb(gpointer self, gint, PurpleInputCondition) noexcept {
    static_cast<ToolRun *>(self)->read_errors();
}

void ToolRun::read_errors() {
    if (drain(stderr_fd_.get(), errors_, kMaxErrorBytes) == ReadResult::EndOfFile) {
        stderr_watch_.stop();
        stderr_fd_.reset();
    }
}

void ToolRun::read_output() {
    ReadResult result = drain(stdout_fd_.get(), output_, 0);
    if (output_.size() > kMaxOutputBytes) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Command output exceeds %u bytes, stopping it\n",
                             unsigned(kMaxOutputBytes));
        too_much_output_ = true;
        end_run(false);
        return;
    }
    if (result == ReadResult::EndOfFile)
        on_end_of_output();
}

void ToolRun::poll_for_exit() {
    if (!exit_fd_.open() && !reap_poll_.running())
        reap_poll_.start_ms(kReapPollMs, reap_cb, this);
}

void ToolRun::on_end_of_output() {
    stdout_eof_ = true;
    stdout_watch_.stop();
    stdout_fd_.reset();
    linger_.stop();
    if (try_reap())
        owner_.run_over();
    else
        poll_for_exit();
}

/* The tool is gone.  Its output may still be held open by a process it
 * started: give that a moment, then end the group. */
void ToolRun::on_exit() {
    if (!stdout_fd_.open() || ending_) {
        owner_.run_over();
        return;
    }
    if (!linger_.running())
        linger_.start_ms(kLingerAfterExitMs, linger_cb, this);
}

/* TRUE once the child is gone: reaped by us, or by the host (status lost). */
bool ToolRun::try_reap() {
    if (exited_)
        return true;
    ChildState state = look_at_child(pid_, &wait_status_);
    status_known_ = state == ChildState::Reaped;
    exited_ = state != ChildState::Running;
    return exited_;
}

gboolean ToolRun::reap_cb(gpointer self) noexcept {
    auto *run = static_cast<ToolRun *>(self);
    if (!run->try_reap())
        return G_SOURCE_CONTINUE;
    run->reap_poll_.fired();
    run->on_exit();
    return G_SOURCE_REMOVE;
}

void ToolRun::exit_cb(gpointer self, gint, PurpleInputCondition) noexcept {
    auto *run = static_cast<ToolRun *>(self);
    if (!run->try_reap())
        return; /* readable means exited: reaped at once next time */
    run->exit_watch_.stop();
    run->on_exit();
}

gboolean ToolRun::linger_cb(gpointer self) noexcept {
    auto *run = static_cast<ToolRun *>(self);
    run->linger_.fired();
    run->end_run(false);
    return G_SOURCE_REMOVE;
}

gboolean ToolRun::bound_cb(gpointer self) noexcept {
    auto *run = static_cast<ToolRun *>(self);
    run->bound_.fired();
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         "Command did not finish within %u ms, killing it\n", run->bound_ms_);
    run->end_run(true);
    return G_SOURCE_REMOVE;
}

/* Keeps what arrived, ends the tool and everything it started, and is over
 * once the tool is gone; the loop goes on meanwhile. */
void ToolRun::end_run(bool by_bound) {
    if (stdout_fd_.open() && !too_much_output_ &&
        drain(stdout_fd_.get(), output_, 0) == ReadResult::EndOfFile)
        stdout_eof_ = true;
    killed_by_bound_ = killed_by_bound_ || by_bound;
    ending_ = true;
    kill_group();
    stdout_watch_.stop();
    stdout_fd_.reset();
    bound_.stop();
    linger_.stop();
    if (try_reap())
        owner_.run_over();
    else
        poll_for_exit();
}

/* The tool leads its own group, so its pid names the group as long as the
 * tool has not been reaped, or some process it started still holds the
 * output pipe: only then is it certainly ours to signal. */
void ToolRun::kill_group() {
    bool group_alive = !try_reap() || !stdout_eof_;
    if (!group_alive)
        return;
    kill(-pid_, SIGKILL);
    if (!exited_)
        kill(pid_, SIGKILL); /* should it have left its group */
}

void ToolRun::stop_watches() {
    stdout_watch_.stop();
    stderr_watch_.stop();
    exit_watch_.stop();
    bound_.stop();
    reap_poll_.stop();
    linger_.stop();
    stdout_fd_.reset();
    stderr_fd_.reset();
    exit_fd_.reset();
}

void ToolRun::settle() {
    if (settled_)
        return;
    settled_ = true;
    if (stdout_fd_.open() && !too_much_output_)
        drain(stdout_fd_.get(), output_, 0);
    if (stderr_fd_.open())
        drain(stderr_fd_.get(), errors_, kMaxErrorBytes);
    if (!exited_) {
        /* Only after the linger: it exited, or the group was killed. */
        reap_in_background(pid_, exit_fd_.release());
    }
    stop_watches();
}

RunEvidence ToolRun::evidence() const {
    RunEvidence evidence;
    evidence.output = output_.c_str();
    evidence.errors = errors_.c_str();
    evidence.status_known = status_known_;
    evidence.wait_status = wait_status_;
    evidence.killed_by_bound = killed_by_bound_;
    evidence.too_much_output = too_much_output_;
    return evidence;
}

std::string ToolRun::end_description() const {
    return describe_end(status_known_, wait_status_, killed_by_bound_);
}

} // namespace tool
} // namespace meshcore
