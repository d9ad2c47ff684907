/* Parsing the tool's replies and reading their members by type. */
#include "json/json.h"
#include "json/json_probe.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* json-glib descends recursively, one stack frame per level: some hundred
 * thousand opening brackets overrun the main thread's stack.  Real replies
 * nest three deep (contacts: the list, a contact, its members), so a bound
 * far above that costs nothing and keeps the stack safe.  Only brackets
 * that json-glib reads as brackets nest: a peer may name its radio "[[["
 * and must not get the whole contact list refused.  So the scan reads the
 * text the way json-glib's scanner does: double-quoted strings with
 * backslash escapes, single-quoted ones without, and C comments (not the
 * rules of the framing's json/nesting.h, which says why). */
constexpr gsize kMaxDepth = 512;

/* What the scan of a reply found. */
struct Scan {
    bool too_deep = false;
    /* Offsets of "\u0000" escapes inside double-quoted strings. */
    std::vector<gsize> nul_escapes;
};

bool is_nul_escape(const char *p) {
    /* p is at the backslash. */
    return p[1] == 'u' && p[2] == '0' && p[3] == '0' && p[4] == '0' && p[5] == '0';
}

/* Past the double-quoted string whose opening quote is at `p`. */
const char *skip_double_quoted(const char *text, const char *p, Scan *found) {
    for (++p; *p && *p != '"'; ++p) {
        if (*p != '\\')
            continue;
        if (is_nul_escape(p))
            found->nul_escapes.push_back(gsize(p - text));
        if (!p[1])
            return p + 1;
        ++p;
    }
    return *p ? p + 1 : p;
}

/* Past the single-quoted string, or the comment, opening at `p`. */
const char *skip_to(const char *p, gsize opening, const char *closing) {
    const char *end = strstr(p + opening, closing);
    return end ? end + strlen(closing) : p + strlen(p);
}

Scan scan(const char *text) {
    Scan found;
    gsize depth = 0;
    const char *p = text;
    while (*p) {
        if (*p == '"') {
            p = skip_double_quoted(text, p, &found);
        } else if (*p == '\'') {
            p = skip_to(p, 1, "'");
        } else if (p[0] == '/' && p[1] == '*') {
            p = skip_to(p, 2, "*/");
        } else {
            if ((*p == '[' || *p == '{') && ++depth > kMaxDepth) {
                found.too_deep = true;
                return found;
            }
            if ((*p == ']' || *p == '}') && depth > 0)
                --depth;
            ++p;
        }
    }
    return found;
}

/* json-glib keeps a string as a C string: a NUL escape would end it there
 * and drop the rest of a peer's text.  The replacement character, the same
 * length as the escape, stands in for it, as it does for broken bytes. */
std::string without_nul_escapes(const char *text, const std::vector<gsize> &escapes) {
    std::string copy(text);
    for (gsize at : escapes)
        copy.replace(at, 6, "\\ufffd");
    return copy;
}


/* The value node of member `name`; NULL when missing or not a plain value
 * (null, object, array). */
JsonNode *value_member(JsonObject *object, const char *name) {
    JsonNode *node = object ? json_object_get_member(object, name) : nullptr;
    return node && JSON_NODE_HOLDS_VALUE(node) ? node : nullptr;
}

GType value_type(JsonNode *node) {
    return node ? json_node_get_value_type(node) : G_TYPE_INVALID;
}

/* A double as an integer the way a C cast would give it, but 0 where the
 * cast is undefined (json-glib reads 1e400 as infinity). */
gint64 double_as_integer(double value) {
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0)
        return 0;
    return gint64(value);
}

} // namespace

namespace meshcore {
namespace json {

GObjectPtr<JsonParser> parse(const char *text, GError **error) {
    Scan found = scan(text ? text : "");
    if (found.too_deep) {
        g_set_error(error, JSON_PARSER_ERROR, JSON_PARSER_ERROR_PARSE,
                    "arrays and objects nested more than %u deep", unsigned(kMaxDepth));
        return nullptr;
    }
    std::string mended;
    if (!found.nul_escapes.empty())
        mended = without_nul_escapes(text, found.nul_escapes);
    const char *input = !mended.empty() ? mended.c_str() : text ? text : "";
    GObjectPtr<JsonParser> parser(json_parser_new());
    if (!json_parser_load_from_data(parser.get(), input, -1, error))
        return nullptr;
    return parser;
}

JsonObject *root_object(JsonParser *parser) {
    return object_of(parser ? json_parser_get_root(parser) : nullptr);
}

bool reply_is_success(const char *text) {
    if (!text || !*text)
        return false;
    GObjectPtr<JsonParser> parser(parse(text, nullptr));
    JsonObject *object = root_object(parser.get());
    return object && !json_object_has_member(object, "error");
}

JsonObject *object_of(JsonNode *node) {
    return node && JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
}

JsonArray *array_of(JsonNode *node) {
    return node && JSON_NODE_HOLDS_ARRAY(node) ? json_node_get_array(node) : nullptr;
}

const char *string_member(JsonObject *object, const char *name) {
    JsonNode *node = value_member(object, name);
    return value_type(node) == G_TYPE_STRING ? json_node_get_string(node) : nullptr;
}

bool find_integer_member(JsonObject *object, const char *name, gint64 *value) {
    JsonNode *node = value_member(object, name);
    if (value_type(node) != G_TYPE_INT64)
        return false;
    *value = json_node_get_int(node);
    return true;
}

gint64 integer_member_or(JsonObject *object, const char *name, gint64 fallback) {
    find_integer_member(object, name, &fallback);
    return fallback;
}

double number_member_or(JsonObject *object, const char *name, double fallback) {
    JsonNode *node = value_member(object, name);
    GType type = value_type(node);
    return type == G_TYPE_DOUBLE || type == G_TYPE_INT64 ? json_node_get_double(node) : fallback;
}

gboolean boolean_member_or(JsonObject *object, const char *name, gboolean fallback) {
    JsonNode *node = value_member(object, name);
    return value_type(node) == G_TYPE_BOOLEAN ? json_node_get_boolean(node) : fallback;
}

JsonObject *object_member(JsonObject *object, const char *name) {
    return object_of(object ? json_object_get_member(object, name) : nullptr);
}

JsonArray *array_member(JsonObject *object, const char *name) {
    return array_of(object ? json_object_get_member(object, name) : nullptr);
}

gint64 coerced_integer_member(JsonObject *object, const char *name, gint64 fallback) {
    if (!object || !json_object_has_member(object, name))
        return fallback;
    JsonNode *node = value_member(object, name);
    switch (value_type(node)) {
    case G_TYPE_INT64:
        return json_node_get_int(node);
    case G_TYPE_DOUBLE:
        return double_as_integer(json_node_get_double(node));
    case G_TYPE_BOOLEAN:
        return json_node_get_boolean(node) ? 1 : 0;
    default:
        return 0;
    }
}

double coerced_number_member(JsonObject *object, const char *name, double fallback) {
    if (!object || !json_object_has_member(object, name))
        return fallback;
    JsonNode *node = value_member(object, name);
    switch (value_type(node)) {
    case G_TYPE_INT64:
    case G_TYPE_DOUBLE:
        return json_node_get_double(node);
    case G_TYPE_BOOLEAN:
        return json_node_get_boolean(node) ? 1.0 : 0.0;
    default:
        return 0.0;
    }
}

} // namespace json
} // namespace meshcore
