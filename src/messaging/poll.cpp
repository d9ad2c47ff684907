/* Polling the radio for received messages. */
#include "meshcore.h"

#include <debug.h>

extern "C" gboolean meshcore_check_messages(gpointer data) {
    auto *record = static_cast<MeshcoreProtocolData *>(data);
    if (!record || !record->connected)
        return FALSE;
    if (record->poll_pending)
        return TRUE;
    static const char *const command[] = {"recv", nullptr};
    record->poll_pending = TRUE;
    execute_meshcore_cli(record, command, meshcore::RunPriority::Background,
                         [](MeshcoreProtocolData *r, meshcore::GCharPtr) {
                             r->poll_pending = FALSE;
                         });
    return TRUE;
}
