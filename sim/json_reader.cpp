/*
 * Parses a JSON text into a tree of JsonValue by recursive descent. parse_json creates a Parser,
 * whose parse functions move one shared position forward and return false at the first failure,
 * which passes up through each caller. Members of the outermost object that the caller lists as
 * raw are not decoded when they hold an array or object: their source text is kept as it stands.
 * The result is either the whole tree or nothing, with the reason and byte position on request.
 */
#include "json_reader.h"

#include "text_bytes.h"

#include <charconv>
#include <cstdlib>

namespace sim {

namespace {

// Bounds the recursion, so that deeply nested input ends in an error and not in an exhausted
// stack.
constexpr int kMaxDepth = 64;

// Good for one document. It keeps a view of the text and a reference to the raw names, not copies,
// so both must outlive it.
class Parser {
public:
    Parser(std::string_view text, const std::vector<std::string_view>& raw_members)
        : text_(text), raw_members_(raw_members) {}

    bool parse_document(JsonValue& out) {
        if (!parse_value(out, 0)) return false;
        skip_space();
        // Only white space may follow the value: {} {} fails here although its first object was
        // read without error.
        return pos_ == text_.size() || fail("trailing characters");
    }

    std::string error() const { return error_ + " at byte " + std::to_string(pos_); }

private:
    // Keeps the first reason, the one nearest the cause. It returns false so that callers can
    // report and leave in one statement.
    bool fail(const char* why) {
        if (error_.empty()) error_ = why;
        return false;
    }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
                                       text_[pos_] == '\t'))
            ++pos_;
    }

    bool consume(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool literal(std::string_view word) {
        // substr is cut short at the end of the text, so a truncated word such as tru compares
        // unequal and nothing is read past the end.
        if (text_.substr(pos_, word.size()) != word) return fail("bad literal");
        pos_ += word.size();
        return true;
    }

    bool parse_value(JsonValue& out, int depth) {
        // The outermost value has depth 0, so 65 levels are accepted and the next one fails.
        if (depth > kMaxDepth) return fail("nested too deeply");
        skip_space();
        if (pos_ >= text_.size()) return fail("unexpected end");
        switch (text_[pos_]) {
            case '{': return parse_object(out, depth);
            case '[': return parse_array(out, depth);
            case '"': out.type = JsonValue::Type::String; return parse_string(out.string);
            case 't': out.type = JsonValue::Type::Bool; out.boolean = true; return literal("true");
            // Leaves boolean untouched, so out has to arrive newly made. The same holds for
            // strings, which are appended to; each caller here passes a fresh value.
            case 'f': out.type = JsonValue::Type::Bool; return literal("false");
            case 'n': out.type = JsonValue::Type::Null; return literal("null");
            default: return parse_number(out);
        }
    }

    bool parse_object(JsonValue& out, int depth) {
        out.type = JsonValue::Type::Object;
        ++pos_;
        if (consume('}')) return true;
        do {
            skip_space();
            std::pair<std::string, JsonValue> member;
            // This also rejects a comma before the closing brace, since a comma must be followed
            // by another name.
            if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a member name");
            if (!parse_string(member.first)) return false;
            if (!consume(':')) return fail("expected ':'");
            // Raw names count in the outermost object alone. The same name deeper down is decoded
            // like any other member.
            if (depth == 0 && is_raw_member(member.first)) {
                if (!scan_raw(member.second, depth + 1)) return false;
            } else if (!parse_value(member.second, depth + 1)) {
                return false;
            }
            // Members keep the order of the text and duplicates are not merged, so find returns
            // the first of them.
            out.members.push_back(std::move(member));
        } while (consume(','));
        return consume('}') || fail("expected ',' or '}'");
    }

    bool is_raw_member(const std::string& name) const {
        for (auto raw : raw_members_)
            if (raw == name) return true;
        return false;
    }

    bool skip_string() {
        for (++pos_; pos_ < text_.size(); ++pos_) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. Nothing is decoded, because the raw text is wanted as written.
            if (text_[pos_] == '\\') ++pos_;
            else if (text_[pos_] == '"') return ++pos_, true;
        }
        return fail("unfinished string");
    }

    // Finds the end of an array or object by counting brackets; anything
    // else is decoded as usual.
    bool scan_raw(JsonValue& out, int depth) {
        skip_space();
        if (pos_ >= text_.size() || (text_[pos_] != '[' && text_[pos_] != '{')) return parse_value(out, depth);
        std::size_t start = pos_;
        int open = 0;
        do {
            if (pos_ >= text_.size()) return fail("unfinished array or object");
            char c = text_[pos_];
            // Strings are stepped over whole, so a bracket inside one is not counted: in
            // [{"a":"]"}] the count goes 1, 2, 1, 0. The continue jumps to the loop condition,
            // where open is at least 1.
            if (c == '"') {
                if (!skip_string()) return false;
                continue;
            }
            if (c == '[' || c == '{') ++open;
            if (c == ']' || c == '}') --open;
            ++pos_;
        } while (open > 0);
        out.type = JsonValue::Type::Raw;
        // Holds the source from the first bracket to the last, both included. The contents have
        // not been checked as JSON at this point; that happens when someone parses the text.
        out.string.assign(text_.data() + start, pos_ - start);
        return true;
    }

    bool parse_array(JsonValue& out, int depth) {
        out.type = JsonValue::Type::Array;
        ++pos_;
        if (consume(']')) return true;
        do {
            // The element is parsed in place. The reference from back() stays good because the
            // nested call adds to that element's own items, not to this vector.
            out.items.emplace_back();
            if (!parse_value(out.items.back(), depth + 1)) return false;
        } while (consume(','));
        return consume(']') || fail("expected ',' or ']'");
    }

    bool parse_number(JsonValue& out) {
        std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        bool fraction = false;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            // Any of these marks sends the text to strtod, which then judges whether they stand in
            // a sensible place: 1-2 is collected whole here and refused there, as strtod stops
            // after the 1.
            if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') fraction = true;
            else if (c < '0' || c > '9') break;
            ++pos_;
        }
        std::string_view digits = text_.substr(start, pos_ - start);
        // Also the end for a character that starts no value at all: nothing was collected, so
        // digits is empty.
        if (digits.empty() || digits == "-") return fail("bad value");
        out.type = JsonValue::Type::Number;
        // Whole numbers that fit a long long are read exactly, where a double would lose digits
        // above 2^53. The others go on to strtod.
        if (!fraction) {
            auto result = std::from_chars(digits.data(), digits.data() + digits.size(), out.integer);
            if (result.ec == std::errc() && result.ptr == digits.data() + digits.size()) {
                out.number = double(out.integer);
                return true;
            }
        }
        // strtod needs a terminating zero, which a view into the middle of the text does not have.
        std::string copy(digits);
        char* end = nullptr;
        out.number = std::strtod(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size()) return fail("bad number");
        out.integer = (long long)out.number;
        return true;
    }

    bool hex4(unsigned& unit) {
        // Checked once for all four digits, so the loop can read without testing the end each
        // time.
        if (pos_ + 4 > text_.size()) return fail("short \\u escape");
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            unit <<= 4;
            if (c >= '0' && c <= '9') unit |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') unit |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') unit |= unsigned(c - 'A' + 10);
            else return fail("bad \\u escape");
        }
        return true;
    }

    bool parse_unicode_escape(std::string& out) {
        unsigned unit = 0;
        if (!hex4(unit)) return false;
        bool high = unit >= 0xD800 && unit < 0xDC00;
        if (high && text_.substr(pos_, 2) == "\\u") {
            std::size_t saved = pos_;
            pos_ += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return true;
            }
            pos_ = saved;
        }
        // Half a pair has no valid UTF-8 form, so the replacement character takes its place and
        // the string goes on.
        bool lone_surrogate = unit >= 0xD800 && unit < 0xE000;
        append_utf8(out, lone_surrogate ? 0xFFFD : unit);
        return true;
    }

    bool parse_escape(std::string& out) {
        if (pos_ >= text_.size()) return fail("unfinished escape");
        char c = text_[pos_++];
        switch (c) {
            case '"': case '\\': case '/': out += c; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'u': return parse_unicode_escape(out);
            default: return fail("bad escape");
        }
    }

    bool parse_string(std::string& out) {
        ++pos_;  // opening quote
        while (pos_ < text_.size()) {
            // Copy the run of plain bytes in one go: most strings have no escapes.
            std::size_t run = pos_;
            while (run < text_.size() && text_[run] != '"' && text_[run] != '\\') ++run;
            out.append(text_.data() + pos_, run - pos_);
            pos_ = run;
            if (pos_ >= text_.size()) break;
            // The run stopped at a quote or a backslash, and the increment passes either one. If
            // it was no quote, parse_escape therefore starts at the character after the backslash.
            if (text_[pos_++] == '"') return true;
            if (!parse_escape(out)) return false;
        }
        return fail("unfinished string");
    }

    std::string_view text_;
    const std::vector<std::string_view>& raw_members_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// Searches in order and returns null when the key is absent, or when the value is no object and
// has no members. The pointer leads into members and is lost when that vector changes.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (const auto& member : members)
        if (member.first == key) return &member.second;
    return nullptr;
}

std::optional<JsonValue> parse_json(std::string_view text, std::string* error,
                                    const std::vector<std::string_view>& raw_members) {
    Parser parser(text, raw_members);
    JsonValue value;
    if (parser.parse_document(value)) return value;
    // Written on failure only, so a caller's string keeps its old content after success. A null
    // pointer means the reason is not wanted.
    if (error) *error = parser.error();
    return std::nullopt;
}

}  // namespace sim
