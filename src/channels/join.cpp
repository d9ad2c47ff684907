/* Joining a channel conversation.
 *
 * The conversation's chat id is its channel number: a received message names
 * its conversation directly, and the id libpurple passes with a typed message
 * names the channel to send to.  Joining is local: nothing goes to the radio. */
#include "channels.h"

#include <debug.h>

namespace {

/* This connection's joined conversation of that name and chat id.  Hosts
 * send a join for a channel whose conversation is open (Pidgin does for a
 * double click on its buddy-list entry); libpurple would open a second
 * window of the same name for it. */
PurpleConversation *open_conversation(PurpleConnection *gc, gint32 chat_id, const char *name) {
    PurpleAccount *account = purple_connection_get_account(gc);
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
        if (purple_conversation_get_account(conv) == account && chat &&
            !purple_conv_chat_has_left(chat) && purple_conv_chat_get_id(chat) == chat_id &&
            g_strcmp0(purple_conversation_get_name(conv), name) == 0)
            return conv;
    }
    return nullptr;
}

/* Into the conversation this join opened: with two names on one number,
 * looking it up by chat id could find the other one. */
void add_self_to_members(PurpleConnection *gc, PurpleConversation *conv, gint32 chat_id) {
    PurpleConvChat *chat = conv ? purple_conversation_get_chat_data(conv) : nullptr;
    if (!chat)
        return;
    const char *user = purple_account_get_username(purple_connection_get_account(gc));
    /* libpurple lists a name added twice twice. */
    if (purple_conv_chat_find_user(chat, user))
        return;
    purple_conv_chat_add_user(chat, user, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added self (%s) to chat %d\n", user, chat_id);
}

void populate_channel_users(MeshcoreProtocolData *, int channel) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Channel %d ready for dynamic user tracking (no default users)\n", channel);
}

} // namespace

extern "C" void meshcore_join_chat(PurpleConnection *gc, GHashTable *components) noexcept {
    auto *record = static_cast<MeshcoreProtocolData *>(purple_connection_get_protocol_data(gc));
    auto *name = static_cast<const char *>(g_hash_table_lookup(components, "channel"));
    auto *id_text = static_cast<const char *>(g_hash_table_lookup(components, "channel_id"));
    /* libpurple cannot hold a chat without a name: it refuses to look one up. */
    if (!name || !*name || !record)
        return;

    gint32 channel;
    if (id_text) {
        channel = meshcore_read_channel_number(id_text);
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Using provided channel ID: %d for '%s'\n",
                          channel, name);
    } else {
        channel = meshcore_channel_number_from_name(name);
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Extracted channel ID: %d from name '%s'\n",
                          channel, name);
    }

    g_hash_table_insert(record->channel_names, GINT_TO_POINTER(channel), g_strdup(name));
    PurpleConversation *conv = open_conversation(gc, channel, name);
    if (!conv)
        conv = serv_got_joined_chat(gc, channel, name);
    g_hash_table_insert(record->chat_channels, GINT_TO_POINTER(channel),
                        GINT_TO_POINTER(channel));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "MAPPING: Pidgin chat ID %d \xE2\x86\x92 meshcore channel %d (%s)\n",
                      channel, channel, name);

    add_self_to_members(gc, conv, channel);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Joined chat room: %s (Pidgin ID: %d, Meshcore ID: %d)\n", name, channel,
                      channel);
    populate_channel_users(record, channel);
}
