/* Killed tool processes must not linger as zombies, and waiting for one must
 * not stall the host: the main loop tells us when each one is gone. */
#include "child_reaper.h"

#include <eventloop.h>

#include <cerrno>
#include <list>

#include <sys/wait.h>
#include <unistd.h>

namespace meshcore {
namespace tool {
namespace {

constexpr guint kPollMs = 100;
/* A process that survives SIGKILL this long is beyond our help. */
constexpr int kPolls = 600;

struct Orphan {
    GPid pid;
    int exit_fd;
    guint source;
    int polls_left;
};

std::list<Orphan> orphans;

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

namespace {

void forget(std::list<Orphan>::iterator it) {
    if (it->exit_fd >= 0)
        close(it->exit_fd);
    orphans.erase(it);
}

std::list<Orphan>::iterator find_orphan(GPid pid) {
    for (auto it = orphans.begin(); it != orphans.end(); ++it)
        if (it->pid == pid)
            return it;
    return orphans.end();
}

void on_exit_fd(gpointer data, gint, PurpleInputCondition) noexcept {
    auto it = find_orphan(GPOINTER_TO_INT(data));
    if (it == orphans.end() || !child_gone(it->pid))
        return; /* readable means exited: the next wake-up reaps it */
    purple_input_remove(it->source);
    forget(it);
}

gboolean on_poll(gpointer data) noexcept {
    auto it = find_orphan(GPOINTER_TO_INT(data));
    if (it == orphans.end())
        return G_SOURCE_REMOVE;
    if (!child_gone(it->pid) && --it->polls_left > 0)
        return G_SOURCE_CONTINUE;
    forget(it);
    return G_SOURCE_REMOVE;
}

} // namespace

void reap_in_background(GPid pid, int exit_fd) {
    if (child_gone(pid)) {
        if (exit_fd >= 0)
            close(exit_fd);
        return;
    }
    Orphan orphan{pid, exit_fd, 0, kPolls};
    if (exit_fd >= 0)
        orphan.source =
            purple_input_add(exit_fd, PURPLE_INPUT_READ, on_exit_fd, GINT_TO_POINTER(pid));
    else
        orphan.source = purple_timeout_add(kPollMs, on_poll, GINT_TO_POINTER(pid));
    orphans.push_back(orphan);
}

} // namespace tool
} // namespace meshcore
