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

/* Where a message goes.  The tool says what a message is ("type"): a
 * direct message ("PRIV") goes to its sender's IM conversation.  A reply
 * that does not say is a channel message, as it always was. */
void dispatch(meshcore::Connection *record, const ReceivedMessage &message) {
    const char *type = string_member(message.object, "type");
    if (!type) {
        meshcore::messaging::deliver_channel_message(record, message);
        return;
    }
    if (coerced_integer_member(message.object, "txt_type", 0) == kCommandOutputTextType) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Command output not shown as chat: %s\n",
                          message.text);
        return;
    }
    if (g_str_equal(type, "PRIV"))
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
    meshcore::GObjectPtr<JsonParser> parser = parse_logged(output);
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
