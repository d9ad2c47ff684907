/* What the channel side keeps per connection beyond what libpurple holds:
 * the slot table, joins still waiting for the channel list, questions still
 * on screen.  The record owns it and gives it back at close. */
#include "channels_internal.h"

namespace meshcore {
namespace channels {

ChannelState::ChannelState()
    : names(g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free)),
      kinds(g_hash_table_new(g_direct_hash, g_direct_equal)) {}

/* The offers' dialogs need the record; free_channel_state has closed them.
 * The waiting joins' tables go with their holders. */
ChannelState::~ChannelState() = default;

void free_channel_state(meshcore::Connection *record) {
    free_add_offers(record);
}

} // namespace channels
} // namespace meshcore
