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

/* Reaping tool processes that outlive their run. */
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
