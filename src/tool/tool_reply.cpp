/* Reading the tool's replies.
 *
 * meshcore-cli exits 0 whatever happens and tells success from failure only
 * in what it prints: a JSON object for a command carried out, an object with
 * an "error" member, an "Error..." line, or nothing at all for one it
 * rejected.  These helpers keep that judgement in one place. */
#include "meshcore.h"

namespace {

/* json-glib descends recursively, one stack frame per level: some hundred
 * thousand opening brackets overrun the main thread's stack.  Real replies
 * hold a few dozen objects (one per channel slot or contact), so bounding
 * every opening bracket, those inside strings included, bounds the depth
 * with room to spare whatever the tokens are. */
constexpr gsize kMaxContainers = 4096;

bool too_many_containers(const char *text) {
    gsize count = 0;
    for (const char *p = text; *p; ++p)
        if ((*p == '[' || *p == '{') && ++count > kMaxContainers)
            return true;
    return false;
}

} // namespace

JsonParser *meshcore_parse_json(const char *text, GError **error) {
    if (text && too_many_containers(text)) {
        g_set_error(error, JSON_PARSER_ERROR, JSON_PARSER_ERROR_PARSE,
                    "more than %u arrays and objects", unsigned(kMaxContainers));
        return nullptr;
    }
    JsonParser *parser = json_parser_new();
    if (!json_parser_load_from_data(parser, text ? text : "", -1, error)) {
        g_object_unref(parser);
        return nullptr;
    }
    return parser;
}

JsonObject *meshcore_root_object(JsonParser *parser) {
    JsonNode *root = parser ? json_parser_get_root(parser) : nullptr;
    return root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
}

gboolean meshcore_reply_is_success(const char *text) {
    if (!text || !*text)
        return FALSE;
    meshcore::GObjectPtr<JsonParser> parser(meshcore_parse_json(text, nullptr));
    JsonObject *object = meshcore_root_object(parser.get());
    return object && !json_object_has_member(object, "error");
}
