/* The tool as a process: starting it and watching for its end, and
 * reaping it once it outlives its run. */
#ifndef MESHCORE_TOOL_PROCESS_H
#define MESHCORE_TOOL_PROCESS_H

#include "meshcore.h"

#include <glib.h>

#include <string>

/* Starting the tool process and watching for its end. */
namespace meshcore {
namespace tool {

/* Starts argv[0], found on the search path, with standard input from the
 * null device, standard output and standard error into new pipes whose read
 * ends come back in *stdout_fd and *stderr_fd, and no other descriptor of the
 * host's.  The child leads a process group of its own (its pid), so that
 * whatever it starts can be ended with it.  The child is not reaped for the
 * caller.  `envp` is its environment (the host's when null).  FALSE with
 * *error set when it cannot be started. */
bool spawn_tool(char **argv, char **envp, GPid *pid, int *stdout_fd, int *stderr_fd,
                GError **error);

/* The pipe ends the host keeps of a started tool. */
struct ToolPipes {
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

/* As spawn_tool, but with standard input from a new pipe whose write end
 * comes back in pipes->stdin_fd, and with `envp` as its environment (the
 * host's when null). */
bool spawn_tool_with_input(char **argv, char **envp, GPid *pid, ToolPipes *pipes,
                           GError **error);

/* Writes all of `text` to a child's input pipe `fd`, whose reader may be
 * gone, without the SIGPIPE that would end a host that does not ignore it.
 * FALSE when not all of it could be written. */
bool write_to_child(int fd, const std::string &text);

/* The environment every run and session of the tool gets: the host's, with
 * HOME a private folder of the plugin's (tool_home()).
 *
 * The tool keeps files under ~/.config/meshcore when that folder exists:
 * the history of every line its session read (every text the plugin sent,
 * and the key of every direct message's recipient), a log of every message
 * it sent and received, and start-up scripts it runs before the first
 * command (a terminal user's settings, whose output the plugin would read
 * as replies).  Those are the user's, for the tool in a terminal; the
 * plugin's conversations have libpurple's own logs, under the user's
 * control.  So the plugin's tool sees no such folder and writes nothing
 * there.  Nothing else of the tool's depends on HOME for the plugin: it is
 * always given the port (no default address), sends no login (no stored
 * passwords) and no scope.  Python itself looks for the packages of a
 * `pip install --user` under ~/.local: PYTHONUSERBASE keeps that pointing
 * at the user's real home. */
GStrvPtr tool_environment();

/* The private home: purple_user_dir()/meshcore/tool-home, made 0700. */
std::string tool_home();

/* A descriptor that turns readable once the child has exited, or -1 where
 * the system offers none (the caller then polls). */
int open_exit_watch(GPid pid);

} // namespace tool
} // namespace meshcore

/* The children of ours that outlive their owner: one registry for them all.
 *
 * A run's tool killed at close, a session asked to quit: each is watched
 * through the main loop until it is gone (a pidfd, or a slow poll where the
 * system has none), never waited for, since a process stuck in the kernel
 * on a wedged serial device must not stall the host.  At plugin unload
 * every watch and timer of the registry goes at once (end_watched_children),
 * so that none outlives our code. */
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
