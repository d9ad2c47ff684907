/* One reply of `recv`, read and handed on.
 *
 * The reply comes from a radio that any peer can send to, so nothing in it is
 * trusted: members of unexpected JSON types read as json-glib's accessors
 * would read them (without the warnings those raise for objects and arrays),
 * and text is made valid UTF-8 before anything else sees it. */
#include "contacts.h"
#include "json/json.h"

#include <debug.h>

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

/* txt_type 1: a repeater's answer to a remote command, not a chat line. */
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
bool seen_before(meshcore::Connection *record, const ReceivedMessage &message, bool direct) {
    if (!json_object_has_member(message.object, "sender_timestamp"))
        return false;
    SeenMessage seen = seen_form(message, direct);
    std::deque<SeenMessage> &kept = meshcore::messaging::state_of(record).seen;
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

/* Where a message goes.  The tool says what a message is ("type"): a
 * direct message ("PRIV") goes to its sender's IM conversation.  A reply
 * that does not say is a channel message, as it always was. */
void dispatch(meshcore::Connection *record, const ReceivedMessage &message) {
    const char *type = string_member(message.object, "type");
    if (!type) {
        if (!seen_before(record, message, false))
            meshcore::messaging::deliver_channel_message(record, message);
        return;
    }
    if (coerced_integer_member(message.object, "txt_type", 0) == kCommandOutputTextType) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Command output not shown as chat: %s\n",
                          message.text);
        return;
    }
    bool direct = g_str_equal(type, "PRIV");
    if (seen_before(record, message, direct))
        return;
    if (direct)
        meshcore::messaging::deliver_direct_message(record, message);
    else
        meshcore::messaging::deliver_channel_message(record, message);
}

/* One received message object; FALSE for anything else. */
bool deliver_node(meshcore::Connection *record, JsonNode *node) {
    JsonObject *object = meshcore::json::object_of(node);
    if (!object)
        return false;
    GCharPtr text = valid_text(object);
    if (!text)
        return false;
    dispatch(record, read_message(object, text.get()));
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

} // namespace

gboolean meshcore::messaging::handle_received(meshcore::Connection *record, const char *output) {
    if (!record || !output || !*output)
        return FALSE;
    meshcore::GObjectPtr<JsonParser> parser = parse_logged(output);
    return parser && deliver_node(record, json_parser_get_root(parser.get()));
}

guint meshcore::messaging::handle_received_all(meshcore::Connection *record, const char *output) {
    if (!record || !output || !*output)
        return 0;
    meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(output, nullptr);
    if (!parser) {
        std::string kept = list_cut_short(output);
        if (!kept.empty() && (parser = meshcore::json::parse(kept.c_str(), nullptr))) {
            purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                                 "The tool stopped reading the radio's messages early (a channel "
                                 "datagram in its queue); the rest comes with the next poll\n");
            meshcore::messaging::state_of(record).poll_cut_short = true;
        } else {
            parser = parse_logged(output);
        }
    }
    JsonNode *root = parser ? json_parser_get_root(parser.get()) : nullptr;
    JsonArray *array = meshcore::json::array_of(root);
    if (!array)
        return deliver_node(record, root) ? 1 : 0;
    guint delivered = 0;
    for (guint i = 0; i < json_array_get_length(array); ++i)
        if (deliver_node(record, json_array_get_element(array, i)))
            ++delivered;
    return delivered;
}
