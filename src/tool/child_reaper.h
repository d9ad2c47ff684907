/* Reaping tool processes that outlive their run. */
#ifndef MESHCORE_CHILD_REAPER_H
#define MESHCORE_CHILD_REAPER_H

#include <glib.h>

namespace meshcore {
namespace tool {

/* Reaps `pid` (already sent SIGKILL, or exited) once it is gone, through the
 * main loop: a watch on `exit_fd` (a pidfd, taken over and closed here) or,
 * without one, a slow poll.  Never waits: a process stuck in the kernel on a
 * wedged serial device must not stall the host. */
void reap_in_background(GPid pid, int exit_fd);

/* What one look at a child found.  Hosts reap children behind our back
 * (Pidgin and Finch call waitpid(-1) on SIGCHLD, bitlbee ignores SIGCHLD):
 * then the child is gone and its status lost. */
enum class ChildState { Running, Reaped, ReapedByHost };

/* One waitpid(WNOHANG) on `pid`, again when a signal interrupts it; the
 * wait status into *status (when not NULL) if Reaped.  Never waits. */
ChildState look_at_child(GPid pid, int *status);

/* TRUE when the child is gone: reaped now (it had exited), or by the host
 * before.  Never waits. */
bool child_gone(GPid pid);

} // namespace tool
} // namespace meshcore

#endif
