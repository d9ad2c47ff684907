/* Texts longer than the radio carries: cut between words, never inside a
 * character, sent part after part in order, echoed once, and a failure
 * says how much of the message the mesh has seen. */
#include "messaging_fixture.h"

#include <numeric>

namespace {

using testhost::log_count;
using testhost::log_find;
using testhost::log_has;

const char *const kBobKey = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

std::string repeat(const std::string &piece, int times, const std::string &between = "") {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += (i ? between : "") + piece;
    return all;
}

const std::string kE = "\xC3\xA9";             /* é, 2 bytes */
const std::string kGrin = "\xF0\x9F\x98\x80"; /* 😀, 4 bytes */

/* ---- where a text is cut ---- */

struct SplitCase {
    const char *name;
    std::string text;
    size_t limit;
    std::vector<std::string> parts;
};

void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.name;
}

const SplitCase kSplits[] = {
    {"FitsWhole", "hello world", 20, {"hello world"}},
    {"ExactlyAtTheLimit", "hello world", 11, {"hello world"}},
    {"OneByteOver", "hello world", 10, {"hello", "world"}},
    {"CutAtTheLastBlankThatFits", "one two three four", 9, {"one two", "three", "four"}},
    {"BlankRightAtTheLimit", "abcd efgh", 4, {"abcd", "efgh"}},
    {"TwoByteCharacters", repeat(kE, 5), 5, {repeat(kE, 2), repeat(kE, 2), kE}},
    {"FourByteCharacters", repeat(kGrin, 3), 6, {kGrin, kGrin, kGrin}},
    {"MixedWidthWord", "a" + repeat(kE, 4), 4, {"a" + kE, repeat(kE, 2), kE}},
    {"WordLongerThanAPart", "aaaaaaaaaa bb", 4, {"aaaa", "aaaa", "aa", "bb"}},
    {"BlanksAtCutsAreDropped", "  lead  and   inner  ", 8, {"  lead", "and", "inner"}},
    {"NewlinesAndTabsAreBlanks", "line one\nline\ttwo", 9, {"line one", "line\ttwo"}},
    {"BlanksThatFitAreKept", "   ", 3, {"   "}},
    {"NothingButBlanks", std::string(10, ' '), 4, {}},
    {"EmptyText", "", 4, {""}},
    {"LimitBelowOneCharacter", kGrin + "a", 2, {kGrin, "a"}},
};

class TextSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(TextSplit, CutsBetweenWordsAndCharacters) {
    const SplitCase &c = GetParam();
    std::vector<std::string> parts = meshcore_split_text(c.text.c_str(), c.limit);
    EXPECT_EQ(parts, c.parts);
    for (const std::string &part : parts)
        EXPECT_TRUE(g_utf8_validate(part.c_str(), part.size(), nullptr)) << part;
}

INSTANTIATE_TEST_SUITE_P(Texts, TextSplit, testing::ValuesIn(kSplits),
                         [](const testing::TestParamInfo<SplitCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(ChannelTextLimit, LeavesRoomForTheRadiosNamePrefix) {
    MeshcoreProtocolData record{};
    EXPECT_EQ(meshcore_channel_text_limit(&record), 160u - 29u) << "unknown name: 27 bytes";
    const std::pair<std::string, size_t> names[] = {
        {"SimRadio", 150}, {"", 158}, {"N" + kE, 155}, {std::string(158, 'n'), 1},
        {std::string(300, 'n'), 1}};
    for (const auto &[name, limit] : names) {
        record.node_name = const_cast<char *>(name.c_str());
        EXPECT_EQ(meshcore_channel_text_limit(&record), limit) << name;
    }
}

/* ---- sending in parts ---- */

class LongTexts : public MessagingTest {
protected:
    void prepare_radio() override { radio().control({"contact", "bob", kBobKey}); }

    void SetUp() override {
        MessagingTest::SetUp();
        public_ = open_channel("Public", 0);
        ASSERT_NE(public_, nullptr);
        testhost::reset_captured();
    }

    void type(const std::string &html) {
        purple_conv_chat_send(PURPLE_CONV_CHAT(public_), html.c_str());
    }

    std::vector<std::string> sent_texts() const {
        std::vector<std::string> texts;
        for (const Sent &s : sent())
            texts.push_back(s.text);
        return texts;
    }

    std::vector<testhost::ConvWrite> flagged(const std::string &conv, PurpleMessageFlags flag) {
        std::vector<testhost::ConvWrite> found;
        for (const testhost::ConvWrite &w : writes_to(conv))
            if (w.flags & flag)
                found.push_back(w);
        return found;
    }

    PurpleConversation *public_ = nullptr;
};

/* The stand-in's node is "SimRadio": 160 - "SimRadio: " leaves 150 bytes,
 * and the radio cuts whatever does not fit, so the sent log shows any part
 * that was too long. */
const SplitCase kChannelTexts[] = {
    {"AsciiWords", repeat("abcdefghi", 30, " "), 150,
     {repeat("abcdefghi", 15, " "), repeat("abcdefghi", 15, " ")}},
    {"TwoByteCharacters", "x" + repeat(kE, 100), 150, {"x" + repeat(kE, 74), repeat(kE, 26)}},
    {"FourByteCharacters", repeat(kGrin, 50), 150, {repeat(kGrin, 37), repeat(kGrin, 13)}},
    {"WordLongerThanAPart", "short " + std::string(400, 'x'), 150,
     {"short", std::string(150, 'x'), std::string(150, 'x'), std::string(100, 'x')}},
    {"ExactlyAtTheLimit", std::string(150, 'x'), 150, {std::string(150, 'x')}},
    {"OneByteOver", std::string(151, 'x'), 150, {std::string(150, 'x'), "x"}},
    {"LongRunOfBlanks", "a" + std::string(200, ' ') + "b", 150, {"a", "b"}},
};

class ChannelParts : public LongTexts, public testing::WithParamInterface<SplitCase> {};

TEST_P(ChannelParts, GoOutInOrderAndAreEchoedOnce) {
    const SplitCase &c = GetParam();
    type(c.text);
    wait_idle();
    EXPECT_EQ(sent_texts(), c.parts);
    for (const Sent &s : sent())
        EXPECT_EQ(s.command, "public");
    std::vector<testhost::ConvWrite> echo = flagged("Public", PURPLE_MESSAGE_SEND);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].message, c.text);
    EXPECT_TRUE(flagged("Public", PURPLE_MESSAGE_ERROR).empty());
    /* The echo comes once the last part went out. */
    int last_part = log_find("Executing: ");
    for (int at = last_part; at >= 0; at = log_find("Executing: ", at + 1))
        last_part = at;
    EXPECT_GT(log_find("Channel message sent successfully to meshcore channel 0\n"), last_part);
    EXPECT_EQ(log_count("Channel message sent successfully"), 1);
}

INSTANTIATE_TEST_SUITE_P(Texts, ChannelParts, testing::ValuesIn(kChannelTexts),
                         [](const testing::TestParamInfo<SplitCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(LongTexts, DecodedTextIsCutAndTheEchoShowsWhatWasTyped) {
    ASSERT_NE(open_channel("#bot", 2), nullptr);
    radio().control({"channel", "2", "#bot"});
    std::string html = repeat("fish &amp; chips", 12, " ");
    purple_conv_chat_send(PURPLE_CONV_CHAT(purple_find_chat(gc_, 2)), html.c_str());
    wait_idle();
    std::vector<std::string> plain = meshcore_split_text(repeat("fish & chips", 12, " ").c_str(),
                                                         150);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(sent_texts(), plain);
    std::vector<std::vector<std::string>> runs = commands();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[runs.size() - 2], (std::vector<std::string>{"chan", "2", plain[0]}));
    EXPECT_EQ(runs.back(), (std::vector<std::string>{"chan", "2", plain[1]}));
    std::vector<testhost::ConvWrite> echo = flagged("#bot", PURPLE_MESSAGE_SEND);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].message, html);
}

TEST_F(LongTexts, DirectTextOver160BytesGoesOutInParts) {
    poll(); /* reads the contact list */
    std::string text = repeat("0123456789abcdef", 25); /* 400 bytes, no blank */
    PurpleConversation *im = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, "bob");
    purple_conv_im_send(PURPLE_CONV_IM(im), text.c_str());
    wait_idle();
    EXPECT_EQ(sent_texts(),
              (std::vector<std::string>{text.substr(0, 160), text.substr(160, 160),
                                        text.substr(320)}));
    for (const Sent &s : sent())
        EXPECT_EQ(s.dest_name, "bob");
    std::vector<std::vector<std::string>> runs = commands();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back(), (std::vector<std::string>{"msg", "b0b0b0b0b0b0", text.substr(320)}));
    std::vector<testhost::ConvWrite> echo = flagged("bob", PURPLE_MESSAGE_SEND);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].message, text);
}

/* A message typed while a long one goes out waits for all its parts, and
 * a poll waiting in the queue does not come between them. */
TEST_F(LongTexts, PartsStayTogetherAheadOfLaterMessagesAndPolls) {
    poll(); /* the first poll also reads the contact list */
    std::string longer = std::string(150, 'a') + " " + std::string(150, 'b') + " " +
                         std::string(10, 'c');
    type(longer);
    type("short one");
    EXPECT_TRUE(meshcore_check_messages(record_));
    type("short two");
    wait_idle();
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{std::string(150, 'a'),
                                                      std::string(150, 'b'),
                                                      std::string(10, 'c'), "short one",
                                                      "short two"}));
    std::vector<std::vector<std::string>> runs = commands();
    std::vector<std::string> words;
    for (const std::vector<std::string> &run : runs)
        words.push_back(run.empty() ? "" : run[0] == "public" ? run.back().substr(0, 5) : run[0]);
    std::vector<std::string> tail(words.end() - 6, words.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"aaaaa", "bbbbb", "ccccc", "short", "short",
                                              "sync_msgs"}))
        << "the poll was queued before the parts but must wait for them";
    EXPECT_EQ(flagged("Public", PURPLE_MESSAGE_SEND).size(), 3u);
    EXPECT_EQ(radio().overlaps(), 0);
}

TEST_F(LongTexts, FailedPartStopsTheMessageAndSaysHowMuchWentOut) {
    /* The first part goes out (the delay only matches it); the second fails. */
    radio().control({"fault", "delay", "1", "--command", "public"});
    radio().control({"fault", "error-line", "--command", "public"});
    std::string longer = std::string(150, 'a') + " " + std::string(150, 'b') + " " +
                         std::string(10, 'c');
    type(longer);
    type("next message");
    wait_idle();
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{std::string(150, 'a'), "next message"}));
    int runs_of_c = 0;
    for (const std::vector<std::string> &run : commands())
        if (!run.empty() && run.back() == std::string(10, 'c'))
            ++runs_of_c;
    EXPECT_EQ(runs_of_c, 0) << "a part went out after a failed one";

    std::vector<testhost::ConvWrite> errors = flagged("Public", PURPLE_MESSAGE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("1 of 3 parts were sent"), std::string::npos)
        << errors[0].message;
    EXPECT_NE(errors[0].message.find(longer), std::string::npos);
    std::vector<testhost::ConvWrite> echo = flagged("Public", PURPLE_MESSAGE_SEND);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].message, "next message");
    EXPECT_TRUE(log_has("1 of 3 parts were sent\n"));
}

TEST_F(LongTexts, NothingButBlanksIsNotSent) {
    type(std::string(200, ' '));
    wait_idle();
    EXPECT_TRUE(sent().empty());
    std::vector<testhost::ConvWrite> errors = flagged("Public", PURPLE_MESSAGE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("nothing but blanks"), std::string::npos);
    EXPECT_TRUE(flagged("Public", PURPLE_MESSAGE_SEND).empty());
}

/* Without the radio's name (the probe got no answer) a name of 27 bytes is
 * assumed: parts of 131 bytes, which the radio carries whole. */
class LongTextsWithoutName : public LongTexts {
protected:
    void prepare_radio() override {
        radio().control({"fault", "empty", "--command", "infos"});
    }
};

TEST_F(LongTextsWithoutName, AssumesALongName) {
    ASSERT_EQ(record_->node_name, nullptr);
    type(std::string(140, 'z'));
    wait_idle();
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{std::string(131, 'z'), std::string(9, 'z')}));
}

} // namespace
