#include "messaging_fixture.h"
#include <json-glib/json-glib.h>

namespace {

/* Parses one JSON line of the stand-in's logs; NULL for anything else. */
JsonNode *parse_line(const std::string &line) {
    JsonParser *parser = json_parser_new();
    JsonNode *root = nullptr;
    // Empty input can load without an error and still leave no root, so both are checked. The
    // parser owns its root; the copy outlives the unref below.
    if (json_parser_load_from_data(parser, line.c_str(), -1, nullptr) &&
        json_parser_get_root(parser))
        root = json_node_copy(json_parser_get_root(parser));
    g_object_unref(parser);
    return root;
}

std::string string_member(JsonObject *object, const char *name) {
    if (!json_object_has_member(object, name))
        return "";
    // A JSON null gives a null pointer here, which must not reach std::string.
    const char *value = json_object_get_string_member(object, name);
    return value ? value : "";
}

} // namespace

std::vector<std::vector<std::string>> MessagingTest::commands() const {
    return radio_->commands();
}

int MessagingTest::poll_runs() const {
    int n = 0;
    for (const std::vector<std::string> &words : commands())
        if (!words.empty() && words[0] == "sync_msgs")
            ++n;
    // SetUp zeroes sign_on_polls_ before taking the baseline through this method: with 2 polls at
    // sign-on and 5 now, this returns 3.
    return n - sign_on_polls_;
}

std::vector<MessagingTest::Sent> MessagingTest::sent() const {
    std::vector<Sent> all;
    for (const std::string &line : radio_->sent_with_times()) {
        JsonNode *root = parse_line(line);
        // EXPECT, since ASSERT cannot return from a non-void function; a bad line fails the test
        // and is skipped.
        EXPECT_TRUE(root && JSON_NODE_HOLDS_OBJECT(root)) << line;
        if (root && JSON_NODE_HOLDS_OBJECT(root)) {
            JsonObject *object = json_node_get_object(root);
            all.push_back({string_member(object, "command"), string_member(object, "text"),
                           string_member(object, "dest_name"),
                           json_object_get_int_member_with_default(object, "at_ms", 0)});
        }
        if (root)
            json_node_free(root);
    }
    return all;
}
