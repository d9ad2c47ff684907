/* Texts longer than the radio carries: cut between words, never inside a
 * character, sent part after part in order, echoed once, and a failure
 * says how much of the message the mesh has seen. */
#include "messaging/messaging.h"
#include "messaging_fixture.h"

#include <algorithm>
#include <numeric>

namespace {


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
    std::vector<std::string> parts = meshcore::messaging::split_text(c.text.c_str(), c.limit);
    EXPECT_EQ(parts, c.parts);
    for (const std::string &part : parts)
        EXPECT_TRUE(g_utf8_validate(part.c_str(), part.size(), nullptr)) << part;
}

INSTANTIATE_TEST_SUITE_P(Texts, TextSplit, testing::ValuesIn(kSplits),
                         [](const testing::TestParamInfo<SplitCase> &info) {
                             return std::string(info.param.name);
                         });

class ChannelTextLimit : public HostTest {};

TEST_F(ChannelTextLimit, LeavesRoomForTheRadiosNamePrefix) {
    meshcore::Connection *record = testhost::record_of(online());
    ASSERT_NE(record, nullptr);
    record->set_node_name(nullptr);
    EXPECT_EQ(meshcore::messaging::channel_text_limit(record), 160u - 33u)
        << "unknown name: 31 bytes";
    const std::pair<std::string, size_t> names[] = {
        {"SimRadio", 150}, {"", 158}, {"N" + kE, 155}, {std::string(158, 'n'), 1},
        {std::string(300, 'n'), 1}};
    for (const auto &[name, limit] : names) {
        record->set_node_name(name.c_str());
        EXPECT_EQ(meshcore::messaging::channel_text_limit(record), limit) << name;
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
    /* How many parts the radio had sent when the echo appeared. */
    size_t sent_at_echo = 0;
    bool echoed = false;
    ASSERT_TRUE(testhost::run_until([&] {
        if (!echoed && !flagged("Public", PURPLE_MESSAGE_SEND).empty()) {
            echoed = true;
            sent_at_echo = sent().size();
        }
        return idle(account_);
    }));
    EXPECT_EQ(sent_texts(), c.parts);
    for (const Sent &s : sent())
        EXPECT_EQ(s.command, "public");
    std::vector<testhost::ConvWrite> echo = flagged("Public", PURPLE_MESSAGE_SEND);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].message, c.text);
    EXPECT_TRUE(flagged("Public", PURPLE_MESSAGE_ERROR).empty());
    /* The echo comes once the last part went out. */
    EXPECT_EQ(sent_at_echo, c.parts.size()) << "echoed before every part was sent";
}

INSTANTIATE_TEST_SUITE_P(Texts, ChannelParts, testing::ValuesIn(kChannelTexts),
                         [](const testing::TestParamInfo<SplitCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(LongTexts, DecodedTextIsCutAndTheEchoShowsWhatWasTyped) {
    radio().control({"channel", "2", "#bot"});
    meshcore_discover_network(record_);
    wait_idle();
    ASSERT_NE(open_channel("#bot", 2), nullptr);
    std::string html = repeat("fish &amp; chips", 12, " ");
    purple_conv_chat_send(PURPLE_CONV_CHAT(purple_find_chat(gc_, 2)), html.c_str());
    wait_idle();
    std::vector<std::string> plain = meshcore::messaging::split_text(
        repeat("fish & chips", 12, " ").c_str(), 150);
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
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[runs.size() - 2],
              (std::vector<std::string>{"msg", "b0b0b0b0b0b0", text.substr(320)}));
    EXPECT_EQ(runs.back(), std::vector<std::string>{"wait_ack"});
    std::vector<testhost::ConvWrite> echo = flagged("b0b0b0b0b0b0", PURPLE_MESSAGE_SEND);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].message, text);
}

/* A message typed while a long one goes out waits for all its parts; a
 * poll that was waiting gets its turn between two parts, and sends nothing
 * among them. */
TEST_F(LongTexts, PartsStayInOrderAndLetAWaitingPollIn) {
    poll(); /* the first poll also reads the contact list */
    std::string longer = std::string(150, 'a') + " " + std::string(150, 'b') + " " +
                         std::string(10, 'c');
    type(longer);
    type("short one");
    EXPECT_TRUE(start_poll());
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
    EXPECT_EQ(tail, (std::vector<std::string>{"aaaaa", "sync_msgs", "bbbbb", "ccccc", "short",
                                              "short"}))
        << "the poll queued during the first part runs before the second";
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
}

/* Blanks alone, in any of the forms libpurple passes them, say nothing:
 * the radio would still broadcast them. */
class BlankTexts : public LongTexts, public testing::WithParamInterface<std::string> {};

TEST_P(BlankTexts, AreNotSentAndTheConversationSaysSo) {
    type(GetParam());
    wait_idle();
    EXPECT_TRUE(sent().empty());
    std::vector<testhost::ConvWrite> errors = flagged("Public", PURPLE_MESSAGE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("nothing but blanks"), std::string::npos);
    EXPECT_TRUE(flagged("Public", PURPLE_MESSAGE_SEND).empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, BlankTexts,
                         testing::Values("   ", "<br>", "&nbsp;", " <BR/>&nbsp;\t<br />",
                                         std::string(200, ' ')));

/* Without the radio's name the longest name a
 * radio takes, 31 bytes, is assumed: parts of 127 bytes, which a radio of
 * that name carries whole (the stand-in cuts what does not fit, as the
 * radio does). */
class LongTextsWithoutName : public LongTexts {
protected:
    std::vector<std::string> radio_args() const override {
        return {"--name", std::string(31, 'N')};
    }
};

TEST_F(LongTextsWithoutName, NoPartIsCutByARadioWithTheLongestName) {
    /* Login goes online only once it has read the name: forget it, as a
     * connection that has not learnt it would not know it. */
    record_->set_node_name(nullptr);
    std::string text = std::string(140, 'z') + " " + repeat("word", 60, " ");
    type(text);
    wait_idle();
    std::vector<std::string> on_air = sent_texts();
    EXPECT_EQ(on_air, meshcore::messaging::split_text(text.c_str(), 127));
    ASSERT_EQ(on_air.size(), 4u);
    EXPECT_EQ(on_air[0], std::string(127, 'z'));
    EXPECT_EQ(on_air[1].substr(0, 13), std::string(13, 'z')) << "the radio cut a part";
    EXPECT_EQ(flagged("Public", PURPLE_MESSAGE_SEND).size(), 1u);
}

/* ---- long pastes ---- */

/* Parts of 30 words each on the stand-in ("SimRadio: " leaves 150 bytes),
 * every word different so that each part is told from the others. */
std::string paste_of(int parts) {
    std::string text;
    for (int word = 0; word < parts * 30; ++word) {
        char buffer[8];
        g_snprintf(buffer, sizeof buffer, "w%03d", word);
        text += (word ? " " : "") + std::string(buffer);
    }
    return text;
}

struct PasteCase {
    const char *name;
    int parts;
    bool asks;
    int answer; /* the button pressed: 0 send, 1 cancel; -1 the window closed */
};

void PrintTo(const PasteCase &c, std::ostream *os) {
    *os << c.name;
}

class LongPaste : public LongTexts, public testing::WithParamInterface<PasteCase> {};

TEST_P(LongPaste, AsksOnceAboveFivePartsAndSendsOnlyWhenAccepted) {
    const PasteCase &c = GetParam();
    type(paste_of(c.parts));
    wait_idle();
    const std::vector<testhost::Request> &asked = testhost::captured().requests;
    if (c.asks) {
        ASSERT_EQ(asked.size(), 1u) << "once per text";
        EXPECT_EQ(asked[0].kind, "action");
        EXPECT_NE(asked[0].primary.find(std::to_string(c.parts)), std::string::npos)
            << "says how many radio messages: " << asked[0].primary;
        EXPECT_TRUE(sent().empty()) << "sent before the user said so";
        ASSERT_TRUE(c.answer < 0 ? testhost::dismiss_request(0)
                                 : testhost::answer_request(0, c.answer));
        EXPECT_FALSE(testhost::captured().requests[0].open);
        wait_idle();
    } else {
        EXPECT_TRUE(asked.empty());
    }
    bool sends = !c.asks || c.answer == 0;
    EXPECT_EQ(sent().size(), sends ? size_t(c.parts) : 0u);
    EXPECT_EQ(flagged("Public", PURPLE_MESSAGE_SEND).size(), sends ? 1u : 0u);
    /* A text the user cancelled is no fault: it is given back, unsent,
     * without an error. */
    EXPECT_TRUE(flagged("Public", PURPLE_MESSAGE_ERROR).empty());
    std::vector<testhost::ConvWrite> given_back = flagged("Public", PURPLE_MESSAGE_SYSTEM);
    size_t giving_back = 0;
    for (const testhost::ConvWrite &w : given_back)
        giving_back += w.message.find(paste_of(c.parts)) != std::string::npos;
    EXPECT_EQ(giving_back, sends ? 0u : 1u) << "the text was not given back";
}

INSTANTIATE_TEST_SUITE_P(Texts, LongPaste,
                         testing::Values(PasteCase{"FivePartsGoWithoutAsking", 5, false, 0},
                                         PasteCase{"SixPartsAccepted", 6, true, 0},
                                         PasteCase{"SixPartsRefused", 6, true, 1},
                                         PasteCase{"SixPartsWindowClosed", 6, true, -1}),
                         [](const testing::TestParamInfo<PasteCase> &info) {
                             return std::string(info.param.name);
                         });

/* Messages arrive while a paste goes out (a bot on the channel answers
 * every part); with ten waiting already, the radio's 16 fill up unless
 * polls come between the parts.  Every one must be shown, once. */
TEST_F(LongTexts, PasteLetsPollsInAndLosesNoArrivingMessage) {
    radio().control({"bot", "0", "Echo"});
    std::vector<std::string> early;
    for (int i = 0; i < 10; ++i) {
        early.push_back("early " + std::to_string(i));
        radio().control({"queue-chan", "0", "Ann: " + early.back(), "--path-len", "0",
                         "--no-snr"});
    }
    std::string paste = paste_of(8);
    type(paste);
    ASSERT_TRUE(testhost::answer_request(0, 0));
    EXPECT_TRUE(meshcore_check_messages(record_)); /* the poll timer falls due */
    wait_idle();
    poll(); /* what the last burst of polls left */
    poll();
    EXPECT_EQ(radio().inbox(), 0);
    ASSERT_EQ(sent().size(), 8u);

    std::vector<std::string> shown;
    for (const testhost::ConvWrite &w : flagged("Public", PURPLE_MESSAGE_RECV))
        shown.push_back(w.message);
    for (const std::string &text : early)
        EXPECT_EQ(std::count(shown.begin(), shown.end(), text), 1) << text;
    for (const std::string &part : meshcore::messaging::split_text(paste.c_str(), 150)) {
        std::string echo = "echo: " + part + " [1 hop, SNR: 7.5dB]";
        EXPECT_EQ(std::count(shown.begin(), shown.end(), echo), 1) << part;
    }
    EXPECT_EQ(shown.size(), 18u);
}

/* ---- parts paced by the radio's air time ---- */

/* SF8 at 250 kHz: a full part stays about a third of a second on air. */
class PacedParts : public LongTexts {
protected:
    void prepare_radio() override {
        LongTexts::prepare_radio();
        radio().control({"set-lora", "--sf", "8", "--bw", "250", "--cr", "5"});
    }
};

TEST(PartAirTime, FollowsTheLoRaFormula) {
    using meshcore::messaging::air_time_ms;
    /* Semtech's calculator: 8-symbol preamble, explicit header, CRC on. */
    EXPECT_EQ(air_time_ms(7, 125, 5, 10), 42u);     /* 41.2 ms */
    EXPECT_EQ(air_time_ms(11, 250, 5, 255), 2092u);  /* 2091.0 ms, no low data rate */
    EXPECT_EQ(air_time_ms(12, 125, 8, 255), 14033u); /* 14032.9 ms, low data rate */
    EXPECT_EQ(meshcore::messaging::part_packet_bytes(150), 255u);
}

/* The radio put each part on air before it was handed the next: in the
 * stand-in's own log, parts are at least one part's air time apart. */
TEST_F(PacedParts, NextPartWaitsForTheOneBeforeToLeaveTheAir) {
    std::string longer = std::string(150, 'a') + " " + std::string(150, 'b') + " " +
                         std::string(10, 'c');
    type(longer);
    wait_idle();
    ASSERT_TRUE(testhost::run_until([&] { return sent().size() == 3; }));
    std::vector<Sent> parts = sent();
    EXPECT_EQ(sent_texts(), (std::vector<std::string>{std::string(150, 'a'),
                                                      std::string(150, 'b'),
                                                      std::string(10, 'c')}));
    for (size_t i = 1; i < parts.size(); ++i) {
        guint gap = meshcore::messaging::air_time_ms(
            8, 250, 5, meshcore::messaging::part_packet_bytes(parts[i - 1].text.size()));
        EXPECT_GE(parts[i].at_ms - parts[i - 1].at_ms, (long long)gap) << "part " << i + 1;
    }
    EXPECT_EQ(flagged("Public", PURPLE_MESSAGE_SEND).size(), 1u);
}

/* Closing while a part waits for the air: the rest never goes out, and the
 * part that waited is known not to have. */
TEST_F(PacedParts, CloseWhileAPartWaitsCancelsTheRest) {
    std::string longer = std::string(150, 'a') + " " + std::string(150, 'b') + " " +
                         std::string(10, 'c');
    type(longer);
    ASSERT_TRUE(testhost::run_until([&] { return record_->messaging()->part_pacing.running(); }));
    ASSERT_EQ(sent().size(), 1u);
    testhost::disconnect(account_);
    testhost::run_for(800);
    EXPECT_EQ(sent().size(), 1u);
    std::vector<testhost::ConvWrite> errors = flagged("Public", PURPLE_MESSAGE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("1 of 3 parts were sent"), std::string::npos)
        << errors[0].message;
    EXPECT_EQ(errors[0].message.find("may have been"), std::string::npos) << errors[0].message;
}

/* ---- closing while a text goes out ---- */

class CloseMidSend : public LongTexts, public testing::WithParamInterface<bool> {};

TEST_P(CloseMidSend, SaysHowManyPartsWentOutWhereTheUserLooks) {
    bool conversation_open = GetParam();
    /* Three parts go out; the fourth run is still going when the account
     * closes. */
    radio().control({"fault", "delay", "1", "--command", "public", "--count", "3"});
    radio().control({"fault", "hang", "--command", "public"});
    std::string paste = paste_of(8);
    type(paste);
    ASSERT_TRUE(testhost::answer_request(0, 0));
    type("typed behind it");
    ASSERT_TRUE(testhost::run_until([&] { return sent().size() == 3; }));
    auto public_runs = [&] {
        int n = 0;
        for (const std::vector<std::string> &run : commands())
            n += !run.empty() && run[0] == "public";
        return n;
    };
    ASSERT_TRUE(testhost::run_until([&] { return public_runs() == 4; }));
    if (!conversation_open) {
        purple_conversation_destroy(public_);
        public_ = nullptr;
    }
    testhost::disconnect(account_);
    EXPECT_EQ(sent().size(), 3u);

    std::vector<testhost::ConvWrite> errors = flagged("Public", PURPLE_MESSAGE_ERROR);
    if (!conversation_open) {
        EXPECT_TRUE(errors.empty());
        return;
    }
    ASSERT_EQ(errors.size(), 2u);
    /* The fourth was with the tool: it may be on air. */
    EXPECT_NE(errors[0].message.find("3 of 8 parts were sent, and part 4 may have been too"),
              std::string::npos)
        << errors[0].message;
    EXPECT_NE(errors[0].message.find(paste), std::string::npos);
    EXPECT_NE(errors[1].message.find("typed behind it"), std::string::npos);
    /* The conversation the notices went to is the one the user gets back. */
    ASSERT_TRUE(testhost::connect_and_wait(account_));
    PurpleConversation *rejoined = purple_find_conversation_with_account(
        PURPLE_CONV_TYPE_CHAT, "Public", account_);
    EXPECT_EQ(rejoined, public_);
}

INSTANTIATE_TEST_SUITE_P(Conversation, CloseMidSend, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Open" : "Closed");
                         });

} // namespace
