/* What the user sees of a direct message's delivery ack: "delivered" once
 * the recipient's radio acked it, "not confirmed" when no ack of its code
 * came within the time the radio suggested, in the conversation, naming
 * the message by its first words, never the whole text again; in the live
 * session and run by run, against the stand-in tool. */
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
/* A flood to a far recipient on a narrow preset: the radio suggests 20 s. */
const std::vector<std::string> kFarAway = {"suggested-timeout", "20000"};
/* The radio suggests nothing beyond the margin for late acks. */
const std::vector<std::string> kNearBy = {"suggested-timeout", "0"};
const std::vector<std::string> kSecondWait = {"ack-wait", "1000"};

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
     {{"fault", "garbage", "--command", "wait_ack", "--count", "100"}}, During::Nothing,
     Shown::NotConfirmed},
    /* The ack of a far recipient comes after four of the tool's waits timed
     * out: within what the radio suggested, so it is still awaited. */
    {"LateWithinTheRadiosTimeSession", Transport::Session, {kFarAway, {"ack-late", "4"}, kShortWait},
     During::Nothing, Shown::Delivered},
    {"LateWithinTheRadiosTimePerRun", Transport::PerRun, {kFarAway, {"ack-late", "4"}, kShortWait},
     During::Nothing, Shown::Delivered},
    /* Past the radio's time and the margin (3 s of 1 s waits), no more. */
    {"LaterThanTheRadiosTimeSession", Transport::Session, {kNearBy, {"ack-late", "6"}, kSecondWait},
     During::Nothing, Shown::NotConfirmed},
    {"LaterThanTheRadiosTimePerRun", Transport::PerRun, {kNearBy, {"ack-late", "6"}, kSecondWait},
     During::Nothing, Shown::NotConfirmed},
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
        /* Named by its first words, which are the message's own. */
        ASSERT_LT(notices.size(), texts.size());
        const std::string &text = texts[notices.size()];
        EXPECT_EQ(w.message.rfind("\"" + text.substr(0, 10), 0), 0u) << w.message;
        if (text.size() > 40) {
            EXPECT_EQ(w.message.find(text.substr(0, 40)), std::string::npos)
                << "the whole text is not repeated: " << w.message;
        }
        if (c.shown == Shown::Delivered) {
            EXPECT_FALSE(w.flags & PURPLE_MESSAGE_ERROR) << "good news is no error";
        }
        notices.push_back(w.message.substr(w.message.find("\": ") + 3));
    }
    EXPECT_EQ(echoes, c.messages);
    switch (c.shown) {
    case Shown::Delivered:
        /* With what the radio measured: the stand-in's round trip. */
        EXPECT_EQ(notices, std::vector<std::string>(
                               c.messages, "delivered (round trip 1.2 s, sent by flood)"));
        break;
    case Shown::NotConfirmed:
        for (const std::string &notice : notices)
            EXPECT_EQ(notice.rfind("not confirmed (no ack within ", 0), 0u) << notice;
        EXPECT_EQ(notices.size(), c.messages);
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

/* A message whose ack is slow does not hold back the next one: after its
 * first wait, the next message typed goes out, and an ack counts for its
 * message whichever wait it comes in. */
const char *const kCarolKey = "ca201ca201ca201ca201ca201ca201ca201ca201ca201ca201ca201ca201ca20";
const char *const kCarolPrefix = "ca201ca201ca";

class SlowAck : public HostTest, public testing::WithParamInterface<Transport> {};

TEST_P(SlowAck, DoesNotHoldBackTheNextMessage) {
    radio().control({"contact", "bob", kBobKey});
    radio().control({"contact", "carol", kCarolKey, "--no-ack"});
    radio().control({"ack-late", "1"}); /* bob's, in the wait after his first */
    radio().control({"ack-wait", "500"});
    PurpleAccount *account = online("tester", GetParam());
    testhost::stop_timers(testhost::record_of(account));
    testhost::reset_captured();
    auto index_of = [](const char *conversation, bool echo) {
        const std::vector<testhost::ConvWrite> &writes = testhost::captured().writes;
        for (size_t i = 0; i < writes.size(); ++i)
            if (writes[i].conversation == conversation &&
                bool(writes[i].flags & PURPLE_MESSAGE_SEND) == echo)
                return int(i);
        return -1;
    };
    PurpleConversation *bob = purple_conversation_new(PURPLE_CONV_TYPE_IM, account, kBobPrefix);
    purple_conv_im_send(PURPLE_CONV_IM(bob), "first to bob");
    ASSERT_TRUE(testhost::run_until([&] { return index_of(kBobPrefix, true) >= 0; }));
    PurpleConversation *carol =
        purple_conversation_new(PURPLE_CONV_TYPE_IM, account, kCarolPrefix);
    purple_conv_im_send(PURPLE_CONV_IM(carol), "then carol");
    ASSERT_TRUE(testhost::run_until([&] { return idle(account); }, 20000));

    int bob_told = index_of(kBobPrefix, false);
    int carol_told = index_of(kCarolPrefix, false);
    ASSERT_GE(bob_told, 0);
    ASSERT_GE(carol_told, 0);
    const std::vector<testhost::ConvWrite> &writes = testhost::captured().writes;
    EXPECT_EQ(writes[size_t(bob_told)].message.rfind("\"first to bob\": delivered", 0), 0u)
        << writes[size_t(bob_told)].message;
    EXPECT_EQ(writes[size_t(carol_told)].message.rfind("\"then carol\": not confirmed", 0), 0u)
        << writes[size_t(carol_told)].message;
    ASSERT_EQ(radio().sent().size(), 2u);
    if (GetParam() == Transport::Session) {
        /* Carol's went out while bob's ack was still awaited. */
        EXPECT_LT(index_of(kCarolPrefix, true), bob_told);
    }
}

INSTANTIATE_TEST_SUITE_P(BothTransports, SlowAck,
                         testing::Values(Transport::Session, Transport::PerRun),
                         [](const testing::TestParamInfo<Transport> &info) {
                             return info.param == Transport::Session ? "Session" : "PerRun";
                         });

INSTANTIATE_TEST_SUITE_P(Outcomes, DeliveryAcks, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<AckCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
