/* The children of ours that outlive their owner: one registry for them all.
 *
 * A run's tool killed at close, a session asked to quit: each is watched
 * through the main loop until it is gone (a pidfd, or a slow poll where the
 * system has none), never waited for, since a process stuck in the kernel
 * on a wedged serial device must not stall the host.  At plugin unload
 * every watch and timer of the registry goes at once (end_watched_children),
 * so that none outlives our code. */
#ifndef MESHCORE_CHILD_REAPER_H
#define MESHCORE_CHILD_REAPER_H

#include <glib.h>

namespace meshcore {
namespace tool {

/* Reaps `pid` (already sent SIGKILL, or exited) once it is gone.  `exit_fd`
 * (a pidfd, or -1) is taken over and closed here. */
void reap_in_background(GPid pid, int exit_fd);

/* `pid` leads its process group and was asked to quit: it gets `grace_ms`
 * to end by itself, then its group is killed and it is reaped as above. */
void let_quit_in_background(GPid pid, guint grace_ms);

/* Kills `pid`'s process group and `pid` itself, unless it is gone already
 * (only until it is reaped can neither its pid nor its group be anyone
 * else's), and reaps it as above. */
void kill_and_reap(GPid pid);

/* Children still given time to quit. */
guint children_quitting();
/* Children the registry still watches, quitting or killed. */
guint children_watched();

/* Plugin unload: a child still quitting is killed with its group, one last
 * look reaps whoever has gone, and every watch and timer of the registry
 * is removed.  Never waits. */
void end_watched_children();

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
