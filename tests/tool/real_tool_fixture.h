/* What the tests of the plugin against the real meshcore-cli on the fake
 * radio (../shared/realtool) share: the tool set up once for the build, and
 * the frames the fake radio took.  Their executables define
 * MESHCORE_SHARED_DIR and MESHCORE_BINARY_DIR. */
#ifndef MESHCORE_TEST_REAL_TOOL_FIXTURE_H
#define MESHCORE_TEST_REAL_TOOL_FIXTURE_H

#include "fake_radio.h"
#include "purple_host.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace realtool {

/* The real tool and the fake radio, as ../shared holds them. */
inline std::string folder() {
    return std::string(MESHCORE_SHARED_DIR) + "/realtool";
}

/* False when ../shared is absent: the test then skips, saying so. */
inline bool present() {
    return g_file_test((folder() + "/setup.sh").c_str(), G_FILE_TEST_EXISTS);
}

/* Sets the real tool up in the build (once, whichever test comes first:
 * under a lock) and gives the path of its meshcore-cli; empty, with a
 * failure recorded, when that did not work. */
inline std::string installed_tool() {
    std::string out;
    bool done = testhost::run_sync({"flock", std::string(MESHCORE_BINARY_DIR) + "/realtool.lock",
                                    folder() + "/setup.sh",
                                    std::string(MESHCORE_BINARY_DIR) + "/realtool"},
                                   &out);
    EXPECT_TRUE(done) << "the real tool could not be set up";
    return done ? out.substr(0, out.find('\n')) : std::string();
}

/* The folder of the set-up tool's meshcore-cli, first on PATH from now on
 * (testhost::restore_path undoes it). */
inline bool put_tool_on_path() {
    std::string tool = installed_tool();
    if (tool.empty())
        return false;
    gchar *bin = g_path_get_dirname(tool.c_str());
    testhost::set_path(bin);
    g_free(bin);
    return true;
}

/* A new private folder named after `pattern` ("name-XXXXXX"). */
inline std::string temporary_folder(const char *pattern) {
    gchar *dir = g_dir_make_tmp(pattern, nullptr);
    EXPECT_NE(dir, nullptr) << "no temporary folder";
    std::string folder = dir ? dir : "";
    g_free(dir);
    return folder;
}

/* One way of reaching the fake radio: the tool's session or a run per
 * command, over a pty or over TCP; `name` names the test case. */
struct Mode {
    const char *name;
    testhost::Transport transport;
    bool tcp;
};

/* Every way, for INSTANTIATE_TEST_SUITE_P with mode_name. */
inline const std::vector<Mode> &every_mode() {
    static const std::vector<Mode> modes = {{"session_pty", testhost::Transport::Session, false},
                                            {"per_run_pty", testhost::Transport::PerRun, false},
                                            {"session_tcp", testhost::Transport::Session, true},
                                            {"per_run_tcp", testhost::Transport::PerRun, true}};
    return modes;
}

inline std::string mode_name(const testing::TestParamInfo<Mode> &info) {
    return info.param.name;
}

/* The key prefix a contact's buddy, chat and settings are named by. */
inline std::string prefix(const char *key) { return std::string(key).substr(0, 12); }

inline bool has_text(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

/* What the fake radio sent, one object a line; the objects live as long as
 * the parsers put into `holders` (emptied first).  `text`, when given, gets
 * the lines as they came. */
inline std::vector<JsonObject *> sent_by(const testhost::FakeRadio &radio,
                                         std::vector<std::shared_ptr<JsonParser>> &holders,
                                         std::string *text = nullptr) {
    std::string out;
    EXPECT_TRUE(radio.control({"sent"}, &out));
    if (text)
        *text = out;
    std::vector<JsonObject *> list;
    holders.clear();
    gchar **lines = g_strsplit(out.c_str(), "\n", -1);
    for (gchar **l = lines; *l; ++l) {
        auto parser = std::shared_ptr<JsonParser>(json_parser_new(), g_object_unref);
        if (**l && json_parser_load_from_data(parser.get(), *l, -1, nullptr) &&
            JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser.get()))) {
            list.push_back(json_node_get_object(json_parser_get_root(parser.get())));
            holders.push_back(parser);
        }
    }
    g_strfreev(lines);
    return list;
}

/* The frames of each command code ("0x03") the fake radio took since it
 * started; a state that is no JSON is a failure. */
inline std::map<std::string, gint64> frames_taken(const testhost::FakeRadio &radio) {
    std::map<std::string, gint64> counts;
    std::string out;
    EXPECT_TRUE(radio.control({"state"}, &out));
    JsonParser *parser = json_parser_new();
    if (json_parser_load_from_data(parser, out.c_str(), -1, nullptr)) {
        JsonNode *root = json_parser_get_root(parser);
        JsonObject *state = root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root)
                                                                 : nullptr;
        JsonObject *in = state && json_object_has_member(state, "frames_in")
                             ? json_object_get_object_member(state, "frames_in")
                             : nullptr;
        GList *codes = in ? json_object_get_members(in) : nullptr;
        for (GList *code = codes; code; code = code->next) {
            const char *name = static_cast<const char *>(code->data);
            counts[name] = json_object_get_int_member(in, name);
        }
        g_list_free(codes);
    } else {
        ADD_FAILURE() << "the fake radio's state is no JSON: " << out;
    }
    g_object_unref(parser);
    return counts;
}

} // namespace realtool

#endif
