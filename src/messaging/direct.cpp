/* Direct messages: sent to the key a name stands for, received under the
 * sender's key prefix, and their delivery acks followed. */
#include "messaging/contacts.h"

#include <debug.h>
#include <server.h>

#include <algorithm>
#include <cmath>

/* Where a typed direct message goes: the one key its recipient stands for.
 *
 * The conversation typed into is named by a key prefix (opened from the
 * buddy list or by a received message) or by whatever the user typed as
 * the recipient.  `msg` is only ever given a 12-hex prefix: the tool reads
 * a name that looks like hex as a key and otherwise takes the first
 * contact whose name matches in any case, which reached the wrong person.
 * A name is looked up in the contact list; one the list does not have
 * waits for the list to be read again (a contact may have been added on
 * the radio), and one that still names nobody, or several people, is
 * refused with the names the user may have meant.  A conversation opened
 * under a typed name continues under the prefix, so that the person's
 * answers arrive in the same window. */
namespace {

using meshcore::GCharPtr;
using meshcore::MessagingState;
using meshcore::messaging::Contact;
using meshcore::messaging::OutgoingMessage;
using meshcore::messaging::Resolution;

/* How many names a refusal lists before it only counts the rest. */
constexpr size_t kCandidatesShown = 10;

PurpleConversation *im_named(meshcore::Connection *conn, const std::string &name) {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, name.c_str(),
                                                 purple_connection_get_account(conn->gc()));
}

/* "alice (a11ce0a11ce0), Alice (a11ce1a11ce1)", markup shown as text. */
std::string candidate_list(const std::vector<const Contact *> &candidates) {
    std::string list;
    for (size_t i = 0; i < candidates.size() && i < kCandidatesShown; ++i) {
        GCharPtr name(g_markup_escape_text(candidates[i]->name.c_str(), -1));
        if (!list.empty())
            list += ", ";
        list += std::string(name.get()) + " (" + candidates[i]->prefix + ")";
    }
    if (candidates.size() > kCandidatesShown)
        list += " and " + std::to_string(candidates.size() - kCandidatesShown) + " more";
    return list;
}

std::string refusal_reason(const std::string &typed, const Resolution &resolution) {
    GCharPtr name(g_markup_escape_text(typed.c_str(), -1));
    std::string quoted = std::string("\"") + name.get() + "\"";
    if (resolution.kind == Resolution::Kind::Ambiguous)
        return "several contacts are named " + quoted + ": " +
               candidate_list(resolution.candidates) +
               "; open the one you mean from the buddy list";
    if (resolution.candidates.empty())
        return "no contact is named " + quoted + " and the radio knows no contacts";
    return "no contact is named " + quoted + "; contacts: " +
           candidate_list(resolution.candidates);
}

void refuse(meshcore::Connection *conn, const OutgoingMessage &message,
            const std::string &reason) {
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Direct message to %s not sent: %s\n",
                         message.recipient.c_str(), reason.c_str());
    PurpleConversation *conv = im_named(conn, message.recipient);
    if (!conv)
        return;
    GCharPtr notice(g_strdup_printf("Message not sent (%s): %s", reason.c_str(),
                                    message.typed.c_str()));
    meshcore::messaging::write_notice(conv, notice.get(), PURPLE_MESSAGE_ERROR);
}

/* Logs are kept by conversation name: the log follows the new name, so
 * that the person's history stays in one place. */
void log_under_new_name(PurpleConversation *conv) {
    if (!purple_conversation_is_logging(conv))
        return;
    purple_conversation_close_logs(conv);
    purple_conversation_set_logging(conv, FALSE);
    purple_conversation_set_logging(conv, TRUE);
}

/* The conversation typed into becomes the person's, named by the prefix,
 * unless the person's is open already: then that one carries on, and the
 * one typed into says where the message went.  libpurple hands the send
 * slot the conversation's own name, which the rename frees: the slot copies
 * it first, and libpurple reads it afterwards only for auto-replies, which
 * this protocol does not offer. */
void continue_under_prefix(meshcore::Connection *conn, const std::string &typed_into,
                           const std::string &prefix) {
    if (typed_into == prefix)
        return;
    PurpleConversation *typed = im_named(conn, typed_into);
    PurpleConversation *person = im_named(conn, prefix);
    if (typed && (!person || person == typed)) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Conversation %s continues as %s\n",
                          typed_into.c_str(), prefix.c_str());
        purple_conversation_set_name(typed, prefix.c_str());
        log_under_new_name(typed);
        return;
    }
    if (typed) {
        const Contact *contact = meshcore::messaging::state_of(conn).contacts.by_prefix(prefix);
        std::string who = contact && !contact->name.empty()
                              ? candidate_list({contact})
                              : prefix;
        GCharPtr notice(g_strdup_printf("Sent in the conversation with %s", who.c_str()));
        meshcore::messaging::write_notice(typed, notice.get(), PURPLE_MESSAGE_SYSTEM);
    }
}

/* The radio addresses a direct message by the first 6 bytes of a key and
 * takes the first contact they match: when two contacts share them, a
 * message typed to one may reach the other.  Empty when `prefix` is one
 * contact's, else why nothing goes out. */
std::string shared_prefix_reason(const meshcore::messaging::ContactBook &book,
                                 const std::string &prefix) {
    std::vector<const Contact *> sharing = book.all_starting_with(prefix);
    if (sharing.size() < 2)
        return std::string();
    std::string names;
    for (const Contact *contact : sharing) {
        GCharPtr name(g_markup_escape_text(contact->name.c_str(), -1));
        if (!names.empty())
            names += ", ";
        names += std::string(name.get()) + " (" + contact->key.substr(0, 16) + "...)";
    }
    return std::to_string(sharing.size()) + " contacts share the key prefix " + prefix +
           " that the radio sends by: " + names +
           "; the radio cannot tell them apart, so it could reach the wrong one";
}

bool has_no_key(meshcore::Connection *conn, const std::string &conversation) {
    PurpleConversation *conv = im_named(conn, conversation);
    return conv && purple_conversation_get_data(conv, meshcore::messaging::kNoKeyConversation);
}

enum class Outcome { Queued, Held, Refused };

Outcome try_send(meshcore::Connection *conn, OutgoingMessage message, bool may_read) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    if (has_no_key(conn, message.recipient)) {
        refuse(conn, message, "the sender gave no key, so no reply can reach them");
        return Outcome::Refused;
    }
    Resolution resolution = state.contacts.resolve(message.recipient);
    if (resolution.kind == Resolution::Kind::Unknown && may_read) {
        state.unresolved.push_back(std::move(message));
        meshcore::messaging::read_contacts(conn);
        if (!state.contacts_pending)
            meshcore::messaging::resolve_unresolved_sends(conn);
        return Outcome::Held;
    }
    if (resolution.kind != Resolution::Kind::Key) {
        refuse(conn, message, refusal_reason(message.recipient, resolution));
        return Outcome::Refused;
    }
    std::string shared = shared_prefix_reason(state.contacts, resolution.prefix);
    if (!shared.empty()) {
        refuse(conn, message, shared);
        return Outcome::Refused;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Direct message to %s goes to key prefix %s\n",
                      message.recipient.c_str(), resolution.prefix.c_str());
    continue_under_prefix(conn, message.recipient, resolution.prefix);
    /* A repeater's or a sensor's IM window is its command line; a room
     * server takes a plain message as a post. */
    const Contact *node = state.contacts.by_prefix(resolution.prefix);
    message.remote_command = node && (node->type == meshcore::messaging::kRepeaterNode ||
                                      node->type == meshcore::messaging::kSensorNode);
    message.destination = resolution.prefix;
    message.recipient = resolution.prefix;
    meshcore::messaging::queue_send(conn, message);
    return Outcome::Queued;
}

} // namespace

namespace meshcore {
namespace messaging {

bool send_direct(meshcore::Connection *conn, OutgoingMessage message) {
    MessagingState &state = state_of(conn);
    /* Behind a message that waits for the list, to keep the typed order. */
    if (!state.unresolved.empty()) {
        state.unresolved.push_back(std::move(message));
        return true;
    }
    return try_send(conn, std::move(message), true) != Outcome::Refused;
}

void refuse_unresolved_sends(meshcore::Connection *conn) {
    std::deque<OutgoingMessage> waiting;
    waiting.swap(state_of(conn).unresolved);
    for (const OutgoingMessage &message : waiting)
        refuse(conn, message, "the connection closed before the contact list was read");
}

void resolve_unresolved_sends(meshcore::Connection *conn) {
    std::deque<OutgoingMessage> waiting;
    waiting.swap(state_of(conn).unresolved);
    for (OutgoingMessage &message : waiting)
        try_send(conn, std::move(message), false);
}

} // namespace messaging
} // namespace meshcore

/* Delivering a received direct message into the IM conversation of its
 * sender.
 *
 * The sender is known only by a key prefix, and its conversation is named
 * by that prefix whether or not the radio knows the sender: one window per
 * key, which no advertised name can share.  A prefix the list does not
 * know may be a contact added since the list was read: the message then
 * waits for the list to be read again (one tool run), so that the sender's
 * buddy, and with it the name shown, is there when the window opens.
 * Later direct messages wait behind it, to keep their order. */
namespace {

using meshcore::GCharPtr;
using meshcore::messaging::DirectMessage;

/* A path length of 255 (path hash mode -1) is the radio's way of saying
 * "direct route", not a hop count. */
constexpr gint64 kDirectRoutePathLength = 255;

/* txt_type 2: a room server passing on a post, signed with the first 4
 * bytes of its author's key.  The room sends it; the author wrote it. */
constexpr gint64 kSignedTextType = 2;

/* A post's author as the contact list names them: "alice (a11ce001)",
 * "alice or Alice (a11ce001)" when several keys start so, the key prefix
 * alone when none does. */
std::string author_of_post(meshcore::Connection *conn, const std::string &author) {
    std::vector<const meshcore::messaging::Contact *> found =
        meshcore::messaging::state_of(conn).contacts.all_starting_with(author);
    std::string names;
    for (const meshcore::messaging::Contact *contact : found) {
        if (contact->name.empty())
            continue;
        if (!names.empty())
            names += " or ";
        names += contact->name;
        if (meshcore::messaging::is_users_name(conn, contact->name.c_str(), nullptr))
            names += meshcore::messaging::kOtherNodeMark;
    }
    return names.empty() ? author : names + " (" + author + ")";
}

DirectMessage read_direct(const meshcore::messaging::ReceivedMessage &message) {
    DirectMessage direct;
    const char *prefix = meshcore::json::string_member(message.object, "pubkey_prefix");
    if (prefix && meshcore::messaging::is_hex(prefix)) {
        GCharPtr down(g_ascii_strdown(prefix, -1));
        direct.prefix = down.get();
    }
    direct.text = message.text;
    const char *author = meshcore::json::string_member(message.object, "signature");
    if (meshcore::json::coerced_integer_member(message.object, "txt_type", 0) ==
            kSignedTextType &&
        author && meshcore::messaging::is_hex(author)) {
        GCharPtr down(g_ascii_strdown(author, -1));
        direct.author = down.get();
    }
    direct.hops = message.hops;
    direct.snr = message.snr;
    direct.direct_route =
        message.hops == kDirectRoutePathLength ||
        meshcore::json::coerced_integer_member(message.object, "path_hash_mode", 0) == -1;
    direct.received = meshcore::messaging::sent_time(message.object, time(nullptr));
    return direct;
}

/* A message without a key comes from nobody a reply can reach. */
const char *const kNoKeySender = "Unknown";

void mark_no_key(meshcore::Connection *conn) {
    PurpleConversation *conv = purple_find_conversation_with_account(
        PURPLE_CONV_TYPE_IM, kNoKeySender, purple_connection_get_account(conn->gc()));
    if (conv)
        purple_conversation_set_data(conv, meshcore::messaging::kNoKeyConversation,
                                     GINT_TO_POINTER(TRUE));
}

void show(meshcore::Connection *conn, const DirectMessage &message) {
    if (!message.author.empty() && meshcore::messaging::show_post_in_chat(conn, message))
        return;
    std::string who = message.prefix.empty() ? kNoKeySender : message.prefix;
    std::string body = meshcore::messaging::with_marked_continuations(message.text.c_str());
    if (!message.author.empty())
        body = "Post by " + author_of_post(conn, message.author) + ": " + body;
    body = meshcore::messaging::unlike_a_notice(std::move(body));
    GCharPtr text = meshcore::messaging::decorated_text(body.c_str(), message.hops, message.snr,
                                                       message.direct_route);
    GCharPtr shown(meshcore::messaging::text_to_display(text.get()));
    serv_got_im(conn->gc(), who.c_str(), shown.get(), PURPLE_MESSAGE_RECV, message.received);
    if (message.prefix.empty())
        mark_no_key(conn);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Delivered direct message from %s: %s\n",
                      who.c_str(), text.get());
}

bool known(meshcore::Connection *conn, const DirectMessage &message) {
    return message.prefix.empty() ||
           meshcore::messaging::state_of(conn).contacts.by_prefix(message.prefix);
}

} // namespace

namespace meshcore {
namespace messaging {

void deliver_direct_message(meshcore::Connection *conn, const ReceivedMessage &message) {
    DirectMessage direct = read_direct(message);
    Heard heard;
    heard.when = time(nullptr);
    heard.has_snr = message.object && json_object_has_member(message.object, "SNR");
    heard.snr = message.snr;
    note_heard(conn, direct.prefix, heard);
    MessagingState &state = state_of(conn);
    if (!state.held.empty() || (!known(conn, direct) && read_contacts_for_unknown(conn))) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Direct message from %s waits for the contact list\n",
                          direct.prefix.c_str());
        state.held.push_back(std::move(direct));
        return;
    }
    show(conn, direct);
}

void release_held_messages(meshcore::Connection *conn) {
    std::vector<DirectMessage> held;
    held.swap(state_of(conn).held);
    for (const DirectMessage &message : held)
        show(conn, message);
}

void flush_held_messages(meshcore::Connection *conn) {
    size_t waiting = state_of(conn).held.size();
    if (waiting == 0)
        return;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Closing: showing %u direct messages without waiting for the contact list\n",
                      unsigned(waiting));
    release_held_messages(conn);
}

} // namespace messaging
} // namespace meshcore

/* Whether a direct message reached its recipient.
 *
 * The recipient's radio acknowledges a direct message with the code the
 * sending radio gave it ("expected_ack" in the `msg` reply).  The tool
 * prints an ack only while a `wait_ack` runs -- the first ack of any code,
 * or a timeout after 5 s -- and loses one that comes while it does anything
 * else: nothing it can be set to (json_log_rx, print_path_updates) prints a
 * SEND_CONFIRMED that comes between waits.  So the first wait takes the
 * port right after the send: in the live session as the next command,
 * ahead of everything queued; run by run in the send's own run, since a new
 * run starts too late.  The radio says how long an ack may take
 * ("suggested_timeout": 500 ms and 16 times the air time for a flood, near
 * 30 s for a full message on a narrow preset); the waits go on, 5 s each,
 * until that and a margin for late acks have passed.  A wait answers with
 * whatever ack came first: every message still awaited is judged by it, so
 * a wait never loses another message's ack.  After the first wait a send
 * the user typed goes before the next one: the tool has no quieter way, and
 * the send's own run takes the port for milliseconds, not for the budget.
 *
 * Only the last part of a text in parts is followed, so that the parts go
 * out without waiting; its ack says the whole text arrived as far as the
 * radio can tell.  The user sees "delivered" or "not confirmed", naming the
 * message by its first words and saying what the radio reported (the round
 * trip, whether it went by flood), in the conversation, through the IM's
 * own write (the one bitlbee shows too); a conversation closed meanwhile
 * only hears of it in the debug log, and at sign-off the waits end without
 * a word. */
namespace {

using meshcore::GCharPtr;
using meshcore::GObjectPtr;
using meshcore::MessagingState;
using meshcore::messaging::AckWait;
using meshcore::messaging::OutgoingMessage;

constexpr gint64 kDefaultSuggestedTimeoutMs = 5000;
/* The radio's suggested timeout is tight; the ack may take a little more
 * (the tool's own retry loop allows 1.2 times it), and an ack relayed late
 * by a busy repeater a few seconds more. */
constexpr double kBudgetMargin = 1.2;
constexpr gint64 kLateAckGraceMs = 3000;
/* More than any air time gives: a figure past it is not the radio's. */
constexpr gint64 kLongestSuggestedTimeoutMs = 10 * 60 * 1000;
/* Waits that fail at once (a broken run) must not loop for the budget. */
constexpr unsigned kMaxWaits = 12;
/* How much of the text names the message in its outcome. */
constexpr glong kNamedChars = 24;

const char *const kWaitCommand = "wait_ack";

/* The members of one reply object, read into owned values. */
struct ReplyMembers {
    bool object = false;
    std::string expected_ack;
    gint64 suggested_timeout = kDefaultSuggestedTimeoutMs;
    std::string code;
    gint64 trip_time = -1; /* ms, as the radio measured it */
    gint64 flood = -1;     /* the send's "type": 1 by flood, 0 over a known route */
    bool timed_out = false;
};

ReplyMembers read_reply(const char *text) {
    ReplyMembers members;
    if (!text)
        return members;
    GObjectPtr<JsonParser> parser(meshcore::json::parse(text, nullptr));
    JsonObject *object = meshcore::json::root_object(parser.get());
    if (!object)
        return members;
    members.object = true;
    if (const char *ack = meshcore::json::string_member(object, "expected_ack"))
        members.expected_ack = GCharPtr(g_ascii_strdown(ack, -1)).get();
    members.suggested_timeout = meshcore::json::coerced_integer_member(
        object, "suggested_timeout", kDefaultSuggestedTimeoutMs);
    if (const char *code = meshcore::json::string_member(object, "code"))
        members.code = GCharPtr(g_ascii_strdown(code, -1)).get();
    members.trip_time = meshcore::json::coerced_integer_member(object, "trip_time", -1);
    members.flood = meshcore::json::coerced_integer_member(object, "type", -1);
    const char *error = meshcore::json::string_member(object, "error");
    members.timed_out = error && g_str_equal(error, "Timeout waiting ack");
    return members;
}

bool is_wait_reply(const ReplyMembers &members) {
    return members.object && (!members.code.empty() || members.timed_out);
}

/* The message's first words, quoted, so that an outcome says which message
 * it is about when several are out: `"are you there"`, `"a long text
 * which…"`.  Shown as text, never as markup. */
std::string named(const OutgoingMessage &message) {
    std::string text = message.text;
    if (!g_utf8_validate(text.c_str(), gssize(text.size()), nullptr))
        text = GCharPtr(g_utf8_make_valid(text.c_str(), -1)).get();
    for (char &c : text)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    bool cut = g_utf8_strlen(text.c_str(), -1) > kNamedChars;
    if (cut) {
        const char *end = g_utf8_offset_to_pointer(text.c_str(), kNamedChars);
        std::string head(text.c_str(), end);
        size_t blank = head.rfind(' ');
        if (blank != std::string::npos && blank > 0)
            head.resize(blank);
        text = head;
    }
    GCharPtr escaped(g_markup_escape_text(text.c_str(), -1));
    return std::string("\"") + escaped.get() + (cut ? "\u2026\"" : "\"");
}

} // namespace

std::string meshcore::messaging::quoted_message(const OutgoingMessage &message) {
    return named(message);
}

namespace {

/* "(round trip 1.2 s, by flood)": what the radio said of the message's
 * way; empty when it said nothing. */
std::string what_the_radio_reported(const AckWait &wait, gint64 trip_time) {
    std::string said;
    if (trip_time >= 0) {
        GCharPtr trip(g_strdup_printf("round trip %.1f s", double(trip_time) / 1000.0));
        said = trip.get();
    }
    if (wait.flood >= 0) {
        if (!said.empty())
            said += ", ";
        said += wait.flood ? "sent by flood" : "sent over the known route";
    }
    return said.empty() ? said : " (" + said + ")";
}

/* What the user sees.  A plain notice for good news; "not confirmed" in the
 * error style, as the user may want to send again.  Under the contact's
 * name, as the conversation's other notices, so that IRC puts it into that
 * contact's query. */
void tell(meshcore::Connection *conn, const AckWait &wait, bool delivered, gint64 trip_time) {
    const OutgoingMessage &message = wait.message;
    std::string outcome = delivered ? "delivered" : "not confirmed";
    std::string notice = named(message) + ": " + outcome;
    if (delivered) {
        notice += what_the_radio_reported(wait, trip_time);
    } else {
        GCharPtr waited(g_strdup_printf(" (no ack within %.0f s)", double(wait.budget_ms) / 1000.0));
        notice += waited.get();
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Direct message to %s %s\n",
                      message.recipient.c_str(), notice.c_str());
    PurpleConversation *conv = meshcore::messaging::conversation_of_send(conn, message);
    if (!conv) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Conversation closed; delivery not shown\n");
        return;
    }
    auto flags = delivered ? PURPLE_MESSAGE_SYSTEM : PURPLE_MESSAGE_ERROR;
    meshcore::messaging::write_notice(conv, notice.c_str(), flags);
}

/* The message still awaited whose code `code` is, other than `except`. */
guint awaited_with_code(MessagingState &state, const std::string &code, guint except) {
    for (const auto &entry : state.ack_waits)
        if (entry.first != except && entry.second.expected == code)
            return entry.first;
    return 0;
}

void start_wait(meshcore::Connection *conn, guint id, meshcore::tool::RunPriority priority);

/* One `wait_ack` answered (`reply` NULL for a run that failed). */
void judge_wait(meshcore::Connection *conn, guint id, const char *reply) {
    MessagingState &state = meshcore::messaging::state_of(conn);
    auto it = state.ack_waits.find(id);
    if (it == state.ack_waits.end())
        return; /* ended at sign-off */
    ++it->second.waits;
    ReplyMembers members = read_reply(reply);
    bool delivered = !members.code.empty() && members.code == it->second.expected;
    if (!members.code.empty() && !delivered) {
        guint other = awaited_with_code(state, members.code, id);
        if (other) {
            AckWait acked = std::move(state.ack_waits[other]);
            state.ack_waits.erase(other);
            std::shared_ptr<bool> alive = state.alive;
            tell(conn, acked, true, members.trip_time);
            if (!*alive)
                return; /* a handler of the notice closed the account */
            it = state.ack_waits.find(id);
            if (it == state.ack_waits.end())
                return; /* ended at sign-off */
        } else {
            purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Ack %s is no awaited message's\n",
                              members.code.c_str());
        }
    }
    AckWait &wait = it->second;
    if (!delivered && wait.waits < kMaxWaits && g_get_monotonic_time() < wait.deadline) {
        start_wait(conn, id, meshcore::tool::RunPriority::User);
        return;
    }
    AckWait done = std::move(wait);
    state.ack_waits.erase(it);
    tell(conn, done, delivered, members.trip_time);
}

void start_wait(meshcore::Connection *conn, guint id, meshcore::tool::RunPriority priority) {
    bool queued = meshcore::tool::queue_run(
        conn, {kWaitCommand}, priority,
        [id](meshcore::Connection *r, GCharPtr output, const meshcore::tool::RunVerdict &) {
            judge_wait(r, id, output.get());
        });
    if (!queued)
        judge_wait(conn, id, nullptr);
}

} // namespace

namespace meshcore {
namespace messaging {

bool ack_wait_goes_with_send(meshcore::Connection *conn, const std::vector<std::string> &words) {
    return !meshcore::tool::session_carries(conn->runner(), words);
}

std::string send_reply_of_chain(const char *output, std::string *ack_reply) {
    ack_reply->clear();
    if (!output)
        return std::string();
    std::string whole(output);
    std::vector<std::string> replies = meshcore::tool::split_replies(output);
    if (replies.empty() || !is_wait_reply(read_reply(replies.back().c_str())))
        return whole;
    size_t at = whole.rfind(replies.back());
    if (at == std::string::npos)
        return whole;
    *ack_reply = replies.back();
    return whole.substr(0, at);
}

void follow_delivery(meshcore::Connection *conn, const OutgoingMessage &message,
                     const char *send_reply, const std::string *chained_ack) {
    ReplyMembers sent = read_reply(send_reply);
    if (sent.expected_ack.empty()) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "The send's reply names no ack; delivery is not followed\n");
        return;
    }
    MessagingState &state = state_of(conn);
    guint id = ++state.last_ack_wait;
    AckWait &wait = state.ack_waits[id];
    wait.message = message;
    wait.expected = sent.expected_ack;
    wait.flood = sent.flood;
    gint64 suggested = std::clamp<gint64>(sent.suggested_timeout, 0, kLongestSuggestedTimeoutMs);
    wait.budget_ms = gint64(std::llround(double(suggested) * kBudgetMargin)) + kLateAckGraceMs;
    wait.deadline = g_get_monotonic_time() + wait.budget_ms * 1000;
    if (chained_ack)
        judge_wait(conn, id, chained_ack->empty() ? nullptr : chained_ack->c_str());
    else
        start_wait(conn, id, meshcore::tool::RunPriority::Next);
}

void end_ack_waits(meshcore::Connection *conn) {
    MessagingState &state = state_of(conn);
    if (!state.ack_waits.empty())
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Signing off: %u delivery acks no longer awaited\n",
                          unsigned(state.ack_waits.size()));
    state.ack_waits.clear();
}

} // namespace messaging
} // namespace meshcore
