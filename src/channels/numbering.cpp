/* How a channel name or an id text becomes a channel number. */
#include "channels.h"

#include <cstdlib>
#include <cstring>

gint32 meshcore_read_channel_number(const char *text) {
    if (!text)
        return 0;
    /* atoi's grammar, read into 64 bits with wrap-around instead of the
     * undefined overflow of atoi itself. */
    const char *p = text;
    while (g_ascii_isspace(*p) || *p == '\v' || *p == '\f')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    guint64 value = 0;
    for (; g_ascii_isdigit(*p); ++p)
        value = value * 10 + guint64(*p - '0');
    if (negative)
        value = ~value + 1;
    return gint32(guint32(value & 0xffffffffu));
}

gint32 meshcore_channel_number_from_name(const char *name) {
    if (!name)
        return 0;
    if (g_str_has_prefix(name, "Channel_"))
        return meshcore_read_channel_number(name + strlen("Channel_"));
    if (strcmp(name, "#bot") == 0)
        return 2;
    if (strcmp(name, "#testing") == 0)
        return 3;
    if (name[0] == '#')
        return 1;
    return 0;
}

GHashTable *meshcore_components_new(const char *channel, const char *channel_id) {
    GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup(channel));
    if (channel_id)
        g_hash_table_insert(components, const_cast<char *>("channel_id"), g_strdup(channel_id));
    return components;
}

bool meshcore_known_channel_number(MeshcoreProtocolData *record, const char *name,
                                   gint32 *channel) {
    if (!record || !record->channel_names || !name)
        return false;
    bool found = false;
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, record->channel_names);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        gint32 number = GPOINTER_TO_INT(key);
        /* The lowest number wins when several carry the name: the same answer
         * every time, whatever the table's order. */
        if (strcmp(static_cast<const char *>(value), name) == 0 && (!found || number < *channel)) {
            *channel = number;
            found = true;
        }
    }
    return found;
}
