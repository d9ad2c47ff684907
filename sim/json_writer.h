// A small JSON writer that formats like Python's json.dumps, which is what
// the real tool uses: ", " and ": " separators, optional indent, and (in
// ASCII mode) every non-ASCII character as \uXXXX with surrogate pairs.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace sim {

struct JsonStyle {
    int indent = 0;       // 0: everything on one line
    bool ascii = true;    // escape non-ASCII; otherwise keep valid UTF-8 as is
    bool spaced = true;   // ", " / ": " (Python) rather than "," / ":"
};

class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style = {}) : style_(style) {}

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view bytes);
    JsonWriter& integer(long long value);
    JsonWriter& number(double value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();

    template <typename T>
    JsonWriter& field(std::string_view name, const T& value);

    const std::string& text() const { return out_; }

private:
    struct Level {
        bool object;
        int items;
    };

    void before_value();
    void begin(char open, bool object);
    void end(char close);
    void newline_and_indent(std::size_t depth);

    JsonStyle style_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// Appends `bytes` as a JSON string literal (quotes included). Bytes that are
// not valid UTF-8 become U+FFFD, as a lenient decoder would show them.
void append_json_string(std::string& out, std::string_view bytes, bool ascii);

// Python's repr() of a float: shortest round-trip digits, "10.0" not "10".
std::string format_python_float(double value);

template <typename T>
JsonWriter& JsonWriter::field(std::string_view name, const T& value) {
    key(name);
    if constexpr (std::is_same_v<T, bool>)
        return boolean(value);
    else if constexpr (std::is_floating_point_v<T>)
        return number(value);
    else if constexpr (std::is_integral_v<T>)
        return integer(static_cast<long long>(value));
    else
        return string(value);
}

}  // namespace sim
