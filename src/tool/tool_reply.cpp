/* Reading the tool's replies.
 *
 * meshcore-cli exits 0 whatever happens and tells success from failure only
 * in what it prints: a JSON object for a command carried out, an object with
 * an "error" member, an "Error..." line, or nothing at all for one it
 * rejected.  These helpers keep that judgement in one place. */
#include "meshcore.h"

JsonParser *meshcore_parse_json(const char *text, GError **error) {
    JsonParser *parser = json_parser_new();
    if (!json_parser_load_from_data(parser, text ? text : "", -1, error)) {
        g_object_unref(parser);
        return nullptr;
    }
    return parser;
}

gboolean meshcore_reply_is_success(const char *text) {
    if (!text || !*text)
        return FALSE;
    meshcore::GObjectPtr<JsonParser> parser(meshcore_parse_json(text, nullptr));
    if (!parser)
        return FALSE;
    JsonNode *root = json_parser_get_root(parser.get());
    if (!root || !JSON_NODE_HOLDS_OBJECT(root))
        return FALSE;
    return !json_object_has_member(json_node_get_object(root), "error");
}
