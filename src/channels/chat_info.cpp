/* The join-chat form and the components a channel conversation is known by.
 *
 * libpurple takes the first chat-info entry's identifier as the key holding
 * a chat's name, both to find a buddy-list chat by name and to name an entry
 * without alias, so "channel" must come first. */
#include "meshcore.h"
#include "channels.h"

extern "C" {

GList *meshcore_chat_info(PurpleConnection *) {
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
 * conversation's name back into components with these defaults.  A name
 * alone would renumber a channel found as "General" on 4 to channel 0 and
 * send its text to the public channel, so a name this connection has seen
 * carries its number along. */
GHashTable *meshcore_chat_info_defaults(PurpleConnection *gc, const char *chat_name) {
    GHashTable *defaults = meshcore_components_new(chat_name ? chat_name : "Public", nullptr);
    auto *record =
        gc ? static_cast<MeshcoreProtocolData *>(purple_connection_get_protocol_data(gc)) : nullptr;
    gint32 channel = 0;
    if (chat_name && meshcore_known_channel_number(record, chat_name, &channel))
        g_hash_table_insert(defaults, const_cast<char *>("channel_id"),
                            g_strdup_printf("%d", channel));
    return defaults;
}

} // extern "C"
