/* Killed or quitting tool processes must not linger as zombies, and waiting
 * for one must not stall the host: the main loop tells us when each one is
 * gone.  See child_reaper.h. */
#include "child_reaper.h"
#include "process_spawn.h"

#include "meshcore.h"

#include <debug.h>
#include <eventloop.h>

#include <cerrno>
#include <csignal>
#include <list>

#include <sys/wait.h>
#include <unistd.h>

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

struct Watched {
    GPid pid;
    int exit_fd;       /* readable once it has exited; -1: polled */
    guint exit_watch;  /* on exit_fd */
    guint timer;       /* the grace while quitting, else the poll */
    bool quitting;     /* not killed yet: its grace runs */
    int polls_left;
};

std::list<Watched> watched;

std::list<Watched>::iterator find_watched(GPid pid) {
    for (auto it = watched.begin(); it != watched.end(); ++it)
        if (it->pid == pid)
            return it;
    return watched.end();
}

void stop_watching(std::list<Watched>::iterator it) {
    if (it->exit_watch)
        purple_input_remove(it->exit_watch);
    if (it->timer)
        purple_timeout_remove(it->timer);
    if (it->exit_fd >= 0)
        close(it->exit_fd);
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
    if (it->timer)
        purple_timeout_remove(it->timer);
    it->timer = 0;
    kill_group_of(it->pid);
    if (child_gone(it->pid)) {
        stop_watching(it);
        return;
    }
    if (!it->exit_watch)
        it->timer = purple_timeout_add(kPollMs, poll_cb, GINT_TO_POINTER(it->pid));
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
    it->timer = 0; /* removed by returning */
    stop_watching(it);
    return G_SOURCE_REMOVE;
}

gboolean grace_cb(gpointer data) noexcept {
    auto it = find_watched(GPOINTER_TO_INT(data));
    if (it == watched.end())
        return G_SOURCE_REMOVE;
    it->timer = 0; /* removed by returning */
    if (child_gone(it->pid)) {
        stop_watching(it);
        return G_SOURCE_REMOVE;
    }
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "meshcore-cli session did not quit, killing it\n");
    kill_now(it);
    return G_SOURCE_REMOVE;
}

void watch(GPid pid, int exit_fd, bool quitting, guint grace_ms) {
    Watched w{pid, exit_fd, 0, 0, quitting, kPolls};
    if (exit_fd >= 0)
        w.exit_watch = purple_input_add(exit_fd, PURPLE_INPUT_READ, exited_cb, GINT_TO_POINTER(pid));
    if (quitting)
        w.timer = purple_timeout_add(grace_ms, grace_cb, GINT_TO_POINTER(pid));
    else if (exit_fd < 0)
        w.timer = purple_timeout_add(kPollMs, poll_cb, GINT_TO_POINTER(pid));
    watched.push_back(w);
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
    if (child_gone(pid)) {
        if (exit_fd >= 0)
            close(exit_fd);
        return;
    }
    watch(pid, exit_fd, false, 0);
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
