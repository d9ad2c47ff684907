/* The tool as a process: started without blocking (process_spawn), and
 * reaped through the main loop once it outlives its run (child_reaper). */
#include "tool/process.h"

#include <debug.h>
#include <eventloop.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <list>

/* The host's main loop waits while a child is being started, so starting
 * must be cheap.  GLib's spawn forks the whole host (copying the page tables
 * of a client that may hold hundreds of megabytes) before it execs; glibc's
 * posix_spawn shares the address space until the exec.  The spawned tool must
 * still get none of the host's descriptors, which closefrom provides. */
extern char **environ;

namespace meshcore {
namespace tool {
namespace {

/* Descriptors 0 to 2 are the child's to be; a pipe end there would be
 * overwritten or survive the exec by accident. */
int above_standard_streams(int fd) {
    if (fd > 2)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() {
        for (int fd : {read_end, write_end})
            if (fd >= 0)
                close(fd);
    }
    bool open(int *spawn_errno) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            *spawn_errno = errno;
            return false;
        }
        read_end = above_standard_streams(fds[0]);
        write_end = above_standard_streams(fds[1]);
        if (read_end < 0 || write_end < 0) {
            *spawn_errno = errno;
            return false;
        }
        return true;
    }
    int take_read_end() {
        int fd = read_end;
        read_end = -1;
        return fd;
    }
    int take_write_end() {
        int fd = write_end;
        write_end = -1;
        return fd;
    }
};

bool posix_spawn_tool(char **argv, char **envp, bool with_input, GPid *pid, ToolPipes *pipes,
                      int *spawn_errno) {
    Pipe in, out, err;
    if ((with_input && !in.open(spawn_errno)) || !out.open(spawn_errno) || !err.open(spawn_errno))
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (with_input)
        posix_spawn_file_actions_adddup2(&actions, in.read_end, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    /* The host's signal dispositions are its own (many ignore SIGPIPE,
     * bitlbee ignores SIGCHLD); the tool starts with the defaults.  A group
     * of its own lets a run cut short end the tool's children too (one that
     * keeps the output pipe open would otherwise outlive the run). */
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);

    pid_t child = 0;
    int result =
        posix_spawnp(&child, argv[0], &actions, &attributes, argv, envp ? envp : environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        *spawn_errno = result;
        return false;
    }
    *pid = child;
    pipes->stdin_fd = with_input ? in.take_write_end() : -1;
    pipes->stdout_fd = out.take_read_end();
    pipes->stderr_fd = err.take_read_end();
    return true;
}

bool spawn_failed(char **argv, int spawn_errno, GError **error) {
    g_set_error(error, G_SPAWN_ERROR, G_SPAWN_ERROR_FAILED,
                "Failed to execute child process \xE2\x80\x9C%s\xE2\x80\x9D (%s)", argv[0],
                g_strerror(spawn_errno));
    return false;
}

} // namespace

bool spawn_tool(char **argv, char **envp, GPid *pid, int *stdout_fd, int *stderr_fd,
                GError **error) {
    ToolPipes pipes;
    int spawn_errno = 0;
    if (!posix_spawn_tool(argv, envp, false, pid, &pipes, &spawn_errno))
        return spawn_failed(argv, spawn_errno, error);
    *stdout_fd = pipes.stdout_fd;
    *stderr_fd = pipes.stderr_fd;
    return true;
}

bool spawn_tool_with_input(char **argv, char **envp, GPid *pid, ToolPipes *pipes,
                           GError **error) {
    int spawn_errno = 0;
    if (!posix_spawn_tool(argv, envp, true, pid, pipes, &spawn_errno))
        return spawn_failed(argv, spawn_errno, error);
    return true;
}

/* Writes all of `text` to a pipe whose reader may be gone, without the
 * SIGPIPE that would end a host that does not ignore it. */
bool write_to_child(int fd, const std::string &text) {
    sigset_t pipe_only, old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    bool ok = true;
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += std::size_t(n);
    }
    if (!ok && errno == EPIPE) {
        struct timespec now = {0, 0};
        sigtimedwait(&pipe_only, nullptr, &now); /* the SIGPIPE we caused */
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

std::string tool_home() {
    GCharPtr home(g_build_filename(purple_user_dir(), "meshcore", "tool-home", nullptr));
    /* Made anew if it went; a folder that exists keeps only its owner in. */
    if (g_mkdir_with_parents(home.get(), 0700) != 0 || g_chmod(home.get(), 0700) != 0)
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Could not make %s: %s\n", home.get(),
                             g_strerror(errno));
    /* Not there, it still holds no ~/.config/meshcore: the tool writes nothing. */
    return home.get();
}

GStrvPtr tool_environment() {
    char **env = g_get_environ();
    if (!g_environ_getenv(env, "PYTHONUSERBASE")) {
        const char *real_home = g_environ_getenv(env, "HOME");
        GCharPtr user_base(
            g_build_filename(real_home && *real_home ? real_home : g_get_home_dir(), ".local",
                             nullptr));
        env = g_environ_setenv(env, "PYTHONUSERBASE", user_base.get(), TRUE);
    }
    env = g_environ_setenv(env, "HOME", tool_home().c_str(), TRUE);
    return GStrvPtr(env);
}

int open_exit_watch(GPid pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

} // namespace tool
} // namespace meshcore

/* Killed or quitting tool processes must not linger as zombies, and waiting
 * for one must not stall the host: the main loop tells us when each one is
 * gone.  See process.h. */
namespace meshcore {
namespace tool {
namespace {

constexpr guint kPollMs = 100;
/* A process that survives SIGKILL this long is beyond our help. */
constexpr int kPolls = 600;
/* At unload what was killed is given this long to be reaped: a SIGKILLed
 * tool is gone within microseconds unless the kernel holds it on a wedged
 * device, and the client is quitting. */
constexpr gint64 kUnloadWaitUs = 100 * 1000;

/* One child being watched; what it holds of the main loop goes with it. */
struct Watched {
    Watched(GPid child, int exit_fd_taken, bool quitting_now)
        : pid(child), exit_fd(exit_fd_taken), quitting(quitting_now) {}
    GPid pid;
    UniqueFd exit_fd;       /* readable once it has exited; not open: polled */
    InputWatch exit_watch;  /* on exit_fd */
    Timeout timer;          /* the grace while quitting, else the poll */
    bool quitting;          /* not killed yet: its grace runs */
    int polls_left = kPolls;
};

/* A list: a child's callbacks find it by pid, and its entry stays put while
 * others come and go. */
std::list<Watched> watched;

std::list<Watched>::iterator find_watched(GPid pid) {
    for (auto it = watched.begin(); it != watched.end(); ++it)
        if (it->pid == pid)
            return it;
    return watched.end();
}

void stop_watching(std::list<Watched>::iterator it) {
    watched.erase(it);
}

void kill_group_of(GPid pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL); /* should it have left its group */
}

gboolean poll_cb(gpointer data) noexcept;

/* From quitting to killed: its group goes, and it is reaped once gone. */
void kill_now(std::list<Watched>::iterator it) {
    it->quitting = false;
    it->timer.stop();
    kill_group_of(it->pid);
    if (child_gone(it->pid)) {
        stop_watching(it);
        return;
    }
    if (!it->exit_watch.running())
        it->timer.start_ms(kPollMs, poll_cb, GINT_TO_POINTER(it->pid));
}

void exited_cb(gpointer data, gint, PurpleInputCondition) noexcept {
    auto it = find_watched(GPOINTER_TO_INT(data));
    if (it == watched.end() || !child_gone(it->pid))
        return; /* readable means exited: the next wake-up reaps it */
    stop_watching(it);
}

gboolean poll_cb(gpointer data) noexcept {
    auto it = find_watched(GPOINTER_TO_INT(data));
    if (it == watched.end())
        return G_SOURCE_REMOVE;
    if (!child_gone(it->pid) && --it->polls_left > 0)
        return G_SOURCE_CONTINUE;
    it->timer.fired();
    stop_watching(it);
    return G_SOURCE_REMOVE;
}

gboolean grace_cb(gpointer data) noexcept {
    auto it = find_watched(GPOINTER_TO_INT(data));
    if (it == watched.end())
        return G_SOURCE_REMOVE;
    it->timer.fired();
    if (child_gone(it->pid)) {
        stop_watching(it);
        return G_SOURCE_REMOVE;
    }
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "meshcore-cli session did not quit, killing it\n");
    kill_now(it);
    return G_SOURCE_REMOVE;
}

void watch(GPid pid, int exit_fd, bool quitting, guint grace_ms) {
    Watched &w = watched.emplace_back(pid, exit_fd, quitting);
    gpointer key = GINT_TO_POINTER(pid);
    if (w.exit_fd.open())
        w.exit_watch.start(w.exit_fd.get(), PURPLE_INPUT_READ, exited_cb, key);
    if (quitting)
        w.timer.start_ms(grace_ms, grace_cb, key);
    else if (!w.exit_fd.open())
        w.timer.start_ms(kPollMs, poll_cb, key);
}

} // namespace

ChildState look_at_child(GPid pid, int *status) {
    for (;;) {
        int seen = 0;
        pid_t r = waitpid(pid, &seen, WNOHANG);
        if (r == pid) {
            if (status)
                *status = seen;
            return ChildState::Reaped;
        }
        if (r < 0 && errno == EINTR)
            continue;
        /* ECHILD: the host reaped it first. */
        return r < 0 ? ChildState::ReapedByHost : ChildState::Running;
    }
}

bool child_gone(GPid pid) {
    return look_at_child(pid, nullptr) != ChildState::Running;
}

void reap_in_background(GPid pid, int exit_fd) {
    UniqueFd exit_watch_fd(exit_fd);
    if (child_gone(pid))
        return;
    watch(pid, exit_watch_fd.release(), false, 0);
}

void let_quit_in_background(GPid pid, guint grace_ms) {
    if (child_gone(pid))
        return;
    watch(pid, open_exit_watch(pid), true, grace_ms);
}

void kill_and_reap(GPid pid) {
    if (child_gone(pid))
        return;
    kill_group_of(pid);
    reap_in_background(pid, -1);
}

guint children_quitting() {
    guint n = 0;
    for (const Watched &w : watched)
        n += w.quitting ? 1 : 0;
    return n;
}

guint children_watched() {
    return guint(watched.size());
}

void end_watched_children() {
    for (Watched &w : watched)
        if (!child_gone(w.pid))
            kill_group_of(w.pid);
    gint64 until = g_get_monotonic_time() + kUnloadWaitUs;
    while (!watched.empty()) {
        auto it = watched.begin();
        /* One still there after that is left to the host's reaper. */
        while (!child_gone(it->pid) && g_get_monotonic_time() < until)
            g_usleep(1000);
        stop_watching(it);
    }
}

} // namespace tool
} // namespace meshcore
