/* What the channel side keeps in the record beyond the slot names, freed
 * when the connection closes: joins still waiting for the channel list,
 * questions still on screen, and the slots' kinds. */
#include "channels_internal.h"

namespace meshcore {
namespace channels {

void free_channel_state(MeshcoreProtocolData *record) {
    free_pending_joins(record);
    free_add_offers(record);
    if (record->channel_kinds)
        g_hash_table_destroy(record->channel_kinds);
    record->channel_kinds = nullptr;
}

} // namespace channels
} // namespace meshcore
