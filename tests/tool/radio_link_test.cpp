/* The real meshcore-cli on the fake radio, on a pty and over TCP: what the
 * radio hears of a channel message sent (its repeaters' copies, in the
 * tool's packet log) is told once in the channel in the live session, and
 * nothing is claimed run by run; a radio over TCP that goes away (its port
 * closed, as a radio switched off or taken by another client) ends the
 * connection at once, as an unplugged serial radio does, and a command the
 * session had in hand "may have been sent". */
#include "fake_radio.h"
#include "host_test.h"
#include "real_tool_fixture.h"

#include "tool/radio_link.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testhost::run_sync;
using testhost::Transport;

using realtool::has_text;
using realtool::Mode;

/* A fast preset, so that a message's window for repeats is about 2 s. */
constexpr const char *kConfig =
    "{\"name\":\"base\",\"radio\":{\"freq\":869.618,\"bw\":250,\"sf\":7,\"cr\":5},"
    "\"channels\":[{\"idx\":0,\"name\":\"Public\"},{\"idx\":1,\"name\":\"#test\"}],"
    "\"send_echoes\":[{\"path\":\"a1\",\"snr\":6.25,\"rssi\":-80,\"delay_ms\":200},"
    "{\"path\":\"a1b2\",\"snr\":7.5,\"rssi\":-70,\"delay_ms\":400}]}";

class RealRadio : public HostTest {
protected:
    /* The fake radio up and an account on it online; false (skipped) when
     * ../shared is not there. */
    bool start(Transport transport, bool tcp) {
        if (!realtool::present())
            return false;
        realtool::put_tool_on_path();
        folder_ = realtool::temporary_folder("radio-link-XXXXXX");
        fake_ = std::make_unique<testhost::FakeRadio>(MESHCORE_SHARED_DIR, folder_, kConfig, tcp);
        EXPECT_TRUE(fake_->ready()) << "the fake radio did not start";
        account_ = testhost::new_account(fake_->device(), "tester", transport);
        accounts_.push_back(account_);
        EXPECT_TRUE(testhost::connect_and_wait(account_, 30000)) << "login did not complete";
        EXPECT_TRUE(testhost::run_until([&] { return idle(account_); }, 60000));
        gc_ = purple_account_get_connection(account_);
        return true;
    }

    void TearDown() override {
        HostTest::TearDown();
        fake_.reset();
        if (!folder_.empty())
            run_sync({"rm", "-rf", folder_});
    }

    PurpleConversation *public_chat() { return testhost::public_chat(gc_); }

    static std::vector<std::string> public_lines(PurpleMessageFlags flags) {
        std::vector<std::string> found;
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            if (w.conversation == "Public" && (w.flags & flags))
                found.push_back(w.message);
        return found;
    }

    std::string folder_;
    std::unique_ptr<testhost::FakeRadio> fake_;
    PurpleAccount *account_ = nullptr;
    PurpleConnection *gc_ = nullptr;
};

class RealRepeats : public RealRadio, public testing::WithParamInterface<Mode> {};

TEST_P(RealRepeats, ToldInTheSessionNeverClaimedRunByRun) {
    if (!start(GetParam().transport, GetParam().tcp))
        GTEST_SKIP() << "the real tool is not there (" << realtool::folder() << ")";
    ASSERT_FALSE(HasFailure());
    testhost::stop_timers(testhost::record_of(account_));
    ASSERT_NE(public_chat(), nullptr);
    testhost::reset_captured();
    purple_conv_chat_send(PURPLE_CONV_CHAT(public_chat()), "hello mesh");
    ASSERT_TRUE(testhost::run_until([] { return !public_lines(PURPLE_MESSAGE_SEND).empty(); },
                                    30000));
    bool told = testhost::run_until([] { return public_lines(PURPLE_MESSAGE_SYSTEM).size() > 0; },
                                    6000);
    testhost::run_until([] { return false; }, 500);
    std::vector<std::string> notices = public_lines(PURPLE_MESSAGE_SYSTEM);
    if (GetParam().transport == Transport::PerRun) {
        EXPECT_FALSE(told) << notices.front();
        return;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "\"hello mesh\": heard repeated (by 2 repeaters, best SNR 7.5 dB)");
}

INSTANTIATE_TEST_SUITE_P(All, RealRepeats, testing::ValuesIn(realtool::every_mode()),
                         realtool::mode_name);

/* What the user meets when the radio over TCP goes while online. */
class LostTcpRadio : public RealRadio, public testing::WithParamInterface<Transport> {};

TEST_P(LostTcpRadio, EndsTheConnectionAsAnUnpluggedRadio) {
    if (!start(GetParam(), true))
        GTEST_SKIP() << "the real tool is not there (" << realtool::folder() << ")";
    ASSERT_FALSE(HasFailure());
    bool session = GetParam() == Transport::Session;
    ASSERT_NE(public_chat(), nullptr);
    testhost::reset_captured();
    if (session) {
        /* A send the radio takes and never answers: in the session's hand
         * when the radio goes. */
        ASSERT_TRUE(fake_->control({"fault", "mode=silent", "codes=[3]"}));
        purple_conv_chat_send(PURPLE_CONV_CHAT(public_chat()), "into the void");
        testhost::run_until([] { return false; }, 1000);
    }
    gint64 unplugged = g_get_monotonic_time();
    ASSERT_TRUE(fake_->control({"unplug"}));
    ASSERT_TRUE(testhost::run_until([] { return !testhost::captured().errors.empty(); }, 60000));
    const testhost::ConnectionError &error = testhost::captured().errors.front();
    EXPECT_EQ(error.reason, PURPLE_CONNECTION_ERROR_NETWORK_ERROR) << "hosts reconnect on it";
    EXPECT_TRUE(has_text(error.text, "the radio at " + fake_->device())) << error.text;
    if (!session)
        return; /* run by run the next runs find nothing listening, as a serial one's do */
    EXPECT_TRUE(has_text(error.text, "was lost")) << error.text;
    /* Noticed at once, not after the tool's 15 s wait on a command. */
    EXPECT_LT(g_get_monotonic_time() - unplugged, 10 * G_USEC_PER_SEC);
    testhost::run_until([] { return false; }, 300);
    std::vector<std::string> errors = public_lines(PURPLE_MESSAGE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(has_text(errors[0], "Message may have been sent")) << errors[0];
    EXPECT_TRUE(has_text(errors[0], "into the void")) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(All, LostTcpRadio, testing::Values(Transport::Session, Transport::PerRun));

/* Lines of /proc/net/tcp as the kernel writes them: only the tool's own
 * socket to the radio's port counts, and it is lost once it is not
 * established or its bytes go unacknowledged through many retransmissions. */
TEST(TcpTableLine, StateOfTheToolsSocketToTheRadio) {
    using meshcore::tool::TcpLinkState;
    const std::vector<unsigned long> ours = {4242};
    struct Case {
        const char *line;
        TcpLinkState state;
    } cases[] = {
        {"   3: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000 "
         "       0 4242 1 0000000000000000 20 4 30 10 -1",
         TcpLinkState::Up},
        /* The radio closed its end (CLOSE_WAIT). */
        {"   3: 0100007F:A1B2 0100007F:1F90 08 00000000:00000000 00:00000000 00000000  1000 "
         "       0 4242 1 0000000000000000 20 4 30 10 -1",
         TcpLinkState::Down},
        /* Bytes out, unacknowledged through 7 retransmissions. */
        {"   3: 0100007F:A1B2 0100007F:1F90 01 0000000A:00000000 01:00000C80 00000007  1000 "
         "       0 4242 2 0000000000000000 20 4 30 10 -1",
         TcpLinkState::Down},
        /* A first retransmission is no loss. */
        {"   3: 0100007F:A1B2 0100007F:1F90 01 0000000A:00000000 01:00000032 00000001  1000 "
         "       0 4242 2 0000000000000000 20 4 30 10 -1",
         TcpLinkState::Up},
        /* Another program's socket to the same port, or ours elsewhere. */
        {"   4: 0100007F:A1B3 0100007F:1F90 08 00000000:00000000 00:00000000 00000000  1000 "
         "       0 999 1 0000000000000000 20 4 30 10 -1",
         TcpLinkState::Unseen},
        {"   3: 0100007F:A1B2 0100007F:1F91 08 00000000:00000000 00:00000000 00000000  1000 "
         "       0 4242 1 0000000000000000 20 4 30 10 -1",
         TcpLinkState::Unseen},
        /* tcp6 */
        {"   0: 00000000000000000000000001000000:D431 00000000000000000000000001000000:1F90 "
         "01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 "
         "0000000000000000 20 4 30 10 -1",
         TcpLinkState::Up},
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode",
         TcpLinkState::Unseen},
    };
    for (const Case &c : cases)
        EXPECT_EQ(int(meshcore::tool::tcp_table_line_state(c.line, 8080, ours)), int(c.state))
            << c.line;
}

} // namespace

namespace {

/* A connection of this process's own over loopback: once a look found it up,
 * the next looks ask for that one socket, and still see the other end close
 * it (CLOSE_WAIT) and the socket go. */
TEST(TcpLinkLookup, FollowsTheSocketALookFoundUp) {
    using meshcore::tool::TcpLinkState;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int port = ntohs(address.sin_port);
    int ours = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(ours, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    int theirs = accept(listener, nullptr, nullptr);
    ASSERT_GE(theirs, 0);

    meshcore::tool::TcpLinkKey key;
    EXPECT_EQ(int(meshcore::tool::tcp_link_state(getpid(), port, &key)), int(TcpLinkState::Up));
    ASSERT_TRUE(key.known);
    EXPECT_EQ(int(key.remote_port), port);
    EXPECT_EQ(int(meshcore::tool::tcp_link_state(getpid(), port, &key)), int(TcpLinkState::Up));
    EXPECT_FALSE(key.lookup_refused) << "sock_diag refused: the tables were scanned instead";

    close(theirs); /* the radio closes its end */
    for (int i = 0; i < 100 && meshcore::tool::tcp_link_state(getpid(), port, &key) ==
                                   TcpLinkState::Up;
         ++i)
        g_usleep(10000);
    EXPECT_EQ(int(meshcore::tool::tcp_link_state(getpid(), port, &key)), int(TcpLinkState::Down));
    close(ours);
    EXPECT_NE(int(meshcore::tool::tcp_link_state(getpid(), port, &key)), int(TcpLinkState::Up));
    close(listener);
}

} // namespace
