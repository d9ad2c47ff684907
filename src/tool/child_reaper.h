/* Reaping a tool process that was killed. */
#ifndef MESHCORE_CHILD_REAPER_H
#define MESHCORE_CHILD_REAPER_H

#include <glib.h>

namespace meshcore {

/* Waits briefly for a child that was just sent SIGKILL.  Returns TRUE with
 * its wait status once it is gone (or already reaped by the host).  A child
 * that does not die at once (stuck in the kernel on a wedged serial device)
 * is left to a background reaper so the host's main loop never waits on it;
 * then FALSE. */
bool reap_killed_child(GPid pid, int *wait_status);

/* Children still waited for in the background (for tests). */
guint orphaned_children(void);

} // namespace meshcore

#endif
