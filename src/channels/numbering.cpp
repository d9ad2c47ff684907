/* Chat components and chat ids. */
#include "channels.h"

gint32 meshcore_chat_id_of(gint64 channel) {
    return gint32(guint32(guint64(channel) & 0xffffffffu));
}

GHashTable *meshcore_components_new(const char *channel, const char *channel_id) {
    GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup(channel));
    if (channel_id)
        g_hash_table_insert(components, const_cast<char *>("channel_id"), g_strdup(channel_id));
    return components;
}
