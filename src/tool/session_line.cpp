/* One `$$` line per command: see session_line.h. */
#include "tool/session_line.h"

#include <glib.h>

namespace meshcore {
namespace tool {
namespace {

/* What the session's terminal reading would take as a key or cannot
 * decode: C0 controls (line ends, Tab, Ctrl-U, ESC, ...), DEL, C1
 * (U+009B is a CSI key), bytes that are not UTF-8. */
bool fits_on_a_line(const std::string &word) {
    if (!g_utf8_validate(word.data(), gssize(word.size()), nullptr))
        return false;
    for (const char *p = word.c_str(); p < word.c_str() + word.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return false;
    }
    return true;
}

/* The tool reads the password "$" of a `login` as "ask for it", and its
 * session would then take the next line written to it as the password. */
bool asks_for_password(const std::vector<std::string> &words, std::size_t at) {
    return at >= 2 && words[at - 2] == "login" && words[at] == "$";
}

} // namespace

Carriage carriage_of(const std::vector<std::string> &words) {
    Carriage carriage = Carriage::SessionLine;
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::string &word = words[at];
        if (word.find('\0') != std::string::npos)
            return Carriage::Impossible;
        if (!fits_on_a_line(word) || asks_for_password(words, at))
            carriage = Carriage::OwnRun;
    }
    return carriage;
}

std::string session_line(const std::vector<std::string> &words) {
    std::string line = "$$";
    for (std::size_t i = 0; i < words.size(); ++i) {
        line += i ? " '" : "'";
        for (char c : words[i])
            line += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
        line += '\'';
    }
    return line;
}

std::vector<std::string> run_arguments(const std::vector<std::string> &words) {
    std::vector<std::string> arguments = words;
    if (!words.empty()) {
        const std::string &last = words.back();
        if (last == "chat" || last == "im" || last == "interactive") {
            arguments.emplace_back("sleep");
            arguments.emplace_back("0");
        }
    }
    return arguments;
}

} // namespace tool
} // namespace meshcore
