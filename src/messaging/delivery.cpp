/* Delivering a received channel message into its channel's conversation.
 *
 * A channel's conversation has the slot number as its chat id.  A channel
 * whose conversation is not open gets it opened (the radio hands each
 * message over once, and a message not shown now is lost), unless the user
 * left that channel: then, as on IRC, it stays closed, and the message goes
 * to the channel's log and waits to be shown when the user joins again. */
#include "contacts.h"
#include "../channels/channels.h"

#include <debug.h>
#include <prefs.h>
#include <server.h>
#include <util.h>

namespace {

using meshcore::GCharPtr;
using meshcore::GStrvPtr;
using meshcore::messaging::ReceivedMessage;

/* Radio texts are "SENDER: BODY"; the sending radio puts its name in front. */
const char *const kUnnamedSender = "Unknown";

struct SenderAndBody {
    GStrvPtr pieces;
    GCharPtr sender;
    const char *body = nullptr;
};

SenderAndBody split_sender(const char *text) {
    SenderAndBody split;
    split.pieces.reset(g_strsplit(text, ": ", 2));
    char **pieces = split.pieces.get();
    std::string name = pieces[0] && pieces[1] ? meshcore::messaging::printable_name(pieces[0])
                                              : std::string();
    GCharPtr blank_stripped(g_strstrip(g_strdup(name.c_str())));
    if (pieces[0] && pieces[1] && *blank_stripped) {
        split.sender.reset(g_strdup(name.c_str()));
        split.body = pieces[1];
    } else if (pieces[0] && pieces[1]) {
        /* ": text": no name, and none may stand in for it (libpurple would
         * show the channel's own). */
        split.sender.reset(g_strdup(kUnnamedSender));
        split.body = pieces[1];
    } else {
        split.sender.reset(g_strdup(kUnnamedSender));
        split.body = text;
    }
    return split;
}

/* The sender as shown: a peer bearing the user's own name (or the chat's
 * nick, which libpurple flags as the user's own line) is marked so that
 * its line cannot pass for one the user wrote. */
GCharPtr shown_sender(meshcore::Connection *record, PurpleConversation *conv,
                      const char *sender) {
    const char *nick =
        conv ? purple_conv_chat_get_nick(purple_conversation_get_chat_data(conv)) : nullptr;
    if (!meshcore::messaging::is_users_name(record, sender, nick))
        return GCharPtr(g_strdup(sender));
    return GCharPtr(g_strdup_printf("%s%s", sender, meshcore::messaging::kOtherNodeMark));
}

void add_member(meshcore::Connection *record, PurpleConversation *conv, const char *user);

/* A closed channel keeps this many lines to show when it is opened again;
 * what came before them is in its log (when the user keeps chat logs). */
constexpr size_t kClosedChannelLinesKept = 100;

/* Nothing on a mesh keeps a copy of a message: one that arrives while the
 * user has its channel closed is written to the channel's log, as it would
 * be with the window open, and kept to be shown when the user opens it. */
void keep_for_closed_channel(meshcore::Connection *record, gint32 slot, const std::string &name,
                             const char *sender, const char *html, time_t when) {
    meshcore::messaging::ClosedChannel &closed =
        meshcore::messaging::state_of(record).closed_channels[slot];
    if (purple_prefs_get_bool("/purple/logging/log_chats")) {
        if (!closed.log)
            closed.log.reset(purple_log_new(PURPLE_LOG_CHAT, name.c_str(),
                                            purple_connection_get_account(record->gc()),
                                            nullptr, when, nullptr));
        purple_log_write(closed.log.get(), PURPLE_MESSAGE_RECV, sender, when, html);
    }
    closed.lines.push_back({sender, html, when});
    if (closed.lines.size() > kClosedChannelLinesKept) {
        closed.lines.pop_front();
        ++closed.dropped;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Channel %d is closed: the message is kept until it is opened (%u kept)\n",
                      slot, unsigned(closed.lines.size()));
}

} // namespace

namespace meshcore {
namespace messaging {

void deliver_channel_message(meshcore::Connection *record, const ReceivedMessage &message) {
    SenderAndBody split = split_sender(message.text);
    std::string body = with_marked_continuations(split.body);
    GCharPtr text = decorated_text(body.c_str(), message.hops, message.snr, false);
    GCharPtr shown(meshcore::messaging::text_to_display(text.get()));
    time_t when = sent_time(message.object, time(nullptr));
    PurpleConversation *conv =
        meshcore::channels::conversation_for_message(record, message.channel);
    if (!conv) {
        std::string closed = meshcore::channels::left_channel_name(record, message.channel);
        if (!closed.empty()) {
            GCharPtr sender = shown_sender(record, nullptr, split.sender.get());
            keep_for_closed_channel(record, gint32(message.channel), closed, sender.get(),
                                    shown.get(), when);
        }
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Not shown, channel %" G_GINT64_FORMAT ": %s: %s\n", message.channel,
                          split.sender.get(), text.get());
        return;
    }
    GCharPtr sender = shown_sender(record, conv, split.sender.get());
    add_member(record, conv, sender.get());

    int chat_id = purple_conv_chat_get_id(purple_conversation_get_chat_data(conv));
    serv_got_chat_in(record->gc(), chat_id, sender.get(), PURPLE_MESSAGE_RECV, shown.get(), when);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Delivered message from %s to channel %" G_GINT64_FORMAT ": %s\n",
                      split.sender.get(), message.channel, text.get());
}

namespace {

/* Closed channels' lines by account name, between an account's
 * connections. */
std::map<std::string, std::map<gint32, ClosedChannel>> &closed_channels_in_process() {
    static std::map<std::string, std::map<gint32, ClosedChannel>> kept;
    return kept;
}

std::string account_name(meshcore::Connection *record) {
    const char *name = purple_account_get_username(purple_connection_get_account(record->gc()));
    return name ? name : "";
}

} // namespace

void keep_closed_channels_in_process(meshcore::Connection *record) {
    MessagingState *state = record->messaging();
    if (!state || state->closed_channels.empty())
        return;
    for (auto &slot : state->closed_channels)
        slot.second.log.reset();
    closed_channels_in_process()[account_name(record)] = std::move(state->closed_channels);
    state->closed_channels.clear();
}

void take_closed_channels_from_process(meshcore::Connection *record) {
    auto found = closed_channels_in_process().find(account_name(record));
    if (found == closed_channels_in_process().end())
        return;
    record->messaging()->closed_channels = std::move(found->second);
    closed_channels_in_process().erase(found);
}

void show_held_channel_messages(meshcore::Connection *record, gint32 slot) {
    MessagingState *state = record->messaging();
    if (!state)
        return;
    auto found = state->closed_channels.find(slot);
    if (found == state->closed_channels.end())
        return;
    ClosedChannel closed = std::move(found->second);
    state->closed_channels.erase(found);
    PurpleConversation *conv = purple_find_chat(record->gc(), slot);
    if (!conv || closed.lines.empty())
        return;
    unsigned kept = unsigned(closed.lines.size());
    GCharPtr notice(
        closed.dropped
            ? g_strdup_printf("While the channel was closed %u messages came; the last %u "
                              "(the others are in its log):",
                              kept + unsigned(closed.dropped), kept)
            : g_strdup_printf("While the channel was closed %u messages came:", kept));
    write_notice(conv, notice.get(), PURPLE_MESSAGE_SYSTEM);
    /* Logged when they came: not again. */
    auto flags = PurpleMessageFlags(PURPLE_MESSAGE_RECV | PURPLE_MESSAGE_DELAYED |
                                    PURPLE_MESSAGE_NO_LOG);
    for (const HeldChannelLine &line : closed.lines) {
        add_member(record, conv, line.sender.c_str());
        serv_got_chat_in(record->gc(), slot, line.sender.c_str(), flags, line.html.c_str(),
                         line.when);
    }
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
