/* Channel conversations: one per slot, its chat id the slot number.
 *
 * libpurple keeps a conversation after its chat is left (a disconnect marks
 * every chat left), and purple_find_chat finds those too; only one the user
 * is in counts as open here. */
#include "channels_internal.h"
#include "messaging/messaging.h"

#include <debug.h>
#include <server.h>

namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

constexpr const char *kGoneKey = "meshcore-gone";

PurpleConversation *find_slot_conversation(PurpleAccount *account, gint32 slot, bool joined) {
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
        if (purple_conversation_get_account(conv) != account || !chat ||
            purple_conv_chat_get_id(chat) != slot)
            continue;
        if (!joined || !purple_conv_chat_has_left(chat))
            return conv;
    }
    return nullptr;
}

/* The user is a member under the chat's nick: that is the name libpurple
 * marks as the user's own in the member list and in received lines.
 * bitlbee puts the user in every chat itself, under the account's name;
 * the node name there would be a second member beside the user, and a
 * buddy of its own. */
void add_self(PurpleConversation *conv) {
    if (meshcore::messaging::host_is_bitlbee())
        return;
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    const char *nick = purple_conv_chat_get_nick(chat);
    if (!nick || purple_conv_chat_find_user(chat, nick))
        return;
    purple_conv_chat_add_user(chat, nick, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
}

/* A left conversation of the slot under an older name is taken back under
 * the radio's name rather than opening a second window. */
void rename_to(PurpleConversation *conv, const char *name) {
    if (g_strcmp0(purple_conversation_get_name(conv), name) == 0)
        return;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Channel '%s' is now '%s'\n",
                      purple_conversation_get_name(conv), name);
    purple_conversation_set_name(conv, name);
}

PurpleConversation *join_as(meshcore::Connection *record, gint32 slot, const char *name) {
    PurpleConnection *gc = record->gc();
    PurpleAccount *account = purple_connection_get_account(gc);
    PurpleConversation *conv = find_slot_conversation(account, slot, true);
    if (!conv) {
        if (PurpleConversation *left = find_slot_conversation(account, slot, false))
            rename_to(left, name);
        conv = serv_got_joined_chat(gc, slot, name);
    }
    if (conv)
        add_self(conv);
    return conv;
}

/* The topic says what the channel is: which slot, and who can read it. */
void describe(meshcore::Connection *record, PurpleConversation *conv, gint32 slot) {
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    std::string topic = slot_description(record, slot);
    if (g_strcmp0(purple_conv_chat_get_topic(chat), topic.c_str()) != 0)
        purple_conv_chat_set_topic(chat, nullptr, topic.c_str());
}

} // namespace

PurpleConversation *joined_conversation(PurpleConnection *gc, gint32 slot) {
    return find_slot_conversation(purple_connection_get_account(gc), slot, true);
}

PurpleConversation *slot_conversation(PurpleConnection *gc, gint32 slot) {
    PurpleAccount *account = purple_connection_get_account(gc);
    PurpleConversation *joined = find_slot_conversation(account, slot, true);
    return joined ? joined : find_slot_conversation(account, slot, false);
}

PurpleConversation *open_slot(meshcore::Connection *record, gint32 slot) {
    const char *name = slot_name(record, slot);
    if (!name)
        return nullptr;
    if (PurpleConversation *open = joined_conversation(record->gc(), slot))
        rename_to(open, name);
    PurpleConversation *conv = join_as(record, slot, name);
    if (!conv)
        return nullptr;
    purple_conversation_set_data(conv, kGoneKey, nullptr);
    describe(record, conv, slot);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Joined channel '%s' on slot %d\n", name, slot);
    return conv;
}

PurpleConversation *open_placeholder(meshcore::Connection *record, gint32 slot) {
    if (PurpleConversation *open = joined_conversation(record->gc(), slot))
        return open;
    GCharPtr name(g_strdup_printf("Channel_%d", slot));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Slot %d is not in the radio's channel list yet; opening '%s'\n", slot,
                      name.get());
    return join_as(record, slot, name.get());
}

/* The window stays, so that what the user types there meets a refusal
 * notice (libpurple shows nothing in a chat it counts as left). */
void mark_gone(PurpleConversation *conv, gint32 slot) {
    if (purple_conversation_get_data(conv, kGoneKey))
        return;
    purple_conversation_set_data(conv, kGoneKey, GINT_TO_POINTER(TRUE));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Channel '%s' (slot %d) is gone from the radio\n",
                      purple_conversation_get_name(conv), slot);
    meshcore::messaging::write_notice(
        conv, "This channel is no longer on the radio; nothing typed here is sent.",
        PURPLE_MESSAGE_SYSTEM);
}

} // namespace channels
} // namespace meshcore
