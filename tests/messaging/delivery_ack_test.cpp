/* What the user sees of a direct message's delivery ack: "delivered" once
 * the recipient's radio acked it, "not confirmed" when no ack of its code
 * came while the wait lasted, in the conversation, the text never again;
 * in the live session and run by run, against the stand-in tool. */
#include "host_test.h"

#include <string>
#include <vector>

namespace {

const char *const kBobKey = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
const char *const kBobPrefix = "b0b0b0b0b0b0";

using testhost::Transport;

/* What happens while the ack is awaited. */
enum class During { Nothing, CloseConversation, SignOff, UserCommand };
enum class Shown { Delivered, NotConfirmed, Nothing };

struct AckCase {
    const char *name;
    Transport transport;
    /* Control verbs for the stand-in radio, before the send. */
    std::vector<std::vector<std::string>> radio;
    During during;
    Shown shown;
    size_t parts = 1; /* the text is this many radio messages long */
    size_t messages = 1; /* typed one right after the other */
    const char *typed = nullptr; /* the text, when not made of parts */
};

const std::vector<std::string> kNoAck = {"contact", "bob", kBobKey, "--no-ack"};
const std::vector<std::string> kShortWait = {"ack-wait", "100"};
const std::vector<std::string> kLongWait = {"ack-wait", "2000"};
const std::vector<std::string> kStray = {"stray-ack", "deadbeef"};

const AckCase kCases[] = {
    {"AckedSession", Transport::Session, {}, During::Nothing, Shown::Delivered},
    {"AckedPerRun", Transport::PerRun, {}, During::Nothing, Shown::Delivered},
    {"NotAckedSession", Transport::Session, {kNoAck, kShortWait}, During::Nothing,
     Shown::NotConfirmed},
    {"NotAckedPerRun", Transport::PerRun, {kNoAck, kShortWait}, During::Nothing,
     Shown::NotConfirmed},
    /* The session waits again and gets the message's own ack. */
    {"OtherCodeThenOwnSession", Transport::Session, {kStray}, During::Nothing, Shown::Delivered},
    /* Run by run the wait after the first is a run of its own, which
     * starts after the radio's ack was pushed: the tool lost it. */
    {"OtherCodeThenOwnPerRun", Transport::PerRun, {kStray, kShortWait}, During::Nothing,
     Shown::NotConfirmed},
    {"OtherCodeOnlySession", Transport::Session, {kNoAck, kStray, kShortWait}, During::Nothing,
     Shown::NotConfirmed},
    {"OtherCodeOnlyPerRun", Transport::PerRun, {kNoAck, kStray, kShortWait}, During::Nothing,
     Shown::NotConfirmed},
    /* A wait that failed is waited again while the budget lasts ... */
    {"FailedWaitThenAckSession", Transport::Session,
     {{"fault", "garbage", "--command", "wait_ack"}}, During::Nothing, Shown::Delivered},
    /* ... and failing every time, gives no confirmation. */
    {"FailedWaitsSession", Transport::Session,
     {{"fault", "garbage", "--command", "wait_ack", "--count", "3"}}, During::Nothing,
     Shown::NotConfirmed},
    {"ClosedMeanwhileSession", Transport::Session, {kNoAck, kShortWait},
     During::CloseConversation, Shown::Nothing},
    {"ClosedMeanwhilePerRun", Transport::PerRun, {kNoAck, kShortWait},
     During::CloseConversation, Shown::Nothing},
    {"SignOffSession", Transport::Session, {kNoAck, kLongWait}, During::SignOff, Shown::Nothing},
    {"SignOffPerRun", Transport::PerRun, {kNoAck, kLongWait}, During::SignOff, Shown::Nothing},
    {"PartsSession", Transport::Session, {}, During::Nothing, Shown::Delivered, 3},
    {"PartsPerRun", Transport::PerRun, {}, During::Nothing, Shown::Delivered, 3},
    /* The second send waits behind the first one's ack wait, which would
     * lose the ack if it let the send go first. */
    {"TwoAtOnceSession", Transport::Session, {}, During::Nothing, Shown::Delivered, 1, 2},
    {"TwoAtOncePerRun", Transport::PerRun, {}, During::Nothing, Shown::Delivered, 1, 2},
    /* Something the user asked for while the send was out waits until
     * after the ack: the tool would lose the ack while it ran. */
    {"UserCommandMeanwhileSession", Transport::Session, {}, During::UserCommand,
     Shown::Delivered},
    {"UserCommandMeanwhilePerRun", Transport::PerRun, {}, During::UserCommand,
     Shown::Delivered},
    /* A line break cannot go through the session's input line: the send
     * runs on its own, and its ack wait with it. */
    {"LineBreakSession", Transport::Session, {}, During::Nothing, Shown::Delivered, 1, 1,
     "first line<br>second line"},
};

void PrintTo(const AckCase &c, std::ostream *os) {
    *os << c.name;
}

class DeliveryAcks : public HostTest, public testing::WithParamInterface<AckCase> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        radio().control({"contact", "bob", kBobKey});
        for (const std::vector<std::string> &verb : GetParam().radio)
            radio().control(verb);
        account_ = online("tester", GetParam().transport);
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        testhost::stop_timers(record_);
        testhost::reset_captured();
    }

    static std::vector<testhost::ConvWrite> writes_to_bob() {
        std::vector<testhost::ConvWrite> found;
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            if (w.conversation == kBobPrefix)
                found.push_back(w);
        return found;
    }

    static bool echoed() {
        for (const testhost::ConvWrite &w : writes_to_bob())
            if (w.flags & PURPLE_MESSAGE_SEND)
                return true;
        return false;
    }

    PurpleConversation *bob() {
        return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, kBobPrefix, account_);
    }

    int wait_runs() {
        int n = 0;
        for (const std::string &line : radio().argv_log())
            n += line.find("\"wait_ack\"") != std::string::npos;
        return n;
    }

    PurpleAccount *account_ = nullptr;
    meshcore::Connection *record_ = nullptr;
};

/* Text number `n` of `parts` radio messages, each part different. */
std::string text_of(size_t parts, size_t n) {
    if (parts <= 1)
        return "are you there " + std::to_string(n);
    std::string text;
    for (size_t i = 0; i < parts; ++i)
        text += std::string(150, char('a' + i + n)) + " ";
    return text.substr(0, text.size() - 1);
}

TEST_P(DeliveryAcks, OutcomeShownOnceWithoutTheText) {
    const AckCase &c = GetParam();
    PurpleConversation *im = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, kBobPrefix);
    std::vector<std::string> texts;
    for (size_t n = 0; n < c.messages; ++n) {
        texts.push_back(c.typed ? c.typed : text_of(c.parts, n));
        purple_conv_im_send(PURPLE_CONV_IM(im), texts.back().c_str());
    }
    if (c.during == During::UserCommand) {
        ASSERT_TRUE(meshcore::tool::queue_run(record_, {"contacts"},
                                              meshcore::tool::RunPriority::User, nullptr));
    }
    ASSERT_TRUE(testhost::run_until(echoed)) << "the message did not go out";

    if (c.during == During::CloseConversation)
        purple_conversation_destroy(bob());
    if (c.during == During::SignOff) {
        testhost::disconnect(account_);
        EXPECT_TRUE(testhost::run_until([] { return testhost::child_processes() == 0; }))
            << "a tool stayed behind after sign-off";
        /* Longer than the wait would have lasted. */
        testhost::run_until([] { return false; }, 2500);
    } else {
        EXPECT_TRUE(testhost::run_until([&] { return idle(account_); }));
    }
    EXPECT_EQ(radio().sent().size(), c.parts * c.messages);

    /* Each echo, then its outcome, before the next echo. */
    std::vector<testhost::ConvWrite> got = writes_to_bob();
    size_t echoes = 0;
    std::vector<std::string> notices;
    for (const testhost::ConvWrite &w : got) {
        if (w.flags & PURPLE_MESSAGE_SEND) {
            ASSERT_LT(echoes, texts.size());
            EXPECT_EQ(w.message, texts[echoes]) << "one echo, of the whole text";
            EXPECT_EQ(notices.size(), c.shown == Shown::Nothing ? 0 : echoes);
            ++echoes;
            continue;
        }
        for (const std::string &text : texts)
            EXPECT_EQ(w.message.find(text.substr(0, 10)), std::string::npos)
                << "the text is not repeated: " << w.message;
        if (c.shown == Shown::Delivered) {
            EXPECT_FALSE(w.flags & PURPLE_MESSAGE_ERROR) << "good news is no error";
        }
        notices.push_back(w.message);
    }
    EXPECT_EQ(echoes, c.messages);
    switch (c.shown) {
    case Shown::Delivered:
        EXPECT_EQ(notices, std::vector<std::string>(c.messages, "delivered"));
        break;
    case Shown::NotConfirmed:
        EXPECT_EQ(notices, std::vector<std::string>(c.messages, "not confirmed"));
        break;
    case Shown::Nothing:
        EXPECT_TRUE(notices.empty()) << notices[0];
        if (c.during == During::CloseConversation) {
            EXPECT_EQ(bob(), nullptr) << "no conversation opened for the outcome";
        }
        break;
    }
    if (c.parts > 1) {
        EXPECT_EQ(wait_runs(), 1) << "only the last part waits for its ack";
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, DeliveryAcks, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AckCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
