/* Joining a channel conversation.
 *
 * The conversation's chat id is its channel number: a received message names
 * its conversation directly, and the id libpurple passes with a typed message
 * names the channel to send to.  Joining is local: nothing goes to the radio. */
#include "channels.h"

#include <debug.h>

namespace {

void add_self_to_members(PurpleConnection *gc, gint32 chat_id) {
    PurpleConversation *conv = purple_find_chat(gc, chat_id);
    PurpleConvChat *chat = conv ? purple_conversation_get_chat_data(conv) : nullptr;
    if (!chat)
        return;
    const char *user = purple_account_get_username(purple_connection_get_account(gc));
    purple_conv_chat_add_user(chat, user, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added self (%s) to chat %d\n", user, chat_id);
}

void populate_channel_users(MeshcoreProtocolData *, int channel) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Channel %d ready for dynamic user tracking (no default users)\n", channel);
}

} // namespace

extern "C" void meshcore_join_chat(PurpleConnection *gc, GHashTable *components) {
    auto *record = static_cast<MeshcoreProtocolData *>(purple_connection_get_protocol_data(gc));
    auto *name = static_cast<const char *>(g_hash_table_lookup(components, "channel"));
    auto *id_text = static_cast<const char *>(g_hash_table_lookup(components, "channel_id"));
    if (!name || !record)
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
    serv_got_joined_chat(gc, channel, name);
    g_hash_table_insert(record->chat_channels, GINT_TO_POINTER(channel),
                        GINT_TO_POINTER(channel));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "MAPPING: Pidgin chat ID %d \xE2\x86\x92 meshcore channel %d (%s)\n",
                      channel, channel, name);

    add_self_to_members(gc, channel);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Joined chat room: %s (Pidgin ID: %d, Meshcore ID: %d)\n", name, channel,
                      channel);
    populate_channel_users(record, channel);
}
