/* Framing of what an interactive meshcore-cli session prints.
 *
 * Started without a command, the tool reads `$$CMD ARGS` lines on its
 * standard input and prints, on its standard output, a banner, progress
 * text, each command's reply exactly as a one-shot run would print it, the
 * radio's pushed messages as they arrive, and its prompt around all of that.
 * This reader turns those bytes into three kinds of event:
 *
 *  - Ready: the first prompt.  Everything before it (banner, "Fetching ...
 *    Done", the start-up `sync_msgs` array of messages that were waiting) is
 *    noise or pushes.
 *  - Reply: the output of the command the caller said it wrote, as one text:
 *    its JSON values and its one-line error forms ("Error sending message:
 *    ...", "Error: ..."), one per line, as the one-shot run prints them.
 *  - Push: one JSON value the radio sent unasked (a received message, or the
 *    start-up array of them).
 *  - Heard: one line of the tool's log of what the radio heard on air
 *    (`set json_log_rx on`): every packet, a repeat of our own channel
 *    message among them.
 *
 * How a reply is told from a push, and where it ends.  The tool runs one
 * input line at a time and prints its prompt -- the node name followed by
 * U+E0B0 and a space -- each time it waits for the next line; when it takes a
 * line it prints the prompt again followed by the line ("NAME<arrow> $$public
 * hi").  So a command's reply is what comes after the echo of its line and
 * before the next prompt; a command with no output (an empty `recv`) is an
 * echo followed straight by a prompt.  The prompt is never inside JSON: the
 * tool escapes every non-ASCII character in its JSON, so the raw arrow can
 * only be a prompt.
 *
 * Once the session is ready the tool prints every message the radio hands
 * over as a one-line object ("type" CHAN or PRIV) the moment it has it --
 * whether its own background fetching asked for it or a command did.  So
 * every such object is a push, also inside a command's reply, and the
 * messages a `sync_msgs` (or `recv`) reply repeats were pushed already: its
 * reply is handed on as `[]`, and a `recv` reply that repeats a message
 * pushed while it ran is dropped, so that no message is delivered twice.
 * The messages of the start-up `sync_msgs`, printed before the tool
 * listens for messages, come only in its array, which is a push.
 * The caller writes one command at a time and waits for its Reply.
 *
 * The log of what the radio heard comes at any time, also while a command
 * runs, and its lines are JSON objects as a command's reply may be: each is
 * a one-line `json.dumps` of the tool's packet record, whose first member is
 * always "raw_hex".  So a line that opens `{"raw_hex": "` and balances on
 * its own is framed as Heard before anything else looks at it, and never
 * joins a reply; no reply of any command opens so, and a peer's text,
 * escaped inside a JSON string, can never start a line.  A value that is
 * already being gathered (a reply over several lines) is never cut by it.
 *
 * The radio's news of its contacts (`set print_adverts on`, `set
 * print_path_updates on`) comes the same way, at any time: one line,
 * `{"event": "advert", "public_key": "..."}` (or "path_update"), framed by
 * its opening as ContactNews.  No reply opens so either.
 *
 * Carriage returns and the blanks the prompt is redrawn with are dropped;
 * JSON values start on a line opening with `{` or `[` and run until
 * balanced; every other line is noise.  A value that never balances ends at
 * the next prompt, as garbage.
 */
#ifndef MESHCORE_TOOL_FRAMING_H
#define MESHCORE_TOOL_FRAMING_H

#include "json/nesting.h"

#include <cstddef>
#include <string>
#include <vector>

namespace meshcore {
namespace tool {

struct FramerProbe;

struct SessionEvent {
    enum class Kind { Ready, Reply, Push, Heard, ContactNews, Noise };
    Kind kind;
    /* Reply: the command's output, "" when it printed nothing; Push: one
     * JSON value; Heard: the packet record's line; ContactNews: the line of
     * an advert or a path update; Noise: the line (or unbalanced value)
     * that was dropped. */
    std::string text;
};

class SessionFramer {
public:
    /* The caller wrote the command line whose first word is `word`. */
    void command_sent(const std::string &word);

    /* Feeds bytes of the tool's standard output; appends what they complete. */
    void feed(const char *data, std::size_t length, std::vector<SessionEvent> &events);

private:
    /* Its tests' look inside (tool/runner_probe.h). */
    friend struct FramerProbe;

    enum class State { Starting, Idle, Sent, InCommand };

    void on_line(std::string line, std::vector<SessionEvent> &events);
    void on_prompt(bool echo, std::vector<SessionEvent> &events);
    void on_value(std::string value, std::vector<SessionEvent> &events);
    void on_error_line(std::string line, std::vector<SessionEvent> &events);
    bool prompt_in(const std::string &line, bool *echo) const;
    void abandon_value(std::vector<SessionEvent> &events);

    State state_ = State::Starting;
    bool repeats_pushes_ = false; /* sync_msgs / recv: reply repeats pushes */
    std::string plain_name_;
    std::string pending_line_;
    /* A JSON value spread over lines, and its nesting so far. */
    std::string value_;
    json::Nesting nesting_; /* of the value being gathered */
    std::vector<std::string> reply_;
    /* The messages pushed while the command in flight ran. */
    std::vector<std::string> pushed_;
};

/* The kind of news one line of the radio's pushes about its contacts
 * tells ("advert", "path_update"), or nullptr. */
const char *session_line_contact_news(const std::string &line);

/* TRUE for one line of the tool's log of a packet the radio heard. */
bool session_line_is_heard_packet(const std::string &line);

/* TRUE for one line of a received message object, as the radio pushes them. */
bool session_value_is_message(const std::string &value);

} // namespace tool
} // namespace meshcore

#endif
