/* Leaving a channel: it stays closed until the user joins it again.
 *
 * libpurple asks the protocol to leave a chat when the user closes a joined
 * chat's window (or parts it, in bitlbee).  A disconnect marks every chat
 * left before close runs, and so does quitting the client (libpurple ends
 * all connections before it destroys conversations), so neither reaches
 * here; a client that closes its windows once it is quitting must not make
 * every channel stay closed after a restart either, hence the quitting
 * mark. */
#include "channels_internal.h"

#include <core.h>
#include <debug.h>
#include <signals.h>

namespace {

MeshcoreProtocolData *record_of(PurpleConnection *gc) {
    return gc ? static_cast<MeshcoreProtocolData *>(purple_connection_get_protocol_data(gc))
              : nullptr;
}

extern "C" void mark_quitting(void *) noexcept {
    for (GList *item = purple_connections_get_all(); item; item = item->next) {
        auto *gc = static_cast<PurpleConnection *>(item->data);
        PurplePlugin *prpl = purple_connection_get_prpl(gc);
        if (!prpl || g_strcmp0(purple_plugin_get_id(prpl), MESHCORE_PLUGIN_ID) != 0)
            continue;
        if (MeshcoreProtocolData *record = record_of(gc))
            record->quitting = TRUE;
    }
}

} // namespace

namespace meshcore {
namespace channels {

void watch_quitting(PurplePlugin *plugin) {
    if (void *core = purple_get_core())
        purple_signal_connect(core, "quitting", plugin, PURPLE_CALLBACK(mark_quitting), nullptr);
}

void free_channel_state(MeshcoreProtocolData *record) {
    free_pending_joins(record);
    free_add_offers(record);
    if (record->channel_kinds)
        g_hash_table_destroy(record->channel_kinds);
    record->channel_kinds = nullptr;
}

} // namespace channels
} // namespace meshcore

extern "C" void meshcore_chat_leave(PurpleConnection *gc, int id) noexcept {
    using namespace meshcore::channels;
    MeshcoreProtocolData *record = record_of(gc);
    if (!record)
        return;
    if (record->quitting) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Channel %d closed while the client quits: not left\n", id);
        return;
    }
    if (id < 0 || id >= kSlotLimit)
        return;
    remember_left(record, id, true);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Left channel %d; it stays closed until joined again\n", id);
}
