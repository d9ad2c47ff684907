/*
 * Checks that sim::cut_utf8 returns the expected prefix, within a byte limit, without splitting a
 * character. One parameterized test body runs for every table row, which gives a text, a limit and
 * the expected result. The rows place the limit before, inside and after multi-byte characters,
 * and also among bytes that are not valid UTF-8.
 */
#include "text_bytes.h"

#include <gtest/gtest.h>

namespace {

struct CutCase {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class Utf8Cut : public testing::TestWithParam<CutCase> {};

TEST_P(Utf8Cut, KeepsWholeCharactersWithinTheLimit) {
    const CutCase& c = GetParam();
    std::string cut = sim::cut_utf8(c.text, c.limit);
    EXPECT_EQ(cut, c.expected);
    EXPECT_LE(cut.size(), c.limit);
}

const std::string kEuro = "\xe2\x82\xac";          // 3 bytes
const std::string kGrin = "\xf0\x9f\x98\x80";      // 4 bytes
const std::string kEAcute = "\xc3\xa9";            // 2 bytes

// Case names become test name suffixes, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, Utf8Cut,
    testing::Values(
        CutCase{"short_text_untouched", "hello", 10, "hello"},
        CutCase{"exact_fit", "hello", 5, "hello"},
        CutCase{"ascii_cut", "hello", 3, "hel"},
        CutCase{"two_byte_straddling", "ab" + kEAcute, 3, "ab"},
        CutCase{"two_byte_fits", "ab" + kEAcute, 4, "ab" + kEAcute},
        CutCase{"three_byte_after_one", "a" + kEuro, 2, "a"},
        CutCase{"three_byte_after_two", "a" + kEuro, 3, "a"},
        CutCase{"three_byte_fits", "a" + kEuro + "b", 4, "a" + kEuro},
        CutCase{"four_byte_each_split", kGrin + kGrin, 7, kGrin},
        CutCase{"four_byte_at_start", kGrin, 3, ""},
        CutCase{"limit_zero", "abc", 0, ""},
        CutCase{"stray_continuation_bytes_cut_as_bytes", "a\x80\x80\x80\x80", 3, "a\x80\x80"},
        CutCase{"invalid_lead_cut_as_byte", "ab\xff\xff", 3, "ab\xff"}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

}  // namespace
