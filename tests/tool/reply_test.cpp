/* The reader every tool reply goes through: deep nesting is refused before
 * json-glib's recursive descent could overrun the stack, wherever it hides,
 * while brackets inside strings and comments are text and nest nothing. */
#include "host_test.h"
#include "json/json.h"
#include "tool/run.h"
#include "tool/tool.h"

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

namespace {

/* A chain's output against the forms of its commands (login's `infos
 * get_channels contacts`): taken only when each command's reply is there,
 * in its place and of its form. */
struct ChainCase {
    const char *name;
    const char *output;
    std::size_t replies; /* 0: refused whole */
};

void PrintTo(const ChainCase &c, std::ostream *os) {
    *os << c.name;
}

const ChainCase kChains[] = {
    {"EachCommandsReply", "{\n \"name\": \"n\"\n}\n[{\"channel_idx\": 0}]\n{}\n", 3},
    {"EmptyChannelList", "{\"name\": \"n\"}\n[]\n{\"k\": {}}\n", 3},
    {"ChannelListMissing", "{\"name\": \"n\"}\n{\"k\": {}}\n", 0},
    {"ContactsMissing", "{\"name\": \"n\"}\n[]\n", 0},
    {"OneValueTooMany", "{\"name\": \"n\"}\n[]\n{}\n{}\n", 0},
    {"ContactsWhereTheChannelsGo", "{\"name\": \"n\"}\n{}\n[]\n", 0},
    {"AnErrorLineInPlaceOfAReply", "{\"name\": \"n\"}\nError: [Errno 5] ...\n{}\n", 0},
    {"Nothing", "", 0},
};

class ChainReplies : public testing::TestWithParam<ChainCase> {};

TEST_P(ChainReplies, EachReplyIsItsOwnCommandsOrTheChainIsRefused) {
    using meshcore::tool::ReplyForm;
    std::vector<std::string> replies = meshcore::tool::split_chain_replies(
        GetParam().output, {ReplyForm::Object, ReplyForm::Array, ReplyForm::Object});
    EXPECT_EQ(replies.size(), GetParam().replies);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ChainReplies, testing::ValuesIn(kChains),
                         [](const testing::TestParamInfo<ChainCase> &info) {
                             return std::string(info.param.name);
                         });

/* What a run fed a log-in's password printed, as the real tool printed it
 * (prompt_toolkit's drawing of its prompt, one asterisk per character,
 * wrapped at 80 columns for a long password): the reply alone is left, and
 * no asterisk, whose count is the password's length. */
TEST(PasswordPrompt, OnlyTheReplyIsLeft) {
    const std::string drawn = "Password:\r\n\r\n\r\n\r\n\r\n\r\n\r\n           ";
    struct Case {
        const char *name;
        std::string output;
        std::string reply;
    } cases[] = {
        {"short", drawn + "Password: *****\r\n{\n    \"login_success\": true\n}\n",
         "{\n    \"login_success\": true\n}\n"},
        {"wrong", drawn + "Password: *****\r\nLogin failed : Error or Timeout waiting response\n",
         "Login failed : Error or Timeout waiting response\n"},
        {"wrapped",
         "Password:\r\n\r\n\r\n\r\n\r\n\r\n\r\n" +
         std::string(11, ' ') +
         std::string(69, '*') +
         "\r" +
         std::string(79, ' ') +
         "*\r\n" +
         std::string(79, '*') +
         "\r" +
         std::string(79, ' ') +
         "*\r\n" +
         std::string(50, '*') +
         "Password: " +
         std::string(69, '*') +
         "\r" +
         std::string(79, ' ') +
         "*\r\n" +
         std::string(79, '*') +
         "\r" +
         std::string(79, ' ') +
         "*\r\n" +
         std::string(50, '*') +
         "\r\nLogin failed : Error or Timeout waiting response\n",
         "Login failed : Error or Timeout waiting response\n"},
        {"cancelled", drawn + "Password:\r\n", ""},
        {"no prompt", "Error: [Errno 2] could not open port\n",
         "Error: [Errno 2] could not open port\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string left = meshcore::tool::without_password_prompt(c.output);
        EXPECT_EQ(left, c.reply);
        EXPECT_EQ(left.find('*'), std::string::npos);
    }
}

} // namespace
