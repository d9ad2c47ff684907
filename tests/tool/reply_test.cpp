/* The reader every tool reply goes through: deep nesting is refused before
 * json-glib's recursive descent could overrun the stack, wherever it hides,
 * while brackets inside strings and comments are text and nest nothing. */
#include "host_test.h"
#include "json/json.h"

#include <string>

namespace {

std::string deep(size_t levels) {
    return std::string(levels, '[');
}

struct ReplyCase {
    const char *name;
    std::string text;
    bool parses;
};

void PrintTo(const ReplyCase &c, std::ostream *os) {
    *os << c.name;
}

/* Nesting json-glib would descend, behind every form that could make a
 * scanner think it is still inside a string or comment. */
const ReplyCase kReplies[] = {
    {"PlainDeepNesting", deep(300000), false},
    {"AfterADoubleQuotedString", "[\"x\", " + deep(300000), false},
    {"AfterAnEscapedQuote", "[\"\\\"\", " + deep(300000), false},
    {"AfterAnEscapedBackslash", "[\"\\\\\", " + deep(300000), false},
    {"AfterASingleQuotedDoubleQuote", "['\"', " + deep(300000), false},
    {"AfterACommentHoldingAQuote", "[/* \" */ " + deep(300000), false},
    {"ClosingBracketsInStrings", [] {
         std::string text;
         for (int i = 0; i < 150000; ++i)
             text += "[\"]\",";
         return text;
     }(),
     false},
    {"JustBelowTheBound", deep(512) + std::string(512, ']'), true},
    {"JustAboveTheBound", deep(513) + std::string(513, ']'), false},
    /* Text, however many brackets it holds. */
    {"BracketsInADoubleQuotedString", "{\"name\": \"" + deep(100000) + "\"}", true},
    {"BracketsInASingleQuotedString", "{'name': '" + deep(100000) + "'}", true},
    {"BracketsInAComment", "{/* " + deep(100000) + " */ \"a\": 1}", true},
    {"ManySmallContainers", [] {
         std::string text = "[";
         for (int i = 0; i < 20000; ++i)
             text += std::string(i ? "," : "") + "{\"a\": [1]}";
         return text + "]";
     }(),
     true},
};

class ReplyReader : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyReader, RefusesDeepNestingOnly) {
    GError *raw = nullptr;
    meshcore::GObjectPtr<JsonParser> parser(meshcore::json::parse(GetParam().text.c_str(), &raw));
    meshcore::GErrorPtr error(raw);
    EXPECT_EQ(parser != nullptr, GetParam().parses) << (error ? error->message : "parsed");
    EXPECT_EQ(error != nullptr, !GetParam().parses);
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyReader, testing::ValuesIn(kReplies),
                         [](const testing::TestParamInfo<ReplyCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
