/* The live session with the tool, from login to close, in real libpurple
 * against the stand-in: one process serves the whole connection, the radio's
 * messages arrive without a poll, a session that fails twice in a row gives
 * way to one run per command, a text one input line cannot carry runs on
 * its own, and closing leaves nothing running. */
#include "connection/connection_probe.h"
#include "host_test.h"
#include "tool/session.h"

namespace {

using testhost::Transport;

using testhost::writes_containing;

int sent_with(const testhost::Radio &radio, const std::string &text) {
    int n = 0;
    for (const std::string &line : radio.sent())
        n += line.find(text) != std::string::npos;
    return n;
}

/* Received writes of `text`, with or without its hop/SNR suffix. */
int received_exactly(const std::string &text) {
    int n = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if ((w.flags & PURPLE_MESSAGE_RECV) &&
            (w.message == text || w.message.rfind(text + " [", 0) == 0))
            ++n;
    return n;
}

bool nothing_left() {
    return meshcore::tool::sessions_closing() == 0 && testhost::child_processes() == 0;
}

class Session : public HostTest {
protected:
    meshcore::Connection *go_online(Transport transport) {
        account_ = online("tester", transport);
        meshcore::Connection *record = testhost::record_of(account_);
        EXPECT_NE(record, nullptr);
        if (record)
            testhost::stop_timers(record);
        return record;
    }
    void send(meshcore::Connection *record, const char *text) {
        meshcore_chat_send(record->gc(), 0, text, PURPLE_MESSAGE_SEND);
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 20000));
    }
    PurpleAccount *account_ = nullptr;
};

/* What the account option chooses: the messages and sends are the same,
 * the processes are not. */
struct TransportCase {
    const char *name;
    Transport transport;
    bool session;
    bool message_without_poll;
};

class TransportChoice : public Session, public testing::WithParamInterface<TransportCase> {};

TEST_P(TransportChoice, SameMessagesAndSendsEitherWay) {
    const TransportCase &c = GetParam();
    meshcore::Connection *record = go_online(c.transport);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(bool(meshcore::tool::session_in_use(record->runner())), c.session);
    /* The poll timer's first tick: the contact list, then the first poll. */
    meshcore_check_messages(record);
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
    int runs_at_login = radio().runs();

    for (int i = 1; i <= 16; ++i)
        radio().control({"queue-chan", "0", "Ann: waiting " + std::to_string(i)});
    if (!c.message_without_poll)
        meshcore_check_messages(record);
    ASSERT_TRUE(testhost::run_until(
        [] { return writes_containing("waiting 16", PURPLE_MESSAGE_RECV) == 1; }, 10000));
    for (int i = 1; i <= 16; ++i)
        EXPECT_EQ(received_exactly("waiting " + std::to_string(i)), 1) << "message " << i;
    send(record, "out it goes");
    send(record, "-and this");
    EXPECT_EQ(sent_with(radio(), "\"out it goes\""), 1);
    EXPECT_EQ(sent_with(radio(), "\"-and this\""), 1);
    EXPECT_EQ(writes_containing("out it goes", PURPLE_MESSAGE_SEND), 1);
    EXPECT_EQ(radio().inbox(), 0);
    EXPECT_EQ(radio().overlaps(), 0);
    if (c.session) {
        EXPECT_EQ(radio().runs(), 1) << "login, messages and sends: one tool process";
        EXPECT_EQ(runs_at_login, 1);
        EXPECT_EQ(testhost::child_processes(), 1);
    } else {
        EXPECT_GE(radio().runs() - runs_at_login, 3) << "a poll and two sends";
        EXPECT_EQ(testhost::child_processes(), 0);
    }
    testhost::disconnect(account_);
    EXPECT_TRUE(testhost::run_until(nothing_left, 5000)) << "closing left a process";
}

INSTANTIATE_TEST_SUITE_P(
    Option, TransportChoice,
    testing::Values(TransportCase{"KeepTheToolRunning", Transport::Session, true, true},
                    TransportCase{"OneRunPerCommand", Transport::PerRun, false, false}),
    [](const testing::TestParamInfo<TransportCase> &info) { return std::string(info.param.name); });

/* The tool prints what a `sync_msgs` fetches as pushes and again in its
 * array: each message is still shown once. */
TEST_F(Session, MessagesASyncFetchesAreShownOnce) {
    meshcore::Connection *record = go_online(Transport::Session);
    ASSERT_NE(record, nullptr);
    meshcore_check_messages(record); /* reads the contact list first */
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
    meshcore::connection::poll_at_next_tick(record);
    /* The messages reach the radio while a send holds the session, and the
     * poll is written behind it: the poll's fetch, not the session's own,
     * takes them. */
    radio().control({"fault", "delay", "400", "--command", "public"});
    meshcore_chat_send(record->gc(), 0, "hold on", PURPLE_MESSAGE_SEND);
    meshcore_check_messages(record);
    ASSERT_TRUE(testhost::run_until(
        [&] {
            std::vector<std::string> argv = radio().argv_log();
            return !argv.empty() && argv.back().find("hold on") != std::string::npos;
        },
        5000));
    for (int i = 1; i <= 5; ++i)
        radio().control({"queue-chan", "0", "Ann: fetched " + std::to_string(i)});
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
    testhost::run_until([] { return false; }, 300);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(received_exactly("fetched " + std::to_string(i)), 1) << "message " << i;
    EXPECT_EQ(radio().inbox(), 0);
}

/* Messages that waited on the radio before sign-on come out of the
 * session's start, before login knows the channels' names: they are shown
 * as soon as the account is online (no poll timer's tick), in their named
 * channels, as without a session. */
TEST_F(Session, MessagesWaitingAtSignOnGoToTheirNamedChannels) {
    radio().control({"channel", "2", "General"});
    radio().control({"queue-chan", "2", "Alice: before you came"});
    meshcore::Connection *record = go_online(Transport::Session);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    ASSERT_TRUE(
        testhost::run_until([] { return received_exactly("before you came") == 1; }, 10000));
    for (const testhost::ConvWrite &w : testhost::captured().writes) {
        if (w.message.find("before you came") != std::string::npos) {
            EXPECT_EQ(w.conversation, "General");
        }
    }
    EXPECT_EQ(radio().inbox(), 0);
}

TEST_F(Session, CannotStartTwiceSoCommandsRunOneByOne) {
    radio().control({"fault", "exit", "1", "--command", "session", "--count", "2"});
    meshcore::Connection *record = go_online(Transport::Session);
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(meshcore::tool::session_in_use(record->runner()));
    EXPECT_TRUE(testhost::log_has("running the tool once per command from now on"));
    EXPECT_STREQ(purple_connection_get_display_name(record->gc()), "SimRadio")
        << "the login probe still ran";
    radio().control({"queue-chan", "0", "Ann: by poll"});
    meshcore_check_messages(record);
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 20000));
    EXPECT_EQ(writes_containing("by poll", PURPLE_MESSAGE_RECV), 1);
    send(record, "by run");
    EXPECT_EQ(sent_with(radio(), "by run"), 1);
}

TEST_F(Session, FailingTwiceInARowFallsBackAndNothingIsRepeated) {
    meshcore::Connection *record = go_online(Transport::Session);
    ASSERT_NE(record, nullptr);
    radio().control({"fault", "exit", "1", "--command", "public", "--count", "2"});
    send(record, "lost one");
    EXPECT_TRUE(meshcore::tool::session_in_use(record->runner())) << "one failure: started again";
    send(record, "lost two");
    EXPECT_FALSE(meshcore::tool::session_in_use(record->runner())) << "two in a row: one run each";
    send(record, "by run");
    EXPECT_EQ(writes_containing("lost one", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("lost two", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(sent_with(radio(), "lost"), 0);
    EXPECT_EQ(sent_with(radio(), "by run"), 1);
    EXPECT_EQ(writes_containing("by run", PURPLE_MESSAGE_SEND), 1);
    EXPECT_TRUE(testhost::run_until([] { return testhost::child_processes() == 0; }, 5000));
}

TEST_F(Session, TextOneLineCannotCarryRunsOnItsOwnThenTheSessionResumes) {
    meshcore::Connection *record = go_online(Transport::Session);
    ASSERT_NE(record, nullptr);
    send(record, "two\nlines");
    send(record, "tab\there");
    send(record, "after");
    std::vector<std::string> sent = radio().sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].find("\"two\\nlines\""), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find("\"tab\\there\""), std::string::npos) << sent[1];
    EXPECT_NE(sent[2].find("\"after\""), std::string::npos) << sent[2];
    EXPECT_EQ(radio().overlaps(), 0) << "the session and a run shared the port";
    EXPECT_TRUE(meshcore::tool::session_in_use(record->runner()));
    EXPECT_TRUE(testhost::run_until([] { return testhost::child_processes() == 1; }, 5000));
}

/* Closing while the session's tool has a command is a case of the
 * close-during-work table (tests/reliability/lifecycle_test.cpp). */

} // namespace
