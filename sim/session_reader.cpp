/*
 * Reads one line of session input: it cuts pipelines, trims whitespace, splits words and looks for
 * control keys, with GLib decoding the UTF-8. split_pipeline sends each piece through
 * python_strip, while shlex_split and first_key_press work on whatever text they are given. No
 * state is kept between calls. The two splitters treat backslashes differently: `\"|b` stays one
 * piece in split_pipeline, where the quote opens, yet shlex_split reads that quote as an escaped
 * character.
 */
#include "session_reader.h"

#include <glib.h>

#include <cstring>

namespace sim {

namespace {

// Takes a decoded code point, not a byte. 0x1c to 0x1f count as space here although C's isspace
// rejects them, so the ranges must not be swapped for a library test.
bool python_isspace(gunichar c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// Length of the UTF-8 character at `p`, or 0 where none starts there.
std::size_t char_length(const std::string& text, std::size_t at) {
    const char* p = text.c_str() + at;
    gunichar c = g_utf8_get_char_validated(p, gssize(text.size() - at));
    // GLib returns -1 for an invalid sequence and -2 for an incomplete one; both become 0, which
    // makes the callers stop or step a single byte.
    if (c == gunichar(-1) || c == gunichar(-2)) return 0;
    return std::size_t(g_utf8_next_char(p) - p);
}

}  // namespace

std::string python_strip(const std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = char_length(text, begin);
        if (!n || !python_isspace(g_utf8_get_char(text.c_str() + begin))) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walks back over continuation bytes to a possible lead byte. For a trailing U+00A0 (C2
        // A0), start moves from A0 to C2 and n is 2, equal to end - start; any other length means
        // the tail is not one whole character, and stripping stops.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t n = char_length(text, start);
        if (n != end - start || !python_isspace(g_utf8_get_char(text.c_str() + start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> split_pipeline(const std::string& line) {
    std::vector<std::string> lines;
    std::string buf;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            buf += c;
            // Only the same kind of quote closes, so `"it's|x"` is one piece.
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
            buf += c;
        } else if (c == '|') {
            lines.push_back(python_strip(buf));
            buf.clear();
        } else {
            buf += c;
        }
    }
    // The last piece is added even when blank: `a|` gives "a" and "", and an empty line gives one
    // empty string.
    lines.push_back(python_strip(buf));
    return lines;
}

// shlex.shlex(text, posix=True) with whitespace_split and no commenters, as
// shlex.split sets it up: its read_token, state by state.
std::optional<std::vector<std::string>> shlex_split(const std::string& text) {
    const std::string whitespace = " \t\r\n";
    auto is_white = [&](char c) { return whitespace.find(c) != std::string::npos; };
    std::vector<std::string> words;
    std::size_t i = 0;
    for (;;) {
        std::string token;
        // Tells an explicit empty word from no word at all: `''` yields an empty string, while
        // trailing blanks yield nothing.
        bool quoted = false;
        // Holds ' ' between words, 'a' inside a word, '\\' after a backslash, or the quote
        // character that is open.
        char state = ' ';
        char escaped_state = 0;
        bool at_end = false;
        for (;;) {
            if (i >= text.size()) {
                if (state == '\'' || state == '"') return std::nullopt;  // No closing quotation
                if (state == '\\') return std::nullopt;                   // No escaped character
                at_end = true;
                break;
            }
            char c = text[i++];
            if (state == ' ') {
                if (is_white(c)) {
                    if (!token.empty() || quoted) break;
                    continue;
                }
                if (c == '\\') {
                    escaped_state = 'a';
                    state = '\\';
                } else if (c == '\'' || c == '"') {
                    state = c;
                } else {
                    token = c;
                    state = 'a';
                }
            } else if (state == '\'' || state == '"') {
                quoted = true;
                if (c == state) {
                    // A closing quote returns to the word instead of ending it, so `a"b c"d`
                    // becomes the single word `ab cd`.
                    state = 'a';
                } else if (c == '\\' && state == '"') {
                    escaped_state = state;
                    state = '\\';
                } else {
                    token += c;
                }
            } else if (state == '\\') {
                // Inside double quotes a backslash escapes only `"` and itself.
                if (escaped_state == '"' && c != '"' && c != '\\') token += '\\';
                token += c;
                state = escaped_state;
            } else {  // 'a': in a word
                if (is_white(c)) {
                    state = ' ';
                    if (!token.empty() || quoted) break;
                } else if (c == '\'' || c == '"') {
                    state = c;
                } else if (c == '\\') {
                    escaped_state = 'a';
                    state = '\\';
                } else {
                    token += c;
                }
            }
        }
        if (!token.empty() || quoted) words.push_back(token);
        if (at_end) return words;
    }
}

// Tabs and line ends also count as keys here, so a terminator left on the line would be reported.
std::optional<unsigned> first_key_press(const std::string& line) {
    for (std::size_t at = 0; at < line.size();) {
        unsigned char byte = static_cast<unsigned char>(line[at]);
        if (byte < 0x20 || byte == 0x7f) return byte;
        std::size_t n = char_length(line, at);
        if (n && g_utf8_get_char(line.c_str() + at) == 0x9b) return 0x9b;
        // An undecodable byte is skipped singly, so the scan always advances.
        at += n ? n : 1;
    }
    return std::nullopt;
}

}  // namespace sim
