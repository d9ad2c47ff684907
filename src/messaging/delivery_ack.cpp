/* Whether a direct message reached its recipient.
 *
 * The recipient's radio acknowledges a direct message with the code the
 * sending radio gave it ("expected_ack" in the `msg` reply).  The tool
 * prints an ack only while a `wait_ack` runs -- the first ack of any code,
 * or a timeout after 5 s -- and loses one that comes while it does anything
 * else.  So the wait takes the port right after the send: in the live
 * session as the next command, ahead of everything queued; run by run in
 * the send's own run, since a new run starts too late.  An ack of another
 * code is some other message's: the wait starts again while the message's
 * budget lasts (the radio's suggested timeout and a margin, one wait at
 * least, three at most).
 *
 * Only the last part of a text in parts is followed, so that the parts go
 * out without waiting; its ack says the whole text arrived as far as the
 * radio can tell.  The user sees "delivered" or "not confirmed" in the
 * conversation, through the IM's own write (the one bitlbee shows too),
 * never the text again; a conversation closed meanwhile only hears of it in
 * the debug log, and at sign-off the waits end without a word. */
#include "contacts.h"

#include <debug.h>

#include <cmath>

namespace {

using meshcore::GCharPtr;
using meshcore::GObjectPtr;
using meshcore::MessagingState;
using meshcore::messaging::AckWait;
using meshcore::messaging::OutgoingMessage;

constexpr gint64 kDefaultSuggestedTimeoutMs = 5000;
/* The radio's suggested timeout is tight; the ack may take a little more. */
constexpr double kBudgetMargin = 1.2;
constexpr unsigned kMaxWaits = 3;

const char *const kWaitCommand[] = {"wait_ack", nullptr};

/* The members of one reply object, read into owned values. */
struct ReplyMembers {
    bool object = false;
    std::string expected_ack;
    gint64 suggested_timeout = kDefaultSuggestedTimeoutMs;
    std::string code;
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
    const char *error = meshcore::json::string_member(object, "error");
    members.timed_out = error && g_str_equal(error, "Timeout waiting ack");
    return members;
}

bool is_wait_reply(const ReplyMembers &members) {
    return members.object && (!members.code.empty() || members.timed_out);
}

/* What the user sees.  A plain notice for good news; "not confirmed" in the
 * error style, as the user may want to send again.  Under the contact's
 * name, as the conversation's other notices, so that IRC puts it into that
 * contact's query. */
void tell(meshcore::Connection *record, const OutgoingMessage &message, bool delivered) {
    const char *outcome = delivered ? "delivered" : "not confirmed";
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Direct message to %s %s\n",
                      message.recipient.c_str(), outcome);
    PurpleConversation *conv = meshcore::messaging::conversation_of_send(record, message);
    if (!conv) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Conversation closed; delivery not shown\n");
        return;
    }
    auto flags = delivered ? PURPLE_MESSAGE_SYSTEM : PURPLE_MESSAGE_ERROR;
    meshcore::messaging::write_notice(conv, outcome, flags);
}

void start_wait(meshcore::Connection *record, guint id);

/* One `wait_ack` answered (`reply` NULL for a run that failed). */
void judge_wait(meshcore::Connection *record, guint id, const char *reply) {
    MessagingState &state = meshcore::messaging::state_of(record);
    auto it = state.ack_waits.find(id);
    if (it == state.ack_waits.end())
        return; /* ended at sign-off */
    AckWait &wait = it->second;
    ++wait.waits;
    ReplyMembers members = read_reply(reply);
    bool delivered = !members.code.empty() && members.code == wait.expected;
    if (!members.code.empty() && !delivered)
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Ack %s is another message's\n",
                          members.code.c_str());
    if (!delivered && wait.waits < kMaxWaits && g_get_monotonic_time() < wait.deadline) {
        start_wait(record, id);
        return;
    }
    OutgoingMessage message = std::move(wait.message);
    state.ack_waits.erase(it);
    tell(record, message, delivered);
}

void start_wait(meshcore::Connection *record, guint id) {
    bool queued = meshcore::tool::queue_run(
        record, kWaitCommand, meshcore::tool::RunPriority::Next,
        [id](meshcore::Connection *r, GCharPtr output) { judge_wait(r, id, output.get()); });
    if (!queued)
        judge_wait(record, id, nullptr);
}

} // namespace

namespace meshcore {
namespace messaging {

bool ack_wait_goes_with_send(meshcore::Connection *record, const std::vector<std::string> &words) {
    return !meshcore::tool::session_carries(record->runner(), words);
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

void follow_delivery(meshcore::Connection *record, const OutgoingMessage &message,
                     const char *send_reply, const std::string *chained_ack) {
    ReplyMembers sent = read_reply(send_reply);
    if (sent.expected_ack.empty()) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "The send's reply names no ack; delivery is not followed\n");
        return;
    }
    MessagingState &state = state_of(record);
    guint id = ++state.last_ack_wait;
    AckWait &wait = state.ack_waits[id];
    wait.message = message;
    wait.expected = sent.expected_ack;
    gint64 budget_ms = gint64(std::llround(double(std::max<gint64>(sent.suggested_timeout, 0)) *
                                           kBudgetMargin));
    wait.deadline = g_get_monotonic_time() + budget_ms * 1000;
    if (chained_ack)
        judge_wait(record, id, chained_ack->empty() ? nullptr : chained_ack->c_str());
    else
        start_wait(record, id);
}

void end_ack_waits(meshcore::Connection *record) {
    MessagingState &state = state_of(record);
    if (!state.ack_waits.empty())
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Signing off: %u delivery acks no longer awaited\n",
                          unsigned(state.ack_waits.size()));
    state.ack_waits.clear();
}

} // namespace messaging
} // namespace meshcore
