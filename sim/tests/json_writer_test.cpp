/*
 * Checks that the JSON writer produces the same text as Python's json module, byte for byte, and
 * also a compact form. The tests go from the parts to the whole: first string escapes, then
 * floating-point numbers, then the layout of nested objects and lists. Strings and numbers are
 * tested through the functions that format them, and layout through JsonWriter with different
 * styles.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
    const char* name;
    std::string bytes;
    std::string ascii;  // the literal Python's json.dumps (ensure_ascii) would write
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesOnlyAsciiLikePython) {
    std::string out;
    sim::append_json_string(out, GetParam().bytes, true);
    EXPECT_EQ(out, GetParam().ascii);
    // Checks the property itself as well as the literal, so a row with a wrong expectation cannot
    // let a byte above 0x7f through.
    for (char c : out) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, JsonEscape,
    testing::Values(
        EscapeCase{"plain", "Bob: hi", "\"Bob: hi\""},
        EscapeCase{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        EscapeCase{"short_escapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        EscapeCase{"other_controls_and_del", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        EscapeCase{"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
        EscapeCase{"latin", "h\xc3\xa9llo", "\"h\\u00e9llo\""},
        EscapeCase{"bmp", "\xe2\x82\xac", "\"\\u20ac\""},
        EscapeCase{"emoji_surrogate_pair", "\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
        EscapeCase{"last_code_point", "\xf4\x8f\xbf\xbf", "\"\\udbff\\udfff\""},
        EscapeCase{"invalid_byte", "a\xff" "b", "\"a\\ufffdb\""},
        EscapeCase{"truncated_sequence", "\xe2\x82", "\"\\ufffd\\ufffd\""},
        EscapeCase{"encoded_surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        EscapeCase{"overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\""}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// With the last argument false, valid characters stay as they are, but the newline is still
// escaped and the bad byte becomes U+FFFD, written as its three UTF-8 bytes.
TEST(JsonEscapeRaw, KeepsValidUtf8AndReplacesInvalidBytes) {
    std::string out;
    sim::append_json_string(out, "\xf0\x9f\x98\x80\xff\n", false);
    EXPECT_EQ(out, "\"\xf0\x9f\x98\x80\xef\xbf\xbd\\n\"");
}

struct FloatCase {
    double value;
    const char* python_repr;
};

void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.python_repr; }

class PythonFloat : public testing::TestWithParam<FloatCase> {};

TEST_P(PythonFloat, MatchesRepr) { EXPECT_EQ(sim::format_python_float(GetParam().value), GetParam().python_repr); }

// Python writes the fewest digits that read back as the same value, keeps ".0" on whole numbers
// and keeps the sign of negative zero. It changes to an exponent from 1e16 upwards and below
// 0.0001, with at least two exponent digits, hence "1.5e-05".
INSTANTIATE_TEST_SUITE_P(Values, PythonFloat,
                         testing::Values(FloatCase{10.0, "10.0"}, FloatCase{-5.5, "-5.5"}, FloatCase{7.25, "7.25"},
                                         FloatCase{0.1, "0.1"}, FloatCase{869.525, "869.525"},
                                         FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"},
                                         FloatCase{100000.0, "100000.0"}, FloatCase{1e16, "1e+16"},
                                         FloatCase{1.5e-5, "1.5e-05"}, FloatCase{0.0001, "0.0001"},
                                         FloatCase{123456789012345.6, "123456789012345.6"},
                                         FloatCase{1.0 / 3, "0.3333333333333333"}));

// The default style puts a space after each comma and colon, as json.dumps does without an indent.
TEST(JsonLayout, OneLineUsesPythonSeparators) {
    sim::JsonWriter w;
    w.begin_object().field("type", "CHAN").field("SNR", -5.5).field("n", 2).field("ok", true);
    w.key("list").begin_array().integer(1).integer(2).end_array().key("none").null().end_object();
    EXPECT_EQ(w.text(), "{\"type\": \"CHAN\", \"SNR\": -5.5, \"n\": 2, \"ok\": true, \"list\": [1, 2], \"none\": null}");
}

// Empty objects and lists stay closed on one line even when indenting, commas have no space before
// the line break, and no newline follows the last brace.
TEST(JsonLayout, IndentMatchesPythonIndentFour) {
    sim::JsonWriter w(sim::JsonStyle{4, true, true});
    w.begin_object().key("k").begin_object().field("a", 1).field("b", "x").end_object();
    w.key("empty_object").begin_object().end_object().key("empty_list").begin_array().end_array();
    w.key("list").begin_array().begin_object().field("c", 2).end_object().end_array().end_object();
    EXPECT_EQ(w.text(),
              "{\n"
              "    \"k\": {\n"
              "        \"a\": 1,\n"
              "        \"b\": \"x\"\n"
              "    },\n"
              "    \"empty_object\": {},\n"
              "    \"empty_list\": [],\n"
              "    \"list\": [\n"
              "        {\n"
              "            \"c\": 2\n"
              "        }\n"
              "    ]\n"
              "}");
}

// An indent of 0 with the last flag false removes the space after both commas and colons.
TEST(JsonLayout, CompactHasNoSpaces) {
    sim::JsonWriter w(sim::JsonStyle{0, true, false});
    w.begin_object().field("command", "chan").field("channel", 2).end_object();
    EXPECT_EQ(w.text(), "{\"command\":\"chan\",\"channel\":2}");
}

}  // namespace
