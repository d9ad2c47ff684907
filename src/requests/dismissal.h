#pragma once

#include <functional>

namespace meshcore {
namespace requests {

/* Pidgin and Finch close a question's window (its close button, Escape)
 * without calling any of its answers, and libpurple tells a protocol
 * nothing of it: a text waiting on the question would be lost without a
 * word.  `closed` is called once the host closes the request `ui_handle`
 * (what purple_request_action returned), whether or not an answer came
 * first: it looks whether its question still waits.  Nothing is watched
 * when the host has no request dialogs. */
void on_close(void *ui_handle, std::function<void()> closed);

/* Gives the host its request handling back (the plugin's unload). */
void stop_watching();

} // namespace requests
} // namespace meshcore
