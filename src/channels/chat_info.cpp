/* The join-chat form and the components a channel conversation is known by.
 *
 * libpurple takes the first chat-info entry's identifier as the key holding
 * a chat's name, both to find a buddy-list chat by name and to name an entry
 * without alias, so "channel" must come first. */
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

extern "C" {

GList *meshcore_chat_info(PurpleConnection *) noexcept {
    GList *entries = nullptr;
    struct proto_chat_entry *channel = g_new0(struct proto_chat_entry, 1);
    channel->label = "Channel";
    channel->identifier = "channel";
    channel->required = TRUE;
    entries = g_list_append(entries, channel);

    struct proto_chat_entry *channel_id = g_new0(struct proto_chat_entry, 1);
    channel_id->label = "Channel ID";
    channel_id->identifier = "channel_id";
    channel_id->required = FALSE;
    entries = g_list_append(entries, channel_id);
    return entries;
}

/* libpurple (Pidgin's rejoin after a reconnect, Finch, bitlbee) turns a
 * conversation's name back into components with these.  The join resolves
 * a name through the radio's own list, so the name alone is enough; the
 * slot goes along when the list names it, as an entry would carry it. */
GHashTable *meshcore_chat_info_defaults(PurpleConnection *gc, const char *chat_name) noexcept {
    const char *name = chat_name ? chat_name : "Public";
    GHashTable *defaults = meshcore::channels::components_new(name, nullptr);
    gint32 slot;
    if (meshcore::channels::slot_of_name(meshcore::channels::record_of(gc), name, &slot))
        g_hash_table_insert(defaults, const_cast<char *>("channel_id"),
                            g_strdup_printf("%d", slot));
    return defaults;
}

} // extern "C"
