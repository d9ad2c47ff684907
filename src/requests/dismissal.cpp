#include "requests/dismissal.h"

#include "meshcore.h"

#include <debug.h>
#include <request.h>

#include <map>
#include <utility>

namespace {

/* The host's request functions, and the copy of them the plugin installs
 * with its own close in front. */
PurpleRequestUiOps *host_ops = nullptr;
PurpleRequestUiOps watching_ops;

/* Never destroyed: a host may close its requests from an exit handler,
 * after static objects are gone. */
std::map<void *, std::function<void()>> &watched() {
    static auto *requests = new std::map<void *, std::function<void()>>();
    return *requests;
}

extern "C" void meshcore_close_request(PurpleRequestType type, void *ui_handle) noexcept {
    if (host_ops && host_ops->close_request)
        host_ops->close_request(type, ui_handle);
    try {
        auto it = watched().find(ui_handle);
        if (it == watched().end())
            return;
        std::function<void()> closed = std::move(it->second);
        watched().erase(it);
        closed();
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not follow a closed question\n");
    }
}

} // namespace

namespace meshcore {
namespace requests {

void on_close(void *ui_handle, std::function<void()> closed) {
    if (!ui_handle)
        return;
    PurpleRequestUiOps *current = purple_request_get_ui_ops();
    if (!current)
        return;
    if (current != &watching_ops) {
        host_ops = current;
        watching_ops = *current;
        watching_ops.close_request = meshcore_close_request;
        purple_request_set_ui_ops(&watching_ops);
    }
    watched()[ui_handle] = std::move(closed);
}

void stop_watching() {
    if (purple_request_get_ui_ops() == &watching_ops)
        purple_request_set_ui_ops(host_ops);
    host_ops = nullptr;
    watched().clear();
}

} // namespace requests
} // namespace meshcore
