/*
 * Walks a word list with one cursor, next_, that moves only forward. take consumes fixed words,
 * then read_options consumes all the rest into a map that the getters query. Fixed words must
 * therefore be taken first, and an option is visible only once read_options has stored it. Bad
 * input is reported by throwing UsageError.
 */
#include "verb_args.h"

#include "text_bytes.h"

namespace sim {

std::string VerbArgs::take(const char* what) {
    if (next_ >= words_.size()) throw UsageError(std::string("missing ") + what);
    return words_[next_++];
}

void VerbArgs::read_options(const std::set<std::string>& valued, const std::set<std::string>& flags) {
    while (next_ < words_.size()) {
        const std::string& option = words_[next_++];
        if (flags.count(option)) {
            options_[option] = "";
        } else if (valued.count(option)) {
            if (next_ >= words_.size()) throw UsageError("option " + option + " needs a value");
            // The value is taken as it stands, even if it looks like an option; a repeated option
            // keeps its last value.
            options_[option] = words_[next_++];
        } else {
            throw UsageError("unexpected argument: " + option);
        }
    }
}

// With both sets empty, any leftover word is refused as unexpected.
void VerbArgs::expect_no_more() { read_options({}, {}); }

std::string VerbArgs::get(const std::string& option, const std::string& fallback) const {
    auto it = options_.find(option);
    return it == options_.end() ? fallback : it->second;
}

long long VerbArgs::get_integer(const std::string& option, long long fallback, long long low, long long high) const {
    // The fallback is returned without a range check.
    return has(option) ? integer_argument(get(option), option.c_str(), low, high) : fallback;
}

double VerbArgs::get_number(const std::string& option, double fallback) const {
    if (!has(option)) return fallback;
    auto value = parse_number(get(option));
    if (!value) throw UsageError(option + " needs a number");
    return *value;
}

long long integer_argument(const std::string& text, const char* what, long long low, long long high) {
    auto value = parse_integer(text);
    if (!value || *value < low || *value > high)
        throw UsageError(std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    return *value;
}

std::string hex_argument(const std::string& text, const char* what, std::size_t digits) {
    // The length is counted in characters, so a 4-byte value needs 8 digits.
    if (text.size() != digits || !is_hex(text))
        throw UsageError(std::string(what) + " must be " + std::to_string(digits) + " hex digits");
    return to_lower_ascii(text);
}

}  // namespace sim
