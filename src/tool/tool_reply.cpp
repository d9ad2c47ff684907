/* Reading the tool's replies.
 *
 * meshcore-cli exits 0 whatever happens and tells success from failure only
 * in what it prints: a JSON object for a command carried out, an object with
 * an "error" member, an "Error..." line, or nothing at all for one it
 * rejected.  These helpers keep that judgement in one place. */
#include "meshcore.h"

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
 * backslash escapes, single-quoted ones without, and C comments. */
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

} // namespace

JsonParser *meshcore::json::parse(const char *text, GError **error) {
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
    JsonParser *parser = json_parser_new();
    if (!json_parser_load_from_data(parser, input, -1, error)) {
        g_object_unref(parser);
        return nullptr;
    }
    return parser;
}

JsonObject *meshcore::json::root_object(JsonParser *parser) {
    JsonNode *root = parser ? json_parser_get_root(parser) : nullptr;
    return root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
}

gboolean meshcore::json::reply_is_success(const char *text) {
    if (!text || !*text)
        return FALSE;
    meshcore::GObjectPtr<JsonParser> parser(meshcore::json::parse(text, nullptr));
    JsonObject *object = meshcore::json::root_object(parser.get());
    return object && !json_object_has_member(object, "error");
}
