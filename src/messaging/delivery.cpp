/* Delivering a received channel message into its channel's conversation.
 *
 * A channel's conversation has the slot number as its chat id.  A channel
 * whose conversation is not open gets it opened (the radio hands each
 * message over once, and a message not shown now is lost), unless the user
 * left that channel: then, as on IRC, it is not shown, only logged. */
#include "contacts.h"
#include "../channels/channels.h"

#include <debug.h>
#include <server.h>
#include <util.h>

namespace {

using meshcore::GCharPtr;
using meshcore::GStrvPtr;
using meshcore::messaging::ReceivedMessage;

/* Radio texts are "SENDER: BODY"; the sending radio puts its name in front. */
struct SenderAndBody {
    GStrvPtr pieces;
    GCharPtr sender;
    const char *body = nullptr;
};

SenderAndBody split_sender(const char *text) {
    SenderAndBody split;
    split.pieces.reset(g_strsplit(text, ": ", 2));
    char **pieces = split.pieces.get();
    if (pieces[0] && pieces[1]) {
        split.sender.reset(g_strdup(meshcore::messaging::printable_name(pieces[0]).c_str()));
        split.body = pieces[1];
    } else {
        split.sender.reset(g_strdup("Unknown"));
        split.body = text;
    }
    return split;
}

/* Names that libpurple, or the user, would take for the user's own: a peer
 * may call its node anything, and libpurple flags a line whose sender is
 * the chat's nick as sent by the user. */
bool is_own_name(meshcore::Connection *record, PurpleConversation *conv, const char *sender) {
    PurpleAccount *account = purple_connection_get_account(record->gc());
    const char *own[] = {purple_account_get_username(account), record->node_name(),
                         purple_conv_chat_get_nick(purple_conversation_get_chat_data(conv))};
    GCharPtr normalized(g_strdup(purple_normalize(account, sender)));
    for (const char *name : own)
        if (name && *name && g_strcmp0(normalized.get(), purple_normalize(account, name)) == 0)
            return true;
    return false;
}

/* The sender as shown: a peer bearing the user's own name is marked so that
 * its line cannot pass for one the user wrote. */
GCharPtr shown_sender(meshcore::Connection *record, PurpleConversation *conv,
                      const char *sender) {
    if (!*sender || !is_own_name(record, conv, sender))
        return GCharPtr(g_strdup(sender));
    return GCharPtr(g_strdup_printf("%s (other node)", sender));
}

void add_member(meshcore::Connection *record, PurpleConversation *conv, const char *user);

} // namespace

namespace meshcore {
namespace messaging {

void deliver_channel_message(meshcore::Connection *record, const ReceivedMessage &message) {
    SenderAndBody split = split_sender(message.text);
    GCharPtr text = decorated_text(split.body, message.hops, message.snr, false);
    PurpleConversation *conv =
        meshcore::channels::conversation_for_message(record, message.channel);
    if (!conv) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Not shown, channel %" G_GINT64_FORMAT ": %s: %s\n", message.channel,
                          split.sender.get(), text.get());
        return;
    }
    GCharPtr sender = shown_sender(record, conv, split.sender.get());
    add_member(record, conv, sender.get());

    GCharPtr shown(meshcore::messaging::text_to_display(text.get()));
    int chat_id = purple_conv_chat_get_id(purple_conversation_get_chat_data(conv));
    serv_got_chat_in(record->gc(), chat_id, sender.get(), PURPLE_MESSAGE_RECV, shown.get(),
                     sent_time(message.object, time(nullptr)));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Delivered message from %s to channel %" G_GINT64_FORMAT ": %s\n",
                      split.sender.get(), message.channel, text.get());
}

} // namespace messaging
} // namespace meshcore

/* A speaker joins the member list as an arrival, so that the host does not
 * print a member list of one before the first line (Finch does for anything
 * else); libpurple's "entered the room" notice, which would come right
 * before the speaker's own first line, is kept quiet through the
 * "chat-buddy-joining" signal that libpurple offers for this. */
extern "C" {
static gboolean meshcore_quiet_speaker_arrival(PurpleConversation *conv, const char *,
                                               PurpleConvChatBuddyFlags, gpointer data) noexcept {
    auto *record = static_cast<meshcore::Connection *>(data);
    return record->messaging() && record->messaging()->adding_speaker &&
           purple_conversation_get_gc(conv) == record->gc();
}
}

namespace {

void hook_quiet_arrivals(meshcore::Connection *record) {
    meshcore::MessagingState &state = meshcore::messaging::state_of(record);
    if (state.arrivals_hooked)
        return;
    purple_signal_connect(purple_conversations_get_handle(), "chat-buddy-joining", &state,
                          PURPLE_CALLBACK(meshcore_quiet_speaker_arrival), record);
    state.arrivals_hooked = true;
}

void add_member(meshcore::Connection *record, PurpleConversation *conv, const char *user) {
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    if (!user || !*user || !chat || purple_conv_chat_find_user(chat, user))
        return;
    hook_quiet_arrivals(record);
    meshcore::MessagingState &state = meshcore::messaging::state_of(record);
    state.adding_speaker = true;
    purple_conv_chat_add_user(chat, user, nullptr, PURPLE_CBFLAGS_NONE, TRUE);
    state.adding_speaker = false;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added new user '%s' to channel %d\n", user,
                      purple_conv_chat_get_id(chat));
}

} // namespace
