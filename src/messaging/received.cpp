/* Received messages: the poll that asks for them, the reading of a reply,
 * when each was sent, and a channel message's delivery into its
 * conversation. */
#include "channels/channels.h"
#include "json/json.h"
#include "messaging/contacts.h"
#include "messaging/messaging.h"
#include "messaging/messaging_probe.h"

#include <debug.h>
#include <prefs.h>
#include <server.h>
#include <util.h>

/* Polling the radio for received messages.
 *
 * `sync_msgs` hands over every message the radio holds in one go (it keeps
 * only 16 unread ones and drops the oldest when a 17th arrives), so one poll
 * empties it.  With a live session the radio's messages arrive by
 * themselves the moment they reach it, and a poll only collects, now and
 * then, what the session's own fetching left behind.  Polls are background
 * runs: what the user does goes ahead of them in the tool queue. */
namespace {

using meshcore::GCharPtr;

/* With a live session the radio's messages come by themselves; a poll only
 * collects what the session's fetching missed.  It misses one only after
 * fetching: in a race at its end (a message reaching the radio as its last
 * ask is answered), or behind a channel datagram that stops it.  So a poll
 * follows pushes, at most this often, and when none came a poll this
 * often is enough: every command line costs the tool about 10 ms of CPU
 * (its prompt is built anew), and a poll every 30 s cost more than the
 * idle session itself. */
constexpr gint64 kSessionPollInterval = 30 * G_USEC_PER_SEC;
constexpr gint64 kQuietSessionPollInterval = 300 * G_USEC_PER_SEC;
/* The radio keeps 16 messages; a start-up array counts as one push. */
constexpr std::size_t kMaxHeldPushes = 256;

using meshcore::MessagingState;

/* Run by run, a poll that found messages is followed by another this soon
 * rather than at the next tick: the radio keeps 16 messages and drops the
 * oldest, and at 10 messages a second a 2 s poll cycle (the tool's run
 * included) overflows it. */
constexpr guint kFollowUpPollMs = 300;

void on_poll_done(meshcore::Connection *conn, GCharPtr output,
                  const meshcore::tool::RunVerdict &) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    state.poll_pending = false;
    if (!output) {
        state.session_polled_at = 0;
        return;
    }
    std::shared_ptr<bool> alive = state.alive;
    guint taken = meshcore::messaging::handle_received_all(conn, output.get());
    if (taken && *alive && !meshcore::tool::session_in_use(conn->runner()))
        conn->poll_soon(kFollowUpPollMs);
}

bool session_polled_lately(meshcore::Connection *conn, MessagingState &state) {
    if (!meshcore::tool::session_in_use(conn->runner()))
        return false;
    gint64 now = g_get_monotonic_time();
    gint64 interval = state.pushed_since_poll ? kSessionPollInterval : kQuietSessionPollInterval;
    if (state.session_polled_at && now - state.session_polled_at < interval)
        return true;
    state.session_polled_at = now;
    state.pushed_since_poll = false;
    return false;
}

void queue_poll(meshcore::Connection *conn, MessagingState &state) {
    state.poll_pending = true;
    if (!meshcore::tool::queue_run(conn, {"sync_msgs"}, meshcore::tool::RunPriority::Background,
                                   on_poll_done))
        state.poll_pending = false;
}

void poll(meshcore::Connection *conn) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    /* A poll already queued or running will see what this one would. */
    if (state.poll_pending)
        return;
    /* A reply the tool cut short at a channel datagram left messages
     * queued behind it: the next tick asks for them at once. */
    if (state.poll_cut_short) {
        state.poll_cut_short = false;
        state.session_polled_at = g_get_monotonic_time();
    } else if (session_polled_lately(conn, state)) {
        return;
    }
    /* The contact list names direct messages' senders; read it before the
     * first message can need it. */
    if (!state.contacts_asked)
        meshcore::messaging::read_contacts(conn);
    queue_poll(conn, state);
}

} // namespace

extern "C" gboolean meshcore_check_messages(gpointer data) noexcept {
    auto *conn = static_cast<meshcore::Connection *>(data);
    if (!conn || !conn->connected())
        return FALSE;
    try {
        poll(conn);
    } catch (...) {
        if (MessagingState *state = conn->messaging())
            state->poll_pending = false;
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not queue a message poll\n");
    }
    return TRUE;
}

/* One reply of `recv`, read and handed on.
 *
 * The reply comes from a radio that any peer can send to, so nothing in it is
 * trusted: members of unexpected JSON types read as json-glib's accessors
 * would read them (without the warnings those raise for objects and arrays),
 * and text is made valid UTF-8 before anything else sees it. */
namespace {

using meshcore::GCharPtr;
using meshcore::json::coerced_integer_member;
using meshcore::json::coerced_number_member;
using meshcore::json::string_member;
using meshcore::messaging::ReceivedMessage;

/* json-glib passes a lone surrogate escape ("\ud83d") through as bytes that
 * are not UTF-8; nothing downstream may see those. */
GCharPtr valid_text(JsonObject *object) {
    const char *text = string_member(object, "text");
    return GCharPtr(text ? g_utf8_make_valid(text, -1) : nullptr);
}

/* The SNR the radio gave, as json-glib reads a number; NaN when there is
 * none (no member, or one that is no number: an object, a string). */
double snr_of(JsonObject *object) {
    if (!object || !json_object_has_member(object, "SNR"))
        return NAN;
    JsonNode *node = json_object_get_member(object, "SNR");
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) == G_TYPE_STRING)
        return NAN;
    return coerced_number_member(object, "SNR", NAN);
}

ReceivedMessage read_message(JsonObject *object, const char *text) {
    ReceivedMessage message;
    message.object = object;
    message.text = text;
    message.channel = coerced_integer_member(object, "channel_idx", 0);
    message.hops = coerced_integer_member(object, "path_len", -1);
    message.snr = snr_of(object);
    return message;
}

/* txt_type 1: a repeater's or a sensor's answer to a remote command. */
constexpr gint64 kCommandOutputTextType = 1;

/* Repeats of a message arrive when a flood is heard over several paths, when
 * the tool's own fetching and a poll both hand it over, and when the
 * sender's app sends a direct message again for want of an ack (with a new
 * stamp each time: the tool's retries take the clock anew, a few seconds
 * apart).  The last few hundred messages are remembered, no more. */
constexpr size_t kSeenMessagesKept = 512;
constexpr gint64 kDirectRetryWindowSeconds = 60;

using meshcore::messaging::SeenMessage;

/* Where a message comes from, as far as the radio tells: its channel, or
 * its sender's key prefix and, for a room's post, the post's author. */
SeenMessage seen_form(const ReceivedMessage &message, bool direct) {
    SeenMessage seen;
    seen.direct = direct;
    if (direct) {
        const char *prefix = string_member(message.object, "pubkey_prefix");
        const char *author = string_member(message.object, "signature");
        GCharPtr down(g_ascii_strdown(prefix ? prefix : "", -1));
        seen.source = std::string("d") + down.get() + "/" + (author ? author : "");
    } else {
        seen.source = "c" + std::to_string(message.channel);
    }
    seen.sender_timestamp = coerced_integer_member(message.object, "sender_timestamp", 0);
    seen.text = message.text;
    return seen;
}

bool same_message(const SeenMessage &a, const SeenMessage &b) {
    if (a.direct != b.direct || a.source != b.source || a.text != b.text)
        return false;
    if (a.sender_timestamp == b.sender_timestamp)
        return true;
    gint64 apart = a.sender_timestamp - b.sender_timestamp;
    return a.direct && apart <= kDirectRetryWindowSeconds && apart >= -kDirectRetryWindowSeconds;
}

/* TRUE when the message was shown already: it is folded into that one (the
 * log says it was heard again).  A message without a sender's stamp cannot
 * be told from a new one saying the same, and is always shown. */
bool seen_before(meshcore::Connection *conn, const ReceivedMessage &message, bool direct) {
    if (!json_object_has_member(message.object, "sender_timestamp"))
        return false;
    SeenMessage seen = seen_form(message, direct);
    std::deque<SeenMessage> &kept = meshcore::messaging::state_of(conn).seen;
    for (const SeenMessage &earlier : kept) {
        if (same_message(earlier, seen)) {
            purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                              "Heard again (%s, %" G_GINT64_FORMAT " hops), not shown twice: %s\n",
                              seen.source.c_str(), message.hops, message.text);
            return true;
        }
    }
    kept.push_back(std::move(seen));
    if (kept.size() > kSeenMessagesKept)
        kept.pop_front();
    return false;
}

/* Only a repeater or a sensor the contact list names has a command line
 * to answer from: command output from anyone else is nobody's answer. */
bool from_node(meshcore::Connection *conn, const ReceivedMessage &message) {
    const char *prefix = string_member(message.object, "pubkey_prefix");
    if (!prefix)
        return false;
    GCharPtr down(g_ascii_strdown(prefix, -1));
    const meshcore::messaging::Contact *sender =
        meshcore::messaging::state_of(conn).contacts.by_prefix(down.get());
    return sender && (sender->type == meshcore::messaging::kRepeaterNode ||
                      sender->type == meshcore::messaging::kSensorNode);
}

/* Where a message goes.  The tool says what a message is ("type"): a
 * direct message ("PRIV") goes to its sender's IM conversation.  A reply
 * that does not say is a channel message, as it always was. */
void dispatch(meshcore::Connection *conn, const ReceivedMessage &message) {
    const char *type = string_member(message.object, "type");
    if (!type) {
        if (!seen_before(conn, message, false))
            meshcore::messaging::deliver_channel_message(conn, message);
        return;
    }
    bool direct = g_str_equal(type, "PRIV");
    /* A node's answer to a remote command goes to its IM window, where the
     * command was typed.  Asking twice gets the same text twice ("ver",
     * "clock" within a minute): each answer is shown. */
    if (coerced_integer_member(message.object, "txt_type", 0) == kCommandOutputTextType) {
        if (direct && from_node(conn, message))
            meshcore::messaging::deliver_direct_message(conn, message);
        else
            purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                              "Command output from no repeater or sensor not shown: %s\n",
                              message.text);
        return;
    }
    if (seen_before(conn, message, direct))
        return;
    if (direct)
        meshcore::messaging::deliver_direct_message(conn, message);
    else
        meshcore::messaging::deliver_channel_message(conn, message);
}

/* One received message object; FALSE for anything else. */
bool deliver_node(meshcore::Connection *conn, JsonNode *node) {
    JsonObject *object = meshcore::json::object_of(node);
    if (!object)
        return false;
    GCharPtr text = valid_text(object);
    if (!text)
        return false;
    dispatch(conn, read_message(object, text.get()));
    return true;
}

/* The reply parsed, or NULL with the reason logged. */
meshcore::GObjectPtr<JsonParser> parse_logged(const char *output) {
    GError *raw_error = nullptr;
    meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(output, &raw_error);
    meshcore::GErrorPtr error(raw_error);
    if (!parser)
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Failed to parse message JSON: %s\n",
                           error ? error->message : "unknown error");
    return parser;
}

/* `sync_msgs` stops at a channel datagram in the radio's queue (the tool
 * does not wait for that kind of message): after 15 s it ends the list it
 * was printing with a dangling comma, "[{...},\n]", and the messages behind
 * the datagram stay queued for the next run.  What it printed is kept: the
 * list without that comma; empty when the output is no such list. */
std::string list_cut_short(const char *output) {
    std::string text(output);
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos || end == 0 || text[end] != ']')
        return std::string();
    size_t comma = text.find_last_not_of(" \t\r\n", end - 1);
    if (comma == std::string::npos || text[comma] != ',' ||
        text.find_first_not_of(" \t\r\n") != text.find('['))
        return std::string();
    text.erase(comma, 1);
    return text;
}

/* A large batch of received messages is shown a slice at a time, so that
 * the host's loop is never kept from its user for long: showing a message
 * costs a client about a millisecond (its line, its log, the member list),
 * and a radio's queue read at sign-on or a burst of pushes may hold
 * hundreds.  Whatever arrives while a slice is used up, or while messages
 * wait, waits behind them: the order stays the radio's.  Between slices
 * the loop is left alone for a moment, so that a client's redraws, which
 * come at a lower priority than timeouts, are not starved. */
constexpr gint64 kSliceMicroseconds = 4000;
constexpr guint kSliceGapMs = 2;

void show_a_slice(meshcore::Connection *conn, bool from_timer);

} // namespace

extern "C" gboolean meshcore_show_next_slice(gpointer data) noexcept {
    auto *conn = static_cast<meshcore::Connection *>(data);
    MessagingState *state = conn->messaging();
    if (!state)
        return FALSE;
    state->slice_timer.fired();
    state->slice_began = 0;
    try {
        if (!state->unshown.empty())
            show_a_slice(conn, true);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not show received messages\n");
    }
    return FALSE;
}

namespace {

/* `from_timer`: a slice of its own, which counts from the start of the
 * loop's turn (other sources' work in that turn counts too) and shows one
 * message at least however much of its turn was used, so that messages
 * flow whatever the host's loop does.  The first slice, in the reply's own
 * turn, counts from now: what it shows at once stays as it was. */
void show_a_slice(meshcore::Connection *conn, bool from_timer) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    if (!state.slice_began) {
        state.slice_began = from_timer ? meshcore::loop_turn_began() : g_get_monotonic_time();
        /* The slice ends with this loop iteration's work at the latest. */
        state.slice_timer.start_ms(kSliceGapMs, meshcore_show_next_slice, conn);
    }
    std::shared_ptr<bool> alive = state.alive;
    bool shown = false;
    while (!state.unshown.empty() &&
           ((from_timer && !shown) ||
            g_get_monotonic_time() - state.slice_began < kSliceMicroseconds)) {
        shown = true;
        meshcore::messaging::JsonNodePtr node = std::move(state.unshown.front());
        state.unshown.pop_front();
        deliver_node(conn, node.get());
        /* A handler of what was shown may have closed the account. */
        if (!*alive)
            return;
    }
}

/* TRUE when the node is a message (an object with a text) and is now shown
 * or waiting to be. */
bool take_node(meshcore::Connection *conn, JsonNode *node) {
    JsonObject *object = meshcore::json::object_of(node);
    if (!object || !string_member(object, "text"))
        return false;
    meshcore::messaging::state_of(conn).unshown.emplace_back(json_node_ref(node));
    return true;
}

} // namespace

gboolean meshcore::messaging::handle_received(meshcore::Connection *conn, const char *output) {
    if (!conn || !output || !*output)
        return FALSE;
    meshcore::GObjectPtr<JsonParser> parser = parse_logged(output);
    return parser && deliver_node(conn, json_parser_get_root(parser.get()));
}

guint meshcore::messaging::handle_received_all(meshcore::Connection *conn, const char *output) {
    if (!conn || !output || !*output)
        return 0;
    meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(output, nullptr);
    if (!parser) {
        std::string kept = list_cut_short(output);
        if (!kept.empty() && (parser = meshcore::json::parse(kept.c_str(), nullptr))) {
            purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                                 "The tool stopped reading the radio's messages early (a channel "
                                 "datagram in its queue); the rest comes with the next poll\n");
            meshcore::messaging::state_of(conn).poll_cut_short = true;
        } else {
            parser = parse_logged(output);
        }
    }
    JsonNode *root = parser ? json_parser_get_root(parser.get()) : nullptr;
    JsonArray *array = meshcore::json::array_of(root);
    guint taken = 0;
    if (!array) {
        taken = root && take_node(conn, root) ? 1 : 0;
    } else {
        for (guint i = 0; i < json_array_get_length(array); ++i)
            if (take_node(conn, json_array_get_element(array, i)))
                ++taken;
    }
    if (taken)
        show_a_slice(conn, false);
    return taken;
}

void meshcore::messaging::show_unshown_messages(meshcore::Connection *conn) {
    MessagingState *state = conn->messaging();
    if (!state)
        return;
    state->slice_timer.stop();
    state->slice_began = 0;
    std::shared_ptr<bool> alive = state->alive;
    while (*alive && !state->unshown.empty()) {
        JsonNodePtr node = std::move(state->unshown.front());
        state->unshown.pop_front();
        deliver_node(conn, node.get());
    }
}

/* When a received message was sent.
 *
 * The radio keeps what arrives until it is read, so a message read now may
 * have been sent hours ago; the sender's radio stamps it with its own clock
 * (`sender_timestamp`), which may be wrong: unset clocks start in 1970, and
 * some run ahead.  A stamp within a day of now, and not ahead of now by more
 * than a clock's usual drift, is shown; any other is replaced by now. */
namespace {

constexpr gint64 kOldestPlausibleSeconds = 24 * 60 * 60;
constexpr gint64 kClockDriftSeconds = 5 * 60;

} // namespace

namespace meshcore {
namespace messaging {

time_t sent_time(JsonObject *object, time_t now) {
    gint64 stamp = json::coerced_integer_member(object, "sender_timestamp", 0);
    gint64 age = gint64(now) - stamp;
    if (stamp <= 0 || age > kOldestPlausibleSeconds || age < -kClockDriftSeconds)
        return now;
    return time_t(stamp);
}

} // namespace messaging
} // namespace meshcore

/* Delivering a received channel message into its channel's conversation.
 *
 * A channel's conversation has the slot number as its chat id.  A channel
 * whose conversation is not open gets it opened (the radio hands each
 * message over once, and a message not shown now is lost), unless the user
 * left that channel: then, as on IRC, it stays closed, and the message goes
 * to the channel's log and waits to be shown when the user joins again. */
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
GCharPtr shown_sender(meshcore::Connection *conn, PurpleConversation *conv,
                      const char *sender) {
    const char *nick =
        conv ? purple_conv_chat_get_nick(purple_conversation_get_chat_data(conv)) : nullptr;
    if (!meshcore::messaging::is_users_name(conn, sender, nick))
        return GCharPtr(g_strdup(sender));
    return GCharPtr(g_strdup_printf("%s%s", sender, meshcore::messaging::kOtherNodeMark));
}

void add_member(meshcore::Connection *conn, PurpleConversation *conv, const char *user);

/* A closed channel keeps this many lines to show when it is opened again;
 * what came before them is in its log (when the user keeps chat logs). */
constexpr size_t kClosedChannelLinesKept = 100;

/* Nothing on a mesh keeps a copy of a message: one that arrives while the
 * user has its channel closed is written to the channel's log, as it would
 * be with the window open, and kept to be shown when the user opens it. */
void keep_for_closed_channel(meshcore::Connection *conn, gint32 slot, const std::string &name,
                             const char *sender, const char *html, time_t when) {
    meshcore::messaging::ClosedChannel &closed =
        meshcore::messaging::state_of(conn).closed_channels[slot];
    if (purple_prefs_get_bool("/purple/logging/log_chats")) {
        if (!closed.log)
            closed.log.reset(purple_log_new(PURPLE_LOG_CHAT, name.c_str(),
                                            purple_connection_get_account(conn->gc()),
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

void deliver_channel_message(meshcore::Connection *conn, const ReceivedMessage &message) {
    SenderAndBody split = split_sender(message.text);
    std::string body = unlike_a_notice(with_marked_continuations(split.body));
    GCharPtr text = decorated_text(body.c_str(), message.hops, message.snr, false);
    GCharPtr shown(meshcore::messaging::text_to_display(text.get()));
    time_t when = sent_time(message.object, time(nullptr));
    if (g_strcmp0(split.sender.get(), kUnnamedSender) != 0)
        note_heard_on_channel(conn, split.sender.get(), time(nullptr));
    PurpleConversation *conv =
        meshcore::channels::conversation_for_message(conn, message.channel);
    if (!conv) {
        std::string closed = meshcore::channels::left_channel_name(conn, message.channel);
        if (!closed.empty()) {
            GCharPtr sender = shown_sender(conn, nullptr, split.sender.get());
            keep_for_closed_channel(conn, gint32(message.channel), closed, sender.get(),
                                    shown.get(), when);
        }
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Not shown, channel %" G_GINT64_FORMAT ": %s: %s\n", message.channel,
                          split.sender.get(), text.get());
        return;
    }
    GCharPtr sender = shown_sender(conn, conv, split.sender.get());
    add_member(conn, conv, sender.get());

    int chat_id = purple_conv_chat_get_id(purple_conversation_get_chat_data(conv));
    serv_got_chat_in(conn->gc(), chat_id, sender.get(), PURPLE_MESSAGE_RECV, shown.get(), when);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Delivered message from %s to channel %" G_GINT64_FORMAT ": %s\n",
                      split.sender.get(), message.channel, text.get());
}

namespace {

/* Closed channels' lines by account name, between an account's
 * connections.  Never destroyed: a host may quit libpurple (which destroys
 * its accounts, and tells us) from an exit handler, after static objects
 * are gone. */
std::map<std::string, std::map<gint32, ClosedChannel>> &closed_channels_in_process() {
    static auto *kept = new std::map<std::string, std::map<gint32, ClosedChannel>>;
    return *kept;
}

std::string account_name(PurpleAccount *account) {
    const char *name = purple_account_get_username(account);
    return name ? name : "";
}

std::string account_name(meshcore::Connection *conn) {
    return account_name(purple_connection_get_account(conn->gc()));
}

} // namespace

void keep_closed_channels_in_process(meshcore::Connection *conn) {
    MessagingState *state = conn->messaging();
    if (!state || state->closed_channels.empty())
        return;
    for (auto &slot : state->closed_channels)
        slot.second.log.reset();
    closed_channels_in_process()[account_name(conn)] = std::move(state->closed_channels);
    state->closed_channels.clear();
}

void take_closed_channels_from_process(meshcore::Connection *conn) {
    auto found = closed_channels_in_process().find(account_name(conn));
    if (found == closed_channels_in_process().end())
        return;
    conn->messaging()->closed_channels = std::move(found->second);
    closed_channels_in_process().erase(found);
}

void forget_closed_channels_of(PurpleAccount *account) {
    closed_channels_in_process().erase(account_name(account));
}

void show_held_channel_messages(meshcore::Connection *conn, gint32 slot) {
    MessagingState *state = conn->messaging();
    if (!state)
        return;
    auto found = state->closed_channels.find(slot);
    if (found == state->closed_channels.end())
        return;
    ClosedChannel closed = std::move(found->second);
    state->closed_channels.erase(found);
    PurpleConversation *conv = purple_find_chat(conn->gc(), slot);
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
        add_member(conn, conv, line.sender.c_str());
        serv_got_chat_in(conn->gc(), slot, line.sender.c_str(), flags, line.html.c_str(),
                         line.when);
    }
}

/* The tool's own fetching takes one message per 0.1 s; when one arrives and
 * nothing else waits for the port, a `sync_msgs` takes the rest at once.
 * What it fetches comes out as pushes (its reply repeats them and is not
 * read), so the two fetches sharing the port cannot show a message twice. */
void session_pushed(meshcore::Connection *conn, const std::string &value) {
    MessagingState &state = state_of(conn);
    if (!state.pushes_flow) {
        if (state.held_pushes.size() < kMaxHeldPushes)
            state.held_pushes.push_back(value);
        else
            purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                                 "Too many messages before the first poll\n");
        return;
    }
    handle_received_all(conn, value.c_str());
    state.pushed_since_poll = true;
    /* A message on its own was the tool's whole fetch (a sync after each
     * cost the radio 3 frames a message against 2, and the tool 10 ms of
     * CPU); a second one close behind it says a queue is being drained: the
     * tool asks for the next one 0.1 s after each, plus the radio's answer
     * (milliseconds on a serial or TCP link, tens over Bluetooth).  Messages
     * further apart came one by one, each fetched on its own. */
    constexpr gint64 kDrainingGapUs = 250 * 1000;
    gint64 now = g_get_monotonic_time();
    bool draining = state.last_push_at && now - state.last_push_at < kDrainingGapUs;
    state.last_push_at = now;
    if (draining)
        fetch_the_rest(conn);
}

/* The tool's own fetching takes one message per 0.1 s: a `sync_msgs`
 * takes the rest at once, unless the port is busy anyway. */
void fetch_the_rest(meshcore::Connection *conn) {
    MessagingState &state = state_of(conn);
    if (state.fetch_queued || !meshcore::tool::session_idle(conn->runner()))
        return;
    state.fetch_queued = true;
    meshcore::tool::queue_run(conn, {"sync_msgs"}, meshcore::tool::RunPriority::Background,
                              [](meshcore::Connection *done, GCharPtr,
                                 const meshcore::tool::RunVerdict &) {
                                  state_of(done).fetch_queued = false;
                              });
}

/* At sign-on: what the session pushed while login read the radio is
 * shown now, not at the first poll, and the rest is fetched at once. */
void let_messages_flow(meshcore::Connection *conn) {
    MessagingState &state = state_of(conn);
    if (state.pushes_flow)
        return;
    state.pushes_flow = true;
    std::vector<std::string> held = std::move(state.held_pushes);
    state.held_pushes.clear();
    for (const std::string &value : held)
        handle_received_all(conn, value.c_str());
    if (!held.empty())
        fetch_the_rest(conn);
}

void run_judged(meshcore::Connection *conn, const std::vector<std::string> &words) {
    MessagingState *state = conn->messaging();
    if ((state && state->pushes_flow) || words.empty() || words.front() != "sync_msgs")
        return;
    MessagingState &flowing = state_of(conn);
    flowing.pushes_flow = true;
    std::vector<std::string> held = std::move(flowing.held_pushes);
    flowing.held_pushes.clear();
    for (const std::string &value : held)
        handle_received_all(conn, value.c_str());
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
    auto *conn = static_cast<meshcore::Connection *>(data);
    return conn->messaging() && conn->messaging()->adding_speaker &&
           purple_conversation_get_gc(conv) == conn->gc();
}
}

namespace {

void hook_quiet_arrivals(meshcore::Connection *conn) {
    meshcore::MessagingState &state = meshcore::messaging::state_of(conn);
    if (state.arrivals_hooked)
        return;
    purple_signal_connect(purple_conversations_get_handle(), "chat-buddy-joining", &state,
                          PURPLE_CALLBACK(meshcore_quiet_speaker_arrival), conn);
    state.arrivals_hooked = true;
}

void add_member(meshcore::Connection *conn, PurpleConversation *conv, const char *user) {
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    if (!user || !*user || !chat || purple_conv_chat_find_user(chat, user))
        return;
    hook_quiet_arrivals(conn);
    meshcore::MessagingState &state = meshcore::messaging::state_of(conn);
    state.adding_speaker = true;
    purple_conv_chat_add_user(chat, user, nullptr, PURPLE_CBFLAGS_NONE, TRUE);
    state.adding_speaker = false;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added new user '%s' to channel %d\n", user,
                      purple_conv_chat_get_id(chat));
}

} // namespace

void meshcore::messaging::add_chat_speaker(meshcore::Connection *conn, PurpleConversation *conv,
                                           const char *user) {
    add_member(conn, conv, user);
}
