/* Delivering a received channel message into its channel's conversation.
 *
 * A channel's conversation has the channel number as its chat id, so the
 * message names its conversation directly.  A channel whose conversation is
 * not open (never joined, or closed by the user) gets it opened: the radio
 * hands each message over once, and a message not shown now is lost. */
#include "messaging.h"

#include <debug.h>
#include <server.h>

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
        split.sender.reset(g_strdup(pieces[0]));
        split.body = pieces[1];
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Extracted sender: '%s', message: '%s'\n",
                          split.sender.get(), split.body);
    } else {
        split.sender.reset(g_strdup("Unknown"));
        split.body = text;
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Could not extract sender from: '%s'\n",
                          text);
    }
    return split;
}

/* Hop count and signal quality, shown when there is something to show. */
GCharPtr decorated_text(const char *body, gint64 hops, double snr) {
    if (hops > 0 || snr != 0.0)
        return GCharPtr(g_strdup_printf("%s [%" G_GINT64_FORMAT " hops, SNR: %.1fdB]", body,
                                        hops, snr));
    return GCharPtr(g_strdup(body));
}

/* The name a join gave the channel; else the name that numbers back to it. */
GCharPtr channel_conversation_name(MeshcoreProtocolData *record, int chat_id) {
    auto *joined = static_cast<const char *>(
        record->channel_names ? g_hash_table_lookup(record->channel_names, GINT_TO_POINTER(chat_id))
                              : nullptr);
    if (joined && *joined)
        return GCharPtr(g_strdup(joined));
    if (chat_id == 0)
        return GCharPtr(g_strdup("Public"));
    return GCharPtr(g_strdup_printf("Channel_%d", chat_id));
}

/* Opens it the way the user's own join would, so the channel tables and the
 * member list come out the same. */
void open_channel_conversation(MeshcoreProtocolData *record, int chat_id) {
    GCharPtr name = channel_conversation_name(record, chat_id);
    GCharPtr id(g_strdup_printf("%d", chat_id));
    meshcore::GHashTablePtr components(meshcore_components_new(name.get(), id.get()));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Opening conversation '%s' for channel %d\n",
                      name.get(), chat_id);
    meshcore_join_chat(record->gc, components.get());
}

PurpleConversation *channel_conversation(MeshcoreProtocolData *record, gint64 channel,
                                         int chat_id) {
    PurpleConversation *conv = purple_find_chat(record->gc, chat_id);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Looking for conversation with ID %" G_GINT64_FORMAT ", found: %s\n",
                      channel, conv ? "YES" : "NO");
    if (conv)
        return conv;
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         "No conversation found for channel %" G_GINT64_FORMAT "\n", channel);
    open_channel_conversation(record, chat_id);
    return purple_find_chat(record->gc, chat_id);
}

} // namespace

namespace meshcore {
namespace messaging {

int chat_id_of_channel(gint64 channel) {
    return int(gint32(guint32(guint64(channel) & 0xffffffffu)));
}

void deliver_channel_message(MeshcoreProtocolData *record, const ReceivedMessage &message) {
    SenderAndBody split = split_sender(message.text);
    int chat_id = chat_id_of_channel(message.channel);
    if (!channel_conversation(record, message.channel, chat_id)) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "Could not open a conversation for channel %" G_GINT64_FORMAT
                             "; message from %s lost\n",
                             message.channel, split.sender.get());
        return;
    }
    add_user_to_channel(record, chat_id, split.sender.get());

    GCharPtr text = decorated_text(split.body, message.hops, message.snr);
    GCharPtr shown(meshcore_text_to_display(text.get()));
    serv_got_chat_in(record->gc, chat_id, split.sender.get(), PURPLE_MESSAGE_RECV, shown.get(),
                     sent_time(message.object, time(nullptr)));
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Delivered message from %s to channel %" G_GINT64_FORMAT ": %s\n",
                      split.sender.get(), message.channel, text.get());
}

} // namespace messaging
} // namespace meshcore

void add_user_to_channel(MeshcoreProtocolData *record, int channel, const char *user) {
    if (!user || !*user)
        return;
    PurpleConversation *conv = purple_find_chat(record->gc, channel);
    if (!conv)
        return;
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    if (!chat || purple_conv_chat_find_user(chat, user))
        return;
    purple_conv_chat_add_user(chat, user, nullptr, PURPLE_CBFLAGS_NONE, FALSE);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added new user '%s' to channel %d\n", user,
                      channel);
}
