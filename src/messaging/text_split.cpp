/* Cutting a text into parts the radio carries whole.
 *
 * The radio cuts an over-long channel text silently and refuses an
 * over-long direct one, so the plugin sends such a text as several parts,
 * cut between words where it can and never inside a UTF-8 character. */
#include "messaging.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

bool starts_character(const std::string &text, size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

/* Where the part that starts `text` ends: the last blank within the
 * limit, else the last character boundary within it. */
size_t cut_position(const std::string &text, size_t max_bytes) {
    for (size_t pos = max_bytes; pos > 0; --pos)
        if (is_blank(text[pos]))
            return pos;
    size_t pos = max_bytes;
    while (pos > 0 && !starts_character(text, pos))
        --pos;
    /* A limit smaller than one character still makes progress. */
    if (pos == 0) {
        pos = 1;
        while (!starts_character(text, pos))
            ++pos;
    }
    return pos;
}

size_t skip_blanks(const std::string &text, size_t pos) {
    while (pos < text.size() && is_blank(text[pos]))
        ++pos;
    return pos;
}

size_t trim_end(const std::string &text, size_t end) {
    while (end > 0 && is_blank(text[end - 1]))
        --end;
    return end;
}

} // namespace

namespace meshcore {
namespace messaging {

std::vector<std::string> split_text(const char *text, size_t max_bytes) {
    std::string rest = text ? text : "";
    std::vector<std::string> parts;
    if (max_bytes == 0 || rest.size() <= max_bytes) {
        parts.push_back(rest);
        return parts;
    }
    while (rest.size() > max_bytes) {
        size_t cut = cut_position(rest, max_bytes);
        size_t end = trim_end(rest, cut);
        if (end > 0)
            parts.push_back(rest.substr(0, end));
        rest.erase(0, skip_blanks(rest, cut));
    }
    /* Blanks at a cut go with the cut, also at the end of the last part. */
    size_t end = trim_end(rest, rest.size());
    if (end > 0)
        parts.push_back(rest.substr(0, end));
    return parts;
}

size_t channel_text_limit(const meshcore::Connection *record) {
    /* The sending radio puts "NAME: " in front of the text and carries 160
     * bytes in all, cutting what does not fit without a word.  Until the
     * name is known, assume the longest a radio takes (31 bytes), so that no
     * part can be cut whatever the name turns out to be. */
    constexpr size_t kCarried = 160;
    constexpr size_t kAssumedNameBytes = 31;
    size_t name = record && record->node_name() ? strlen(record->node_name()) : kAssumedNameBytes;
    size_t prefix = name + 2;
    return prefix < kCarried ? kCarried - prefix : 1;
}

} // namespace messaging
} // namespace meshcore
