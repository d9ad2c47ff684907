/* The join-chat form and the components a channel conversation is known by.
 *
 * libpurple takes the first chat-info entry's identifier as the key holding
 * a chat's name, both to find a buddy-list chat by name and to name an entry
 * without alias, so "channel" must come first. */
#include "meshcore.h"
#include "channels.h"

#include <blist.h>

#include <cstring>

namespace {

/* The lowest chat id among the account's chat conversations named exactly
 * `name`.  Conversations outlive a disconnect (they are only marked as
 * left) and keep the chat id, that is the channel number, their join gave
 * them. */
bool conversation_channel(PurpleAccount *account, const char *name, gint32 *channel) {
    bool found = false;
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        if (purple_conversation_get_account(conv) != account ||
            g_strcmp0(purple_conversation_get_name(conv), name) != 0)
            continue;
        PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
        if (!chat)
            continue;
        gint32 id = purple_conv_chat_get_id(chat);
        if (!found || id < *channel)
            *channel = id;
        found = true;
    }
    return found;
}

/* The number stored with the account's buddy-list entry of that name. */
bool entry_channel(PurpleAccount *account, const char *name, gint32 *channel) {
    PurpleChat *entry = purple_blist_find_chat(account, name);
    GHashTable *components = entry ? purple_chat_get_components(entry) : nullptr;
    auto *id_text =
        components ? static_cast<const char *>(g_hash_table_lookup(components, "channel_id"))
                   : nullptr;
    if (!id_text)
        return false;
    *channel = meshcore_read_channel_number(id_text);
    return true;
}

/* What this account has seen `name` stand for: this connection's joins
 * first, then conversations left open across a reconnect, then the entries
 * discovery stored in the buddy list. */
bool seen_channel(PurpleConnection *gc, const char *name, gint32 *channel) {
    auto *record = static_cast<MeshcoreProtocolData *>(purple_connection_get_protocol_data(gc));
    if (meshcore_known_channel_number(record, name, channel))
        return true;
    PurpleAccount *account = purple_connection_get_account(gc);
    return account &&
           (conversation_channel(account, name, channel) || entry_channel(account, name, channel));
}

} // namespace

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
 * conversation's name back into components with these defaults.  A name
 * alone would renumber a channel found as "General" on 4 to channel 0 and
 * send its text to the public channel, so a name this account has seen
 * carries its number along.  A reconnect starts a new connection that has
 * joined nothing yet when the host rejoins, hence the account-wide lookup. */
GHashTable *meshcore_chat_info_defaults(PurpleConnection *gc, const char *chat_name) noexcept {
    GHashTable *defaults = meshcore_components_new(chat_name ? chat_name : "Public", nullptr);
    gint32 channel = 0;
    if (gc && chat_name && *chat_name && seen_channel(gc, chat_name, &channel))
        g_hash_table_insert(defaults, const_cast<char *>("channel_id"),
                            g_strdup_printf("%d", channel));
    return defaults;
}

} // extern "C"
