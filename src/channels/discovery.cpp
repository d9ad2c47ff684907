/* Channel discovery: the radio's channel list into the buddy list. */
#include "channels.h"

#include <debug.h>

void debug_channels_json(MeshcoreProtocolData *record) {
    static const char *const command[] = {"get_channels", nullptr};
    execute_meshcore_cli(record, command, meshcore::RunPriority::Background,
                         [](MeshcoreProtocolData *, meshcore::GCharPtr output) {
                             if (output)
                                 purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                                                   "Raw channels JSON: %s\n", output.get());
                             else
                                 purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                                                      "Failed to get channels for debugging\n");
                         });
}

extern "C" gboolean meshcore_discover_network(gpointer data) {
    auto *record = static_cast<MeshcoreProtocolData *>(data);
    if (!record || !record->connected)
        return FALSE;
    if (record->discovery_pending)
        return TRUE;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== STARTING NETWORK DISCOVERY ===\n");
    static const char *const command[] = {"get_channels", nullptr};
    record->discovery_pending = TRUE;
    execute_meshcore_cli(record, command, meshcore::RunPriority::Background,
                         [](MeshcoreProtocolData *r, meshcore::GCharPtr output) {
                             r->discovery_pending = FALSE;
                             if (!output)
                                 purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                                                      "Failed to discover channels\n");
                             purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                                               "=== NETWORK DISCOVERY COMPLETE ===\n");
                         });
    return TRUE;
}
