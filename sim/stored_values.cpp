/*
 * Wraps json-glib for the simulator's files: writing byte strings, parsing a document and reading
 * typed members. The member functions look a node up through `member` and test its type, giving
 * the fallback, null or an empty string when it does not fit. Nodes, arrays and objects handed out
 * belong to the parser and must not outlive it.
 */
#include "stored_values.h"

#include "radio_state.h"
#include "text_bytes.h"

namespace sim {

void write_bytes_value(JsonWriter& w, std::string_view bytes) {
    // Text stays readable as a string; a lone byte 0xFF instead becomes an object whose `hex`
    // member has two digits, which bytes_value turns back into that byte.
    if (is_valid_utf8(bytes) || bytes.empty()) {
        w.string(bytes);
        return;
    }
    w.begin_object().field("hex", hex_encode(bytes)).end_object();
}

void write_bytes(JsonWriter& w, std::string_view name, std::string_view bytes) {
    w.key(name);
    write_bytes_value(w, bytes);
}

ParserPtr parse_document(std::string_view text, std::string* error) {
    ParserPtr parser(json_parser_new());
    GError* failure = nullptr;
    if (json_parser_load_from_data(parser.get(), text.data(), gssize(text.size()), &failure)) return parser;
    // `error` may be null when the caller only needs the null result.
    if (error) *error = failure ? failure->message : "unknown error";
    if (failure) g_error_free(failure);
    return nullptr;
}

JsonNode* document_root(const ParserPtr& parser) { return parser ? json_parser_get_root(parser.get()) : nullptr; }

namespace {

JsonNode* member(JsonObject* obj, const char* name) {
    // Accepting a null object lets lookups chain without a check after each step.
    return obj ? json_object_get_member(obj, name) : nullptr;
}

// The match is exact, so a quoted "5" is not a number.
bool holds_type(JsonNode* node, GType type) {
    return node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == type;
}

bool holds_number(JsonNode* node) { return holds_type(node, G_TYPE_INT64) || holds_type(node, G_TYPE_DOUBLE); }

}  // namespace

JsonArray* array_member(JsonObject* obj, const char* name) {
    JsonNode* node = member(obj, name);
    return node && JSON_NODE_HOLDS_ARRAY(node) ? json_node_get_array(node) : nullptr;
}

JsonObject* object_member(JsonObject* obj, const char* name) {
    JsonNode* node = member(obj, name);
    return node && JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
}

bool has_number(JsonObject* obj, const char* name) { return holds_number(member(obj, name)); }

long long int_member(JsonObject* obj, const char* name, long long fallback) {
    JsonNode* node = member(obj, name);
    if (holds_type(node, G_TYPE_INT64)) return json_node_get_int(node);
    // A fraction is cut toward zero: 2.7 gives 2 and -2.7 gives -2.
    if (holds_type(node, G_TYPE_DOUBLE)) return (long long)json_node_get_double(node);
    return fallback;
}

double number_member(JsonObject* obj, const char* name, double fallback) {
    JsonNode* node = member(obj, name);
    // Integers are converted as well, so 7 reads as 7.0.
    return holds_number(node) ? json_node_get_double(node) : fallback;
}

bool bool_member(JsonObject* obj, const char* name, bool fallback) {
    JsonNode* node = member(obj, name);
    return holds_type(node, G_TYPE_BOOLEAN) ? json_node_get_boolean(node) != FALSE : fallback;
}

std::string bytes_value(JsonNode* node) {
    if (holds_type(node, G_TYPE_STRING)) return json_node_get_string(node);
    if (!node || !JSON_NODE_HOLDS_OBJECT(node)) return {};
    JsonNode* hex = json_object_get_member(json_node_get_object(node), "hex");
    if (!holds_type(hex, G_TYPE_STRING)) return {};
    auto bytes = hex_decode(json_node_get_string(hex));
    // Damaged hex throws, whereas a missing or mistyped value just reads as empty.
    if (!bytes) throw StateError("bad hex string in a simulated radio's file");
    return *bytes;
}

std::string bytes_member(JsonObject* obj, const char* name) { return bytes_value(member(obj, name)); }

}  // namespace sim
