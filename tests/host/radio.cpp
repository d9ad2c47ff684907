/*
 * Drives a simulated radio by running the meshcore-sim program on a state file in a temporary
 * folder of its own. Requests funnel through control(), which waits for the program to end and
 * returns its standard output; control_lines() splits that text, and commands() turns the argv
 * log, one JSON array to a line, into plain commands. The object keeps only two paths, so a query
 * starts the program anew and sees the state of that moment.
 */
#include "radio.h"
#include "purple_host.h"

#include <algorithm>
#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <csignal>
#include <cstdlib>

namespace testhost {

Radio::Radio(const std::vector<std::string> &create_args, const std::string &file_name) {
    gchar *dir = g_dir_make_tmp("meshcore-radio-XXXXXX", nullptr);
    folder_ = dir;
    g_free(dir);
    // Must be set before control() runs, which passes device_ as the program's first argument.
    device_ = folder_ + "/" + file_name;
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), create_args.begin(), create_args.end());
    control(args);
}

Radio::~Radio() {
    // Any value keeps the folder, even an empty one, as only the variable's presence is tested.
    if (getenv("MESHCORE_TEST_KEEP"))
        return;
    GDir *dir = g_dir_open(folder_.c_str(), 0, nullptr);
    if (dir) {
        // The folder has to be emptied first, since g_rmdir() removes only an empty directory.
        while (const char *name = g_dir_read_name(dir)) {
            std::string file = folder_ + "/" + name;
            g_unlink(file.c_str());
        }
        g_dir_close(dir);
    }
    g_rmdir(folder_.c_str());
}

std::string Radio::control(const std::vector<std::string> &args) const {
    std::string program = sim_bin_dir() + "/meshcore-sim";
    // Holds bare pointers into program, device and args, which must all stay unchanged until the
    // spawn returns.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    std::string device = device_;
    argv.push_back(const_cast<char *>(device.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    gchar *out = nullptr;
    gchar *err = nullptr;
    gint status = 0;
    GError *error = nullptr;
    /* The control program's own status must reach the test whatever host
     * the test plays: the host's reaper is held back for this one call. */
    struct sigaction plain = {}, host = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(SIGCHLD, &plain, &host);
    gboolean ok = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                               &out, &err, &status, &error);
    // Put back before the outcome is looked at, so a failed start restores the host's handler too.
    sigaction(SIGCHLD, &host, nullptr);
    std::string result = out ? out : "";
    if (!ok) {
        report_failure(std::string("meshcore-sim did not start: ") + error->message);
        g_error_free(error);
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
        report_failure("meshcore-sim " + (args.empty() ? std::string() : args[0]) +
                       " failed: " + (err ? err : ""));
    }
    g_free(out);
    g_free(err);
    return result;
}

std::vector<std::string> Radio::control_lines(const std::vector<std::string> &args) const {
    std::vector<std::string> lines;
    std::string text = control(args);
    // Output ending in a newline yields an empty last part; "a\n\nb\n" gives just "a" and "b".
    gchar **parts = g_strsplit(text.c_str(), "\n", -1);
    for (gchar **p = parts; *p; ++p)
        if (**p)
            lines.emplace_back(*p);
    g_strfreev(parts);
    return lines;
}

std::vector<std::vector<std::string>> Radio::commands() const {
    std::vector<std::vector<std::string>> all;
    for (const std::string &line : argv_log()) {
        JsonParser *parser = json_parser_new();
        JsonNode *root = json_parser_load_from_data(parser, line.c_str(), -1, nullptr)
                             ? json_parser_get_root(parser)
                             : nullptr;
        if (!root || !JSON_NODE_HOLDS_ARRAY(root)) {
            report_failure("the stand-in's argv log holds a line that is no array: " + line);
            g_object_unref(parser);
            continue;
        }
        JsonArray *argv = json_node_get_array(root);
        // The words are copied because the array goes with the parser. A log line of -j -s DEVICE
        // -b BAUD msg Alice hi wait_ack becomes two entries: msg Alice hi, then wait_ack.
        std::vector<std::string> words;
        /* -j -s DEVICE -b BAUD, then the command. */
        for (guint i = 5; i < json_array_get_length(argv); ++i) {
            const char *word = json_array_get_string_element(argv, i);
            words.emplace_back(word ? word : "");
        }
        g_object_unref(parser);
        /* Every session's own first lines turn its packet log and the
         * radio's news of its contacts on: part of its start, as the banner
         * is, not commands the plugin gives. */
        static const std::vector<std::vector<std::string>> session_settings = {
            {"set", "json_log_rx", "on"},
            {"set", "print_adverts", "on"},
            {"set", "print_path_updates", "on"}};
        // Only a match of all the words is dropped: "set json_log_rx off" still counts as a
        // command.
        if (words.empty() || std::find(session_settings.begin(), session_settings.end(), words) !=
                                 session_settings.end())
            continue;
        // A lone wait_ack is left whole, so no entry is ever empty; commands_starting() relies on
        // that when it reads words[0].
        bool waits_for_ack = words.size() > 1 && words.back() == "wait_ack";
        if (waits_for_ack)
            words.pop_back();
        all.push_back(words);
        if (waits_for_ack)
            all.push_back({"wait_ack"});
    }
    return all;
}

int Radio::commands_starting(const std::string &word) const {
    int n = 0;
    for (const std::vector<std::string> &words : commands())
        n += words[0] == word;
    return n;
}

int Radio::runs() const {
    // Empty output, as from a program that did not start, reads as 0 beside the reported failure.
    return atoi(control({"runs"}).c_str());
}

int Radio::overlaps() const {
    return atoi(control({"overlaps"}).c_str());
}

int Radio::inbox() const {
    return atoi(control({"inbox"}).c_str());
}

} // namespace testhost
