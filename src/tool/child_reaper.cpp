/* Killed tool processes must not linger as zombies, and waiting for one must
 * not stall the host: a short bounded wait, then a slow background poll. */
#include "child_reaper.h"

#include <cerrno>
#include <vector>

#include <sys/wait.h>

namespace meshcore {
namespace {

constexpr int kQuickWaitMs = 200;
constexpr guint kBackgroundPollMs = 100;
/* A process that survives SIGKILL this long is beyond our help. */
constexpr int kBackgroundPolls = 600;

struct Orphan {
    GPid pid;
    int polls_left;
};

std::vector<Orphan> orphans;
guint orphan_source = 0;

/* TRUE when the child is gone (reaped now, or by someone else before). */
bool reaped_now(GPid pid, int *wait_status) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            *wait_status = status;
            return true;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0;
    }
}

gboolean poll_orphans(gpointer) noexcept {
    for (auto it = orphans.begin(); it != orphans.end();) {
        int status = 0;
        if (reaped_now(it->pid, &status) || --it->polls_left <= 0)
            it = orphans.erase(it);
        else
            ++it;
    }
    if (!orphans.empty())
        return G_SOURCE_CONTINUE;
    orphan_source = 0;
    return G_SOURCE_REMOVE;
}

} // namespace

bool reap_killed_child(GPid pid, int *wait_status) {
    for (int waited = 0; waited < kQuickWaitMs; ++waited) {
        if (reaped_now(pid, wait_status))
            return true;
        g_usleep(1000);
    }
    orphans.push_back({pid, kBackgroundPolls});
    if (!orphan_source)
        orphan_source = g_timeout_add(kBackgroundPollMs, poll_orphans, nullptr);
    return false;
}

guint orphaned_children(void) {
    return orphans.size();
}

} // namespace meshcore
