// A small, fast JSON reader for the state file. The tool loads the whole
// state on every run, logs included, so parsing speed is start-up speed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object, Raw };

    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    long long integer = 0;          // exact value when the number has no fraction
    std::string string;             // String: the decoded bytes; Raw: the value's JSON text
    std::vector<JsonValue> items;   // Array
    std::vector<std::pair<std::string, JsonValue>> members;  // Object, in file order

    const JsonValue* find(std::string_view key) const;
    bool is(Type t) const { return type == t; }
};

// Nothing on malformed input; `error` (if given) then says where. Arrays and
// objects that are members of the top-level object and named in
// `raw_members` are only scanned, not decoded: they come back as Raw.
std::optional<JsonValue> parse_json(std::string_view text, std::string* error = nullptr,
                                    const std::vector<std::string_view>& raw_members = {});

}  // namespace sim
