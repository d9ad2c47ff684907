/*
 * Turns the state's sent records and argv runs into one-line JSON objects, appends them to two
 * files per port and reads them back. Writing goes from append_logs through the line builders to
 * one append_text call per file. Reading goes through each_line_object, which parses a line and
 * hands its object to the reader's callback. Nothing is kept between calls, so the files are the
 * only shared state, and failures come out as StateError.
 */
#include "run_logs.h"

#include "json_writer.h"
#include "stored_values.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

namespace {

// each_line_object splits at every '\n', so an object written with this must hold no raw newline;
// the callers add the one that ends the line.
JsonWriter line_writer() { return JsonWriter(JsonStyle{0, false, false}); }

std::string sent_line(const SentRecord& record) {
    JsonWriter w = line_writer();
    w.begin_object().field("command", record.command);
    // A "msg" or "cmd" line gets no channel key, so read_sent_log gives it channel -1; other
    // commands get no dest keys.
    if (record.command == "msg" || record.command == "cmd") {
        w.field("dest", record.dest);
        write_bytes(w, "dest_name", record.dest_name);
    } else {
        w.field("channel", record.channel);
    }
    write_bytes(w, "text", record.text);
    w.field("at_ms", record.at_ms);
    w.end_object();
    return w.text() + "\n";
}

std::string argv_line(const std::vector<std::string>& argv) {
    JsonWriter w = line_writer();
    w.begin_object().key("argv").begin_array();
    for (const auto& arg : argv) write_bytes_value(w, arg);
    w.end_array().end_object();
    return w.text() + "\n";
}

// Reads errno, so call it before anything else can change it.
std::string io_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// One write(2) for all the lines of one change: with O_APPEND the kernel
// puts them at the end as one piece.
void append_text(const std::string& path, const std::string& text) {
    // With nothing to add, the file is not even created; the readers take a missing log as empty.
    if (text.empty()) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw StateError(io_error("cannot open", path));
    std::size_t done = 0;
    // write may take only part: if 60 of 100 bytes go out, the next call offers the other 40.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Built before close, which may overwrite errno.
            std::string message = io_error("cannot append to", path);
            ::close(fd);
            throw StateError(message);
        }
        done += std::size_t(n);
    }
    ::close(fd);
}

void truncate_log(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw StateError(io_error("cannot empty", path));
    ::close(fd);
}

// Calls `read` with each line's object, oldest first.
template <typename Fn>
void each_line_object(const std::string& path, Fn read) {
    gchar* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &error)) {
        bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        std::string message = std::string("cannot read ") + path + ": " + error->message;
        g_error_free(error);
        if (missing) return;
        throw StateError(message);
    }
    // Copied by length and freed at once, so a throw from the parsing or from `read` below leaks
    // nothing.
    std::string text(contents, length);
    g_free(contents);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts: in "a\nb" the second search fails, end
        // becomes 3 and start 4, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        ParserPtr parser = parse_document(line, nullptr);
        JsonNode* root = document_root(parser);
        if (!root || !JSON_NODE_HOLDS_OBJECT(root)) throw StateError(path + ": a line is not a JSON object");
        // The object is borrowed from the parsed document, so `read` must copy what it keeps.
        read(json_node_get_object(root));
    }
}

}  // namespace

std::string sent_log_path(const std::string& port) { return port + ".sent.jsonl"; }
std::string argv_log_path(const std::string& port) { return port + ".argv.jsonl"; }

// Nothing marks entries as written: passing the same state twice logs them twice.
void append_logs(const std::string& port, const RadioState& state) {
    std::string sent, argv;
    for (const auto& record : state.sent) sent += sent_line(record);
    for (const auto& run : state.argv_log) argv += argv_line(run);
    append_text(sent_log_path(port), sent);
    append_text(argv_log_path(port), argv);
}

void clear_logs(const std::string& port) {
    truncate_log(sent_log_path(port));
    truncate_log(argv_log_path(port));
}

std::vector<SentRecord> read_sent_log(const std::string& port) {
    std::vector<SentRecord> log;
    each_line_object(sent_log_path(port), [&](JsonObject* o) {
        log.push_back(SentRecord{bytes_member(o, "command"), int(int_member(o, "channel", -1)),
                                 bytes_member(o, "dest"), bytes_member(o, "dest_name"), bytes_member(o, "text"),
                                 int_member(o, "at_ms", 0)});
    });
    return log;
}

std::vector<std::vector<std::string>> read_argv_log(const std::string& port) {
    std::vector<std::vector<std::string>> log;
    each_line_object(argv_log_path(port), [&](JsonObject* o) {
        JsonArray* args = array_member(o, "argv");
        // Only a missing array is an error; an empty one is a run without arguments.
        if (!args) throw StateError(argv_log_path(port) + ": a line has no argv");
        std::vector<std::string> argv;
        for (guint i = 0; i < json_array_get_length(args); ++i)
            argv.push_back(bytes_value(json_array_get_element(args, i)));
        log.push_back(std::move(argv));
    });
    return log;
}

}  // namespace sim
