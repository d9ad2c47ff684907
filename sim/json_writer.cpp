/*
 * Turns a sequence of calls into JSON text in one growing string, with a stack of open containers
 * that decides where commas, line breaks and indentation go. Keys and values first pass through
 * before_value, which writes the separator; a key then sets after_key_ so that the value behind it
 * writes none. Strings are decoded from UTF-8 one code point at a time and escaped again, while
 * floats get the fewest digits that read back the same. Callers pair begins with ends and write a
 * key before each value in an object; the writer takes that order as given.
 */
#include "json_writer.h"

#include "text_bytes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// Strict decoding: overlong forms, surrogates and values past U+10FFFF are
// invalid. On an invalid byte `length` is 1 and the result is U+FFFD.
char32_t decode_utf8(std::string_view in, std::size_t pos, std::size_t& length) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(in[pos + i]); };
    unsigned char lead = at(0);
    length = 1;
    if (lead < 0x80) return lead;
    // Lead bytes 0x80 to 0xC1 get 0: they are continuation bytes, or could only start an overlong
    // two-byte form.
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (need == 0 || lead > 0xF4 || pos + need > in.size()) return kReplacement;
    unsigned char low = 0x80, high = 0xBF;
    // Four leads narrow the range of the second byte: after E0 and F0 a lower one would be
    // overlong, after ED a higher one would be a surrogate, and after F4 a higher one would pass
    // U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    if (!in_range(at(1), low, high)) return kReplacement;
    for (std::size_t i = 2; i < need; ++i)
        if (!in_range(at(i), 0x80, 0xBF)) return kReplacement;
    // The mask keeps the lead's payload bits: for E2 82 AC, need is 3, so the mask is 0x0F and cp
    // goes 0x2, 0x82, 0x20AC.
    char32_t cp = lead & (0xFF >> (need + 1));
    for (std::size_t i = 1; i < need; ++i) cp = (cp << 6) | (at(i) & 0x3F);
    // Set only once every byte has passed, so a broken sequence is skipped one byte at a time: E2
    // 82 followed by "A" gives two U+FFFD and then the "A".
    length = need;
    return cp;
}

// Writes exactly four hex digits, so a unit must fit in 16 bits; larger code points have to be
// split by the caller.
void append_u_escape(std::string& out, unsigned unit) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

bool is_plain_ascii(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

bool append_short_escape(std::string& out, char32_t cp) {
    switch (cp) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        case '\b': out += "\\b"; return true;
        case '\f': out += "\\f"; return true;
        default: return false;
    }
}

void append_code_point(std::string& out, char32_t cp, bool ascii) {
    if (append_short_escape(out, cp)) return;
    if (cp < 0x20 || cp == 0x7F) return append_u_escape(out, unsigned(cp));
    if (cp < 0x80 || !ascii) return append_utf8(out, cp);
    if (cp < 0x10000) return append_u_escape(out, unsigned(cp));
    // Past U+FFFF a surrogate pair is needed. For U+1F600, v is 0xF600, whose top ten bits give
    // D83D and low ten bits DE00.
    char32_t v = cp - 0x10000;
    append_u_escape(out, unsigned(0xD800 + (v >> 10)));
    append_u_escape(out, unsigned(0xDC00 + (v & 0x3FF)));
}

// Python switches to exponent notation outside 1e-4 <= |x| < 1e16.
std::string python_layout(const std::string& digits, int exponent, bool negative) {
    std::string out = negative ? "-" : "";
    int count = int(digits.size());
    // The value is d.ddd times ten to the exponent, so digits "15" with exponent 16 become
    // "1.5e+16"; a lone digit gets no point, as in "1e-05".
    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (count > 1) out += "." + digits.substr(1);
        char buf[16];
        std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + buf;
    }
    // Digits "15" with exponent -3 get two zeros after the point: "0.0015".
    if (exponent < 0) return out + "0." + std::string(std::size_t(-exponent - 1), '0') + digits;
    // With no digits left for the fraction, zeros fill up to the units place: "15" with exponent 3
    // is "1500.0".
    if (exponent + 1 >= count)
        return out + digits + std::string(std::size_t(exponent + 1 - count), '0') + ".0";
    return out + digits.substr(0, std::size_t(exponent + 1)) + "." + digits.substr(std::size_t(exponent + 1));
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes, bool ascii) {
    out += '"';
    for (std::size_t pos = 0; pos < bytes.size();) {
        // Runs of characters that need no escape are copied in one go; only the byte that ends a
        // run goes through the decoder.
        std::size_t run = pos;
        while (run < bytes.size() && is_plain_ascii(bytes[run])) ++run;
        out.append(bytes.data() + pos, run - pos);
        if ((pos = run) >= bytes.size()) break;
        std::size_t length = 1;
        char32_t cp = decode_utf8(bytes, pos, length);
        append_code_point(out, cp, ascii);
        pos += length;
    }
    out += '"';
}

std::string format_python_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[40];
    // Tries 1 to 17 significant digits and stops at the first text that reads back as the same
    // double; 17 are enough for any IEEE double. 2.5 fails as "2e+00" and stops at "2.5e+00".
    for (int precision = 0; precision < 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    // buf holds "-d.ddde+XX": split it into digits and exponent.
    std::string text(buf);
    bool negative = text[0] == '-';
    if (negative) text.erase(0, 1);
    std::size_t e = text.find('e');
    std::string digits = text.substr(0, e);
    // With more than one character here, index 1 is the decimal point.
    if (digits.size() > 1) digits.erase(1, 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return python_layout(digits, std::atoi(text.c_str() + e + 1), negative);
}

void JsonWriter::newline_and_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * std::size_t(style_.indent), ' ');
}

// Must run before anything is written for a key or value, as it also counts the item. In an object
// the key is what counts, so a member adds one.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    // With an indent the comma is followed by a line break, so the space is left out.
    if (level.items++ > 0) out_ += style_.spaced && style_.indent == 0 ? ", " : ",";
    if (style_.indent > 0) newline_and_indent(levels_.size());
}

void JsonWriter::begin(char open, bool object) {
    // Comes before the push, so that the new container counts as an item of its parent and not of
    // itself.
    before_value();
    out_ += open;
    levels_.push_back({object, 0});
}

void JsonWriter::end(char close) {
    bool had_items = !levels_.empty() && levels_.back().items > 0;
    // Popped before indenting, so the closing bracket lines up with the line that opened it. An
    // empty container skips the line break and prints as "{}" or "[]".
    if (!levels_.empty()) levels_.pop_back();
    if (had_items && style_.indent > 0) newline_and_indent(levels_.size());
    out_ += close;
}

JsonWriter& JsonWriter::begin_object() { begin('{', true); return *this; }
JsonWriter& JsonWriter::end_object() { end('}'); return *this; }
JsonWriter& JsonWriter::begin_array() { begin('[', false); return *this; }
JsonWriter& JsonWriter::end_array() { end(']'); return *this; }

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name, style_.ascii);
    out_ += style_.spaced ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view bytes) {
    before_value();
    append_json_string(out_, bytes, style_.ascii);
    return *this;
}

JsonWriter& JsonWriter::integer(long long value) {
    before_value();
    out_ += std::to_string(value);
    return *this;
}

JsonWriter& JsonWriter::number(double value) {
    before_value();
    out_ += format_python_float(value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

}  // namespace sim
