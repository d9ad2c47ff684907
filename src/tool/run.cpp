/* One run's output as the log and the runner take it: the run described
 * for the debug log, secrets hidden (run_log), and a chained run's output
 * cut into the replies of its commands (reply_split). */
#include "tool/run.h"
#include "json/nesting.h"
#include "tool/session_line.h"
#include "tool/tool.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>

/* The debug log is what users paste into bug reports, so what it says of a
 * run must be exact (a command line one can run again, the real exit status)
 * and safe to share (no channel's secret). */
namespace meshcore {
namespace tool {
namespace {

bool is_plain_word(const std::string &word) {
    if (word.empty())
        return false;
    for (unsigned char c : word)
        if (!g_ascii_isalnum(c) && !strchr("_./:=@%+,-", c))
            return false;
    return true;
}

/* `login KEY PASSWORD`: the password is a secret.  Any word "login" counts
 * (wherever the command word is), since hiding a text that was not one
 * costs only a less exact log. */
bool is_password(const std::vector<std::string> &argv, size_t at) {
    return at >= 2 && argv[at - 2] == "login";
}

} // namespace

bool holds_password(const std::vector<std::string> &words) {
    for (size_t at = 0; at < words.size(); ++at)
        if (is_password(words, at))
            return true;
    return false;
}

namespace {

/* Well under the pipe's buffer: the input is written at once, never
 * waited on.  Radios take 15 bytes of a password. */
constexpr std::size_t kMaxPasswordBytes = 1024;

/* The prompt the tool's `login KEY $` draws. */
constexpr const char *kPasswordPrompt = "Password:";

} // namespace

bool password_fits_input(const std::vector<std::string> &words) {
    return words.size() == 3 && words[0] == "login" && words[2].size() <= kMaxPasswordBytes &&
           carriage_of({words[2]}) == Carriage::SessionLine;
}

PasswordOnInput password_on_input(const std::vector<std::string> &words) {
    PasswordOnInput run;
    run.words = {words[0], words[1], "$"};
    run.input = words[2] + "\n";
    return run;
}

std::string without_password_prompt(const std::string &output) {
    size_t prompt = output.find(kPasswordPrompt);
    if (prompt == std::string::npos)
        return output;
    size_t drawn = output.rfind("\r\n");
    if (drawn == std::string::npos || drawn < prompt)
        return output.substr(0, prompt); /* cut off while asking */
    return output.substr(drawn + 2);
}

std::string quoted_command_line(const std::vector<std::string> &argv) {
    std::string line;
    for (size_t at = 0; at < argv.size(); ++at) {
        const std::string &arg = argv[at];
        if (!line.empty())
            line += ' ';
        if (is_password(argv, at)) {
            line += "(hidden)";
        } else if (is_plain_word(arg)) {
            line += arg;
        } else {
            GCharPtr quoted(g_shell_quote(arg.c_str()));
            line += quoted.get();
        }
    }
    return line;
}

std::string describe_end(bool status_known, int wait_status, bool killed_by_bound) {
    if (killed_by_bound)
        return "stopped by the run bound";
    if (!status_known)
        return "exit status not seen (the host reaped it)";
    if (WIFEXITED(wait_status))
        return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status))
        return "killed by signal " + std::to_string(WTERMSIG(wait_status));
    return "ended with wait status " + std::to_string(wait_status);
}

std::string loggable(const char *text) {
    std::string redacted = meshcore::tool::redact_secrets(text);
    GCharPtr valid(g_utf8_make_valid(redacted.c_str(), -1));
    return valid.get();
}

} // namespace tool
} // namespace meshcore

/* The tool writes `"channel_secret": "hex"`; any spacing around the colon. */
std::string meshcore::tool::redact_secrets(const char *text) {
    static const std::string key = "\"channel_secret\"";
    std::string out = text ? text : "";
    size_t at = 0;
    while ((at = out.find(key, at)) != std::string::npos) {
        size_t value = at + key.size();
        while (value < out.size() && g_ascii_isspace(out[value]))
            ++value;
        if (value >= out.size() || out[value] != ':') {
            at = value;
            continue;
        }
        ++value;
        while (value < out.size() && g_ascii_isspace(out[value]))
            ++value;
        if (value >= out.size() || out[value] != '"') {
            at = value;
            continue;
        }
        size_t end = value + 1;
        while (end < out.size() && out[end] != '"')
            end += out[end] == '\\' ? 2 : 1;
        end = std::min(end, out.size());
        out.replace(value + 1, end - value - 1, "(hidden)");
        at = value + 1 + 8;
    }
    return out;
}

/* One run of a chain of commands prints one JSON value per command, one after
 * another, each over one or several lines.  They are told apart by bracket
 * balance, counting only brackets outside strings. */
namespace {

/* Where the value starting at `start` (an opening bracket) ends, one past
 * its closing bracket; npos when it is cut off. */
size_t end_of_value(const std::string &text, size_t start) {
    meshcore::json::Nesting nesting;
    for (size_t i = start; i < text.size(); ++i) {
        nesting.feed(text[i]);
        if (nesting.closed())
            return i + 1;
    }
    return std::string::npos;
}

/* The tool starts every value on a line of its own; a bracket inside a line
 * of text ("Error: [Errno 2] ...") is not one. */
bool opens_a_line(const std::string &text, size_t at) {
    while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t'))
        --at;
    return at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r';
}

} // namespace

namespace meshcore {
namespace tool {

std::vector<std::string> split_replies(const char *output) {
    std::vector<std::string> replies;
    if (!output)
        return replies;
    const std::string text(output);
    size_t at = 0;
    while ((at = text.find_first_of("{[", at)) != std::string::npos) {
        if (!opens_a_line(text, at)) {
            at = text.find('\n', at);
            continue;
        }
        size_t end = end_of_value(text, at);
        if (end == std::string::npos)
            break;
        replies.push_back(text.substr(at, end - at));
        at = end;
    }
    return replies;
}

std::vector<std::string> split_chain_replies(const char *output,
                                             const std::vector<ReplyForm> &forms) {
    std::vector<std::string> replies = split_replies(output);
    if (replies.size() != forms.size())
        return {};
    for (std::size_t i = 0; i < forms.size(); ++i)
        if (replies[i][0] != (forms[i] == ReplyForm::Object ? '{' : '['))
            return {};
    return replies;
}

} // namespace tool
} // namespace meshcore
