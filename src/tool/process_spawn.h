/* Starting the tool process and watching for its end. */
#ifndef MESHCORE_PROCESS_SPAWN_H
#define MESHCORE_PROCESS_SPAWN_H

#include <glib.h>

namespace meshcore {
namespace tool {

/* Starts argv[0], found on the search path, with standard input from the
 * null device, standard output and standard error into new pipes whose read
 * ends come back in *stdout_fd and *stderr_fd, and no other descriptor of the
 * host's.  The child leads a process group of its own (its pid), so that
 * whatever it starts can be ended with it.  The child is not reaped for the
 * caller.  FALSE with *error set when it cannot be started. */
bool spawn_tool(char **argv, GPid *pid, int *stdout_fd, int *stderr_fd, GError **error);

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

/* A descriptor that turns readable once the child has exited, or -1 where
 * the system offers none (the caller then polls). */
int open_exit_watch(GPid pid);

} // namespace tool
} // namespace meshcore

#endif
