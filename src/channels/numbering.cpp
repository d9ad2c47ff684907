/* Chat components as the host stores them. */
#include "channels_internal.h"

namespace meshcore {
namespace channels {

GHashTable *components_new(const char *channel, const char *channel_id) {
    GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup(channel));
    if (channel_id)
        g_hash_table_insert(components, const_cast<char *>("channel_id"), g_strdup(channel_id));
    return components;
}

} // namespace channels
} // namespace meshcore
