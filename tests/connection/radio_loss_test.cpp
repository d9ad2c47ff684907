/* A radio that goes away or stops answering, in both transports, against the
 * stand-in: the loss is told with its true cause as an error hosts act on,
 * a send the radio may have taken says so, a text that never went out says
 * "not sent", and once the radio is back a new sign-on works at once.  And a
 * chained read whose replies do not line up with its commands is refused
 * whole, never read one reply off. */
#include "host_test.h"
#include "tool/session.h"

#include <cstdio>

namespace {

using testhost::Transport;
using testhost::writes_containing;

struct TransportCase {
    const char *name;
    Transport transport;
};

void PrintTo(const TransportCase &c, std::ostream *os) {
    *os << c.name;
}

const TransportCase kTransports[] = {{"Session", Transport::Session},
                                     {"PerRun", Transport::PerRun}};

std::string transport_name(const testing::TestParamInfo<TransportCase> &info) {
    return info.param.name;
}

int sent_with(const testhost::Radio &radio, const std::string &text) {
    int n = 0;
    for (const std::string &line : radio.sent())
        n += line.find(text) != std::string::npos;
    return n;
}

class RadioLoss : public HostTest, public testing::WithParamInterface<TransportCase> {
protected:
    /* As a USB unplug: the port's path is gone (the stand-in's port is a
     * file); plugging in again puts it back. */
    void unplug() { ASSERT_EQ(std::rename(port().c_str(), away().c_str()), 0); }
    void replug() { ASSERT_EQ(std::rename(away().c_str(), port().c_str()), 0); }
    std::string port() { return radio().device(); }
    std::string away() { return radio().device() + ".unplugged"; }
};

/* Unplugged while online and idle: the connection ends with the port's own
 * error, a network error the host reconnects on; plugged in again, the next
 * sign-on works and what is sent then reaches the radio. */
TEST_P(RadioLoss, UnpluggedEndsTheConnectionWithItsCauseAndTheNextSignOnWorks) {
    PurpleAccount *a = online("tester", GetParam().transport);
    testhost::reset_captured();
    unplug();
    ASSERT_TRUE(testhost::run_until([] { return !testhost::captured().errors.empty(); }, 30000))
        << "the lost radio was never noticed";
    const testhost::ConnectionError &error = testhost::captured().errors.front();
    EXPECT_EQ(error.reason, PURPLE_CONNECTION_ERROR_NETWORK_ERROR);
    EXPECT_EQ(error.text, "Could not open " + port() + ": no such device. Is the radio plugged in?");
    ASSERT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(a); }))
        << "the host did not end the connection";
    EXPECT_EQ(testhost::captured().errors.size(), 1u);
    EXPECT_TRUE(testhost::run_until(
        [] { return meshcore::tool::sessions_closing() == 0 && testhost::child_processes() == 0; }))
        << "the lost radio's tool was left running";

    replug();
    testhost::reset_captured();
    ASSERT_TRUE(testhost::connect_and_wait(a)) << "the radio is back, the sign-on failed";
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    meshcore::Connection *record = testhost::record_of(a);
    meshcore_chat_send(record->gc(), 0, "back again", PURPLE_MESSAGE_SEND);
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));
    EXPECT_EQ(sent_with(radio(), "back again"), 1);
    EXPECT_EQ(writes_containing("back again", PURPLE_MESSAGE_SEND), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, RadioLoss, testing::ValuesIn(kTransports), transport_name);

/* Unplugged while the session has a send in hand and a second text waits
 * behind it: the first may have gone out and says so, the second was never
 * written to the tool and says "not sent"; neither is repeated. */
class SessionLoss : public HostTest {};

TEST_F(SessionLoss, UnpluggedMidSendTellsWhatMayHaveGoneAndWhatDidNot) {
    PurpleAccount *a = online("tester", Transport::Session);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    radio().control({"fault", "delay", "3000", "--command", "public"});
    testhost::reset_captured();
    meshcore_chat_send(record->gc(), 0, "in hand", PURPLE_MESSAGE_SEND);
    /* The tool has taken the line (and sleeps on it) before the port goes. */
    ASSERT_TRUE(testhost::run_until([&] {
        for (const std::string &line : radio().argv_log())
            if (line.find("in hand") != std::string::npos)
                return true;
        return false;
    }));
    meshcore_chat_send(record->gc(), 0, "waiting behind", PURPLE_MESSAGE_SEND);
    std::string away = radio().device() + ".unplugged";
    ASSERT_EQ(std::rename(radio().device().c_str(), away.c_str()), 0);
    ASSERT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(a); }, 20000))
        << "the lost radio did not end the connection";
    EXPECT_EQ(writes_containing("Message may have been sent (", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("in hand", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("Message not sent", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("waiting behind", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("in hand", PURPLE_MESSAGE_SEND), 0);
    EXPECT_EQ(writes_containing("waiting behind", PURPLE_MESSAGE_SEND), 0);
    ASSERT_EQ(testhost::captured().errors.size(), 1u);
    EXPECT_NE(testhost::captured().errors[0].text.find("no such device"), std::string::npos);
    ASSERT_EQ(std::rename(away.c_str(), radio().device().c_str()), 0);
    EXPECT_EQ(sent_with(radio(), "waiting behind"), 0);
    EXPECT_TRUE(testhost::run_until(
        [] { return meshcore::tool::sessions_closing() == 0 && testhost::child_processes() == 0; }));
}

/* The tool says on standard error that its link to the radio is gone (a
 * Bluetooth radio out of reach: nothing else shows it, and the tool would
 * wait 15 s on this command and every one after): the connection ends at
 * once, the text in hand may have gone out, the one behind it did not. */
TEST_F(SessionLoss, ALinkTheToolReportsGoneEndsTheConnectionAtOnce) {
    PurpleAccount *a = online("tester", Transport::Session);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    /* Longer than the session's own bound on a command: only the tool's
     * word can end the connection within the wait below. */
    radio().control({"fault", "link-lost", "120000", "--command", "public"});
    testhost::reset_captured();
    meshcore_chat_send(record->gc(), 0, "in hand", PURPLE_MESSAGE_SEND);
    meshcore_chat_send(record->gc(), 0, "waiting behind", PURPLE_MESSAGE_SEND);
    ASSERT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(a); }, 10000))
        << "the tool's word that the link is gone went unheeded";
    ASSERT_EQ(testhost::captured().errors.size(), 1u);
    EXPECT_EQ(testhost::captured().errors[0].reason, PURPLE_CONNECTION_ERROR_NETWORK_ERROR);
    EXPECT_EQ(writes_containing("Message may have been sent (", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("in hand", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("Message not sent", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("waiting behind", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(sent_with(radio(), "waiting behind"), 0);
    EXPECT_TRUE(testhost::run_until(
        [] { return meshcore::tool::sessions_closing() == 0 && testhost::child_processes() == 0; }))
        << "the session was left running";

    radio().control({"clear-faults"});
    testhost::reset_captured();
    ASSERT_TRUE(testhost::connect_and_wait(a)) << "the radio is back, the sign-on failed";
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    meshcore_chat_send(testhost::record_of(a)->gc(), 0, "back again", PURPLE_MESSAGE_SEND);
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));
    EXPECT_EQ(sent_with(radio(), "back again"), 1);
}

/* A send the radio did not answer: once the radio was given the command, the
 * text may be on air; only a radio that never answered the tool's opening
 * (one run of its own) cannot have been given it. */
struct SilenceCase {
    const char *name;
    Transport transport;
    const char *fault;
    const char *told;
};

void PrintTo(const SilenceCase &c, std::ostream *os) {
    *os << c.name;
}

const SilenceCase kSilences[] = {
    {"SessionSendUnanswered", Transport::Session, "unanswered", "Message may have been sent ("},
    {"PerRunSendUnanswered", Transport::PerRun, "unanswered", "Message may have been sent ("},
    {"SessionRadioSilent", Transport::Session, "silent", "Message may have been sent ("},
    {"PerRunRadioSilentAtOpening", Transport::PerRun, "silent", "Message not sent ("},
};

class SilentRadio : public HostTest, public testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentRadio, ASendTellsWhetherItMayBeOnAir) {
    const SilenceCase &c = GetParam();
    PurpleAccount *a = online("tester", c.transport);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    radio().control({"fault", c.fault, "--command", "public"});
    testhost::reset_captured();
    meshcore_chat_send(record->gc(), 0, "into the silence", PURPLE_MESSAGE_SEND);
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));
    EXPECT_EQ(writes_containing(c.told, PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("the radio did not answer", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(writes_containing("into the silence", PURPLE_MESSAGE_SEND), 0);
    /* Never sent again behind the user's back. */
    meshcore_check_messages(record);
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));
    EXPECT_EQ(writes_containing("into the silence", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_TRUE(purple_account_is_connected(a));
}

INSTANTIATE_TEST_SUITE_P(Forms, SilentRadio, testing::ValuesIn(kSilences),
                         [](const testing::TestParamInfo<SilenceCase> &info) {
                             return std::string(info.param.name);
                         });

/* Login's chained read when the channel list's command printed nothing: the
 * contact list's reply is never taken for the channel list; the read is
 * refused whole and the connection ends with an error the host retries. */
class ChainReplies : public HostTest, public testing::WithParamInterface<TransportCase> {};

TEST_P(ChainReplies, AReplyMissingFromLoginsChainRefusesTheRead) {
    radio().control({"contact", "alice", std::string(64, 'a')});
    radio().control({"fault", "quiet", "--command", "get_channels"});
    PurpleAccount *a = account("tester", GetParam().transport);
    testhost::connect(a);
    ASSERT_TRUE(testhost::run_until([] { return !testhost::captured().errors.empty(); }, 20000));
    ASSERT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(a); }));
    const testhost::ConnectionError &error = testhost::captured().errors.front();
    EXPECT_EQ(error.reason, PURPLE_CONNECTION_ERROR_NETWORK_ERROR);
    EXPECT_EQ(error.text, "The radio on " + radio().device() +
                              " could not be read: its answers do not match the node, channels "
                              "and contacts asked for");
    EXPECT_TRUE(testhost::captured().signed_on.empty()) << "online on a misread radio";
    EXPECT_FALSE(testhost::log_has("Could not find channels array"));
    EXPECT_FALSE(testhost::log_has("Could not read the contact list"));

    /* The next sign-on, with the radio answering each command, works. */
    testhost::reset_captured();
    ASSERT_TRUE(testhost::connect_and_wait(a));
    EXPECT_NE(purple_find_chat(purple_account_get_connection(a), 0), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, ChainReplies, testing::ValuesIn(kTransports),
                         transport_name);

} // namespace
