/* The debug log is what users paste into bug reports, so what it says of a
 * run must be exact (a command line one can run again, the real exit status)
 * and safe to share (no channel's secret). */
#include "run_log.h"

#include <algorithm>
#include <cstring>

#include <sys/wait.h>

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

} // namespace

std::string quoted_command_line(const std::vector<std::string> &argv) {
    std::string line;
    for (const std::string &arg : argv) {
        if (!line.empty())
            line += ' ';
        if (is_plain_word(arg)) {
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
