// Argument reading for the control program: a verb's fixed words come first
// and are taken as they are (any bytes, even "--x"); options follow.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VerbArgs {
public:
    explicit VerbArgs(std::vector<std::string> words) : words_(std::move(words)) {}

    // The next fixed word; throws UsageError naming `what` if there is none.
    std::string take(const char* what);

    // Reads the remaining words as options. `valued` options take one word,
    // `flags` none. Throws UsageError on anything else.
    void read_options(const std::set<std::string>& valued, const std::set<std::string>& flags);
    void expect_no_more();

    bool has(const std::string& option) const { return options_.count(option) > 0; }
    std::string get(const std::string& option, const std::string& fallback = "") const;
    long long get_integer(const std::string& option, long long fallback, long long low, long long high) const;
    double get_number(const std::string& option, double fallback) const;

private:
    std::vector<std::string> words_;
    std::size_t next_ = 0;
    std::map<std::string, std::string> options_;
};

// Whole-word integer within [low, high], else UsageError mentioning `what`.
long long integer_argument(const std::string& text, const char* what, long long low, long long high);
std::string hex_argument(const std::string& text, const char* what, std::size_t digits);

}  // namespace sim
