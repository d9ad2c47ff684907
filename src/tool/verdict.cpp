/* One verdict for a run, from what it printed.
 *
 * meshcore-cli exits 0 on every failure it handles and tells them apart only
 * in its output: "Error: [Errno N] could not open port ..." on standard
 * output (and a traceback on standard error) when the port cannot be opened,
 * "Error sending message: ..." for a refused send, a JSON object with
 * "error", or nothing on standard output and the reason on standard error
 * ("No response from meshcore node").  The exit status adds to that when we
 * saw it; hosts that reap children themselves take it from us. */
#include "tool/verdict.h"
#include "json/json.h"

#include <cstring>

#include <sys/wait.h>

namespace meshcore {
namespace tool {
namespace {

bool contains(const char *text, const char *needle) {
    return text && strstr(text, needle) != nullptr;
}

/* The OS error behind a port that could not be opened: "[Errno 16]". */
RunVerdict port_failure(const char *text) {
    RunVerdict verdict;
    verdict.reason = "the radio's port could not be opened";
    /* A radio over TCP: "Error: [Errno 111] Connect call failed ('HOST', PORT)"
     * when nothing listens there, a name the resolver does not know. */
    if (contains(text, "Connect call failed")) {
        verdict.failure = RunFailure::PortMissing;
        verdict.reason = "nothing accepted a connection at the radio's address";
        return verdict;
    }
    if (contains(text, "Name or service not known") ||
        contains(text, "Temporary failure in name resolution")) {
        verdict.failure = RunFailure::PortUnusable;
        verdict.reason = "the radio's host name is not known";
        return verdict;
    }
    if (contains(text, "[Errno 2]"))
        verdict.failure = RunFailure::PortMissing;
    else if (contains(text, "[Errno 16]"))
        verdict.failure = RunFailure::PortBusy;
    else if (contains(text, "[Errno 13]"))
        verdict.failure = RunFailure::PortDenied;
    else
        verdict.failure = RunFailure::PortUnusable;
    return verdict;
}

bool port_could_not_be_opened(const char *text) {
    return contains(text, "could not open port") || contains(text, "Could not configure port") ||
           contains(text, "Connect call failed") || contains(text, "Name or service not known") ||
           contains(text, "Temporary failure in name resolution");
}

/* What the tool says when the radio stays silent, whichever command it
 * waited for. */
bool radio_did_not_answer(const char *text) {
    return contains(text, "No response from meshcore node") ||
           contains(text, "Error while querying device") ||
           contains(text, "Error retrieving messages") ||
           contains(text, "no_event_received");
}

RunVerdict failure(RunFailure kind, std::string reason, bool unknown = false) {
    RunVerdict verdict;
    verdict.failure = kind;
    verdict.reason = std::move(reason);
    verdict.outcome_unknown = unknown;
    return verdict;
}

/* The whole of standard output is one or more complete JSON values. */
bool holds_complete_replies(const char *output) {
    std::vector<std::string> replies = meshcore::tool::split_replies(output);
    if (replies.empty())
        return false;
    size_t covered = 0;
    for (const std::string &reply : replies)
        covered += reply.size();
    size_t meaningful = 0;
    for (const char *p = output; *p; ++p)
        meaningful += !g_ascii_isspace(*p);
    size_t reply_blanks = 0;
    for (const std::string &reply : replies)
        for (char c : reply)
            reply_blanks += g_ascii_isspace(c) ? 1 : 0;
    return covered - reply_blanks == meaningful;
}

/* A run that did not end by itself: what it printed counts when it is a
 * whole reply (the tool prints its reply, flushes, and only then may hang);
 * otherwise nobody knows how far it got. */
RunVerdict cut_short(const RunEvidence &e, RunFailure kind, const std::string &reason) {
    if (holds_complete_replies(e.output))
        return RunVerdict();
    return failure(kind, reason, true);
}

/* The "error" text of a reply that is one JSON object refusing the command:
 * {"error": "unknown destination", "dest": "bob"}. */
std::string json_refusal(const char *output) {
    GObjectPtr<JsonParser> parser = json::parse(output, nullptr);
    JsonObject *object = json::root_object(parser.get());
    if (!object || !json_object_has_member(object, "error"))
        return std::string();
    const char *error = json::string_member(object, "error");
    return error && *error ? error : "the radio refused the command";
}

/* Output that carries no answer of the radio's: nothing, or the empty list
 * the tool prints for `sync_msgs`, `get_channels` or `contacts` when the
 * radio stayed silent (it says why on standard error). */
bool says_nothing(const char *out) {
    GCharPtr trimmed(g_strstrip(g_strdup(out)));
    return !*trimmed || strcmp(trimmed.get(), "[]") == 0 || strcmp(trimmed.get(), "{}") == 0;
}

/* The radio's reason in a refusal the tool prints as it got it from the
 * radio ("Error sending advert: Event(type=<EventType.ERROR: ...>,
 * payload={'error_code': 1, 'code_string': 'ERR_CODE_UNSUPPORTED_CMD'}, ...)"),
 * or `plain` when the line names no error code. */
std::string refusal_reason(const char *line, const char *plain) {
    std::string words = radio_error_words(line);
    return words.empty() ? plain : words;
}

RunVerdict judge_output(const RunEvidence &e) {
    const char *out = e.output;
    /* Only a lone reply can be a refusal; a chain's output is several
     * values, which json-glib refuses whole (and, measured, does not give
     * back all it allocated while trying). */
    if (*out == '{' && meshcore::tool::split_replies(out).size() == 1) {
        std::string refusal = json_refusal(out);
        if (!refusal.empty())
            return failure(RunFailure::Refused, refusal);
    }
    if (g_str_has_prefix(out, "Error sending message")) {
        /* The send's frame went out and its answer never came: the radio
         * may have taken it and put the text on air. */
        if (radio_did_not_answer(out))
            return failure(RunFailure::NoAnswer, "the radio did not answer", true);
        return failure(RunFailure::Refused,
                       refusal_reason(out, "the radio refused the message"));
    }
    if (g_str_has_prefix(out, "Error")) {
        if (port_could_not_be_opened(out))
            return port_failure(out);
        GStrvPtr lines(g_strsplit(out, "\n", 2));
        return failure(RunFailure::Refused, refusal_reason(lines.get()[0], lines.get()[0]));
    }
    if (!*out && port_could_not_be_opened(e.errors))
        return port_failure(e.errors);
    if (says_nothing(out) && radio_did_not_answer(e.errors))
        return failure(RunFailure::NoAnswer, "the radio did not answer");
    return RunVerdict();
}

} // namespace

std::string radio_error_words(const char *text) {
    const char *code_at = text ? strstr(text, "error_code") : nullptr;
    if (!code_at)
        return std::string();
    code_at += strlen("error_code");
    while (*code_at && !g_ascii_isdigit(*code_at) && strchr("'\": ", *code_at))
        ++code_at;
    if (!g_ascii_isdigit(*code_at))
        return std::string();
    guint64 code = g_ascii_strtoull(code_at, nullptr, 10);
    /* The firmware's codes, as meshcore_py names them (ERR_CODE_...). */
    switch (code) {
    case 1: /* UNSUPPORTED_CMD */
        return "the radio does not support this";
    case 2: /* NOT_FOUND */
        return "the radio has no such contact or channel";
    case 3: /* TABLE_FULL: also a full send queue */
        return "the radio's table or send queue is full";
    case 4: /* BAD_STATE */
        return "the radio cannot do this now";
    case 5: /* FILE_IO_ERROR */
        return "the radio could not read or write its storage";
    case 6: /* ILLEGAL_ARG */
        return "the radio refused a value it was given";
    default:
        return "the radio refused it (error code " + std::to_string(code) + ")";
    }
}

bool run_failure_means_no_radio(RunFailure failure) {
    switch (failure) {
    case RunFailure::ToolMissing:
    case RunFailure::PortMissing:
    case RunFailure::PortBusy:
    case RunFailure::PortDenied:
    case RunFailure::PortUnusable:
    case RunFailure::NoAnswer:
        return true;
    default:
        return false;
    }
}

std::string meaningful_error_line(const char *errors) {
    if (!errors)
        return std::string();
    /* The tool's first ERROR line is the cause (the ones after it are
     * advice); without one, the last line of a traceback names the error,
     * its indented frames say nothing a user can act on. */
    GStrvPtr lines(g_strsplit(errors, "\n", -1));
    std::string last;
    for (char **line = lines.get(); *line; ++line) {
        if (g_str_has_prefix(*line, "ERROR:"))
            return g_strstrip(*line);
        if (**line && !g_ascii_isspace(**line))
            last = g_strstrip(*line);
    }
    return last;
}

RunVerdict judge_run(const RunEvidence &e) {
    if (!e.started)
        return failure(RunFailure::ToolMissing, "meshcore-cli could not be started");
    if (e.too_much_output)
        return failure(RunFailure::Unreadable, "the radio tool printed more than any reply", true);
    if (e.killed_by_bound)
        return cut_short(e, RunFailure::TimedOut, "the radio tool did not finish in time");
    if (e.status_known && WIFSIGNALED(e.wait_status))
        return cut_short(e, RunFailure::Killed,
                         "the radio tool was killed by signal " +
                             std::to_string(WTERMSIG(e.wait_status)));
    RunVerdict verdict = judge_output(e);
    if (verdict.failure != RunFailure::None)
        return verdict;
    if (e.status_known && WIFEXITED(e.wait_status) && WEXITSTATUS(e.wait_status) != 0)
        return failure(RunFailure::Exited, "the radio tool failed (exit status " +
                                               std::to_string(WEXITSTATUS(e.wait_status)) + ")");
    return verdict;
}

} // namespace tool
} // namespace meshcore
