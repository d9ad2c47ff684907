/* Reaping tool processes that outlive their run. */
#ifndef MESHCORE_CHILD_REAPER_H
#define MESHCORE_CHILD_REAPER_H

#include <glib.h>

namespace meshcore {

/* Reaps `pid` (already sent SIGKILL, or exited) once it is gone, through the
 * main loop: a watch on `exit_fd` (a pidfd, taken over and closed here) or,
 * without one, a slow poll.  Never waits: a process stuck in the kernel on a
 * wedged serial device must not stall the host. */
void reap_in_background(GPid pid, int exit_fd);

/* TRUE when the child is gone: reaped now (it had exited), or by the host
 * before.  Never waits. */
bool child_gone(GPid pid);

} // namespace meshcore

#endif
