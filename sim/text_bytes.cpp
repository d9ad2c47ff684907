/*
 * Cuts, compares, converts and parses byte strings that need not be valid UTF-8. Hex reading and
 * ASCII case folding go through small shared helpers that use plain character ranges, so the
 * locale plays no part in them. Conversions that can fail return nullopt rather than a partial
 * result. Name comparison tries the ASCII route first and turns to GLib's Unicode lowering when
 * both sides are valid UTF-8.
 */
#include "text_bytes.h"

#include <glib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes that can never start a character count as one byte of their own.
std::size_t sequence_length(unsigned char lead) {
    // 0xC0, 0xC1 and 0xF5 upward fall through to 1, since well-formed UTF-8 never contains them.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    return 1;
}

int hex_value(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // Look back (at most 3 bytes) for the lead byte of the character that
    // straddles the limit; stray continuation bytes are cut like any byte.
    for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
        std::size_t start = limit - back;
        auto byte = static_cast<unsigned char>(text[start]);
        if (is_continuation(byte)) continue;
        // For "a\xe2\x82\xac" and limit 3, index 2 is a continuation byte and index 1 is the lead
        // 0xE2; 1 + 3 is past 3, so the cut moves back to 1 and leaves "a".
        if (start + sequence_length(byte) > limit) return std::string(text.substr(0, start));
        // This character ends by the limit, so no earlier one can straddle it.
        break;
    }
    return std::string(text.substr(0, limit));
}

bool is_hex(std::string_view text) {
    // Empty text is not hex here, although hex_decode turns it into an empty string.
    if (text.empty()) return false;
    for (char c : text)
        if (hex_value(c) < 0) return false;
    return true;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::string hex_encode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xE2 is negative and would give a negative index
        // after the shift.
        auto byte = static_cast<unsigned char>(c);
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_value(hex[i]);
        int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    // g_utf8_validate_len refuses NUL bytes too, which is what the state
    // file's plain strings need.
    return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

// Each continuation byte carries six bits, highest first: 0x20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Passing an earlier result as the seed continues that hash, as if both texts had been joined. The
// multiplication wraps modulo 2^32.
std::uint32_t fnv1a(std::string_view bytes, std::uint32_t seed) {
    std::uint32_t hash = seed;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

std::optional<long long> parse_integer(std::string_view text) {
    std::string copy(text);
    // strtoll skips leading white space, so " 5" would otherwise be accepted.
    if (copy.empty() || g_ascii_isspace(copy[0])) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(copy.c_str(), &end, 10);
    // An embedded NUL stops strtoll early, which leaves end short of the full size and refuses the
    // text.
    if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_number(std::string_view text) {
    std::string copy(text);
    if (copy.empty() || g_ascii_isspace(copy[0])) return std::nullopt;
    char* end = nullptr;
    double value = g_ascii_strtod(copy.c_str(), &end);
    // Besides trailing junk, this refuses "inf", "nan" and values that overflow to infinity.
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace sim

namespace sim {

namespace {

std::string utf8_lower(std::string_view text) {
    gchar* lowered = g_utf8_strdown(text.data(), gssize(text.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

}  // namespace

bool names_equal_ignore_case(std::string_view a, std::string_view b) {
    if (equals_ignore_case(a, b)) return true;
    // g_utf8_strdown needs valid UTF-8. The check also refuses NUL bytes, so reading the lowered
    // text back as a C string loses nothing.
    if (!is_valid_utf8(a) || !is_valid_utf8(b)) return false;
    return utf8_lower(a) == utf8_lower(b);
}

}  // namespace sim
