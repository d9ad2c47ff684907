/* The stand-in's session against the real tool's: the same steps, driven as
 * the plugin drives a session (the next command once the last one's reply is
 * in), against the real meshcore-cli on the fake radio and against the
 * stand-in on its simulated radio; both must yield the same replies and
 * pushes, and both radios must have been sent the same. */
#include "../../src/tool/session_framing.h"
#include "fake_radio.h"
#include "purple_host.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using meshcore::tool::SessionEvent;
using Kind = SessionEvent::Kind;

constexpr const char *kAlice = "a1ce001122334455667788990011223344556677889900112233445566778899";

std::string shared_dir() { return MESHCORE_SHARED_DIR; }

struct StrvFree {
    void operator()(gchar **v) const { g_strfreev(v); }
};
using GStrvPtrLocal = std::unique_ptr<gchar *, StrvFree>;
struct CharFree {
    void operator()(gchar *p) const { g_free(p); }
};
using GCharPtrLocal = std::unique_ptr<gchar, CharFree>;

using testhost::run_sync;

/* One interactive session of a tool, its stdout framed as the plugin does. */
class LiveSession {
public:
    explicit LiveSession(const std::vector<std::string> &argv) {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        gchar **env = g_environ_setenv(g_get_environ(), "PYTHONUNBUFFERED", "1", TRUE);
        started_ = g_spawn_async_with_pipes(nullptr, args.data(), env,
                                            GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD |
                                                        G_SPAWN_STDERR_TO_DEV_NULL),
                                            nullptr, nullptr, &pid_, &in_, &out_, nullptr, nullptr);
        g_strfreev(env);
    }
    ~LiveSession() {
        if (!started_)
            return;
        close(in_);
        close(out_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return started_; }

    void send(const std::string &line) {
        std::string word = line.substr(2, line.find(' ') == std::string::npos ? std::string::npos
                                                                                : line.find(' ') - 2);
        framer_.command_sent(word);
        std::string text = line + "\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size()));
    }

    /* Reads until an event of `kind` arrives (20 s at most); every event seen. */
    bool wait_for(Kind kind) {
        gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
        for (;;) {
            for (std::size_t i = scanned_; i < events_.size(); ++i)
                if (events_[i].kind == kind) {
                    scanned_ = i + 1;
                    return true;
                }
            scanned_ = events_.size();
            gint64 left = (deadline - g_get_monotonic_time()) / 1000;
            if (left <= 0)
                return false;
            struct pollfd p {out_, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            framer_.feed(buffer, std::size_t(n), events_);
        }
    }

    void quit() {
        std::string text = "quit\n";
        ASSERT_EQ(write(in_, text.data(), text.size()), ssize_t(text.size()));
        int status = 0;
        gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (waitpid(pid_, &status, WNOHANG) == 0 && g_get_monotonic_time() < deadline)
            g_usleep(10000);
        exited_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool exited() const { return exited_; }

    const std::vector<SessionEvent> &events() const { return events_; }

private:
    bool started_ = false;
    bool exited_ = false;
    GPid pid_ = 0;
    int in_ = -1, out_ = -1;
    meshcore::tool::SessionFramer framer_;
    std::vector<SessionEvent> events_;
    std::size_t scanned_ = 0;
};

/* What an event says, without what differs between two radios (keys,
 * clocks, acknowledgement codes, radio settings). */
std::string summary(const SessionEvent &event) {
    if (event.kind == Kind::Ready)
        return "ready";
    std::string head = event.kind == Kind::Reply ? "reply " : "push ";
    if (event.text.empty())
        return head + "(nothing)";
    if (event.text.rfind("Error", 0) == 0)
        return head + event.text.substr(0, event.text.find(':'));
    JsonParser *parser = json_parser_new();
    std::string said = "not json";
    if (json_parser_load_from_data(parser, event.text.c_str(), -1, nullptr)) {
        JsonNode *root = json_parser_get_root(parser);
        if (JSON_NODE_HOLDS_ARRAY(root)) {
            said = "array of " + std::to_string(json_array_get_length(json_node_get_array(root)));
        } else if (JSON_NODE_HOLDS_OBJECT(root)) {
            JsonObject *o = json_node_get_object(root);
            said = "object";
            for (const char *member : {"type", "text", "channel_idx", "pubkey_prefix", "name", "error"}) {
                JsonNode *n = json_object_get_member(o, member);
                if (n && JSON_NODE_HOLDS_VALUE(n)) {
                    GValue v = G_VALUE_INIT;
                    json_node_get_value(n, &v);
                    GValue s = G_VALUE_INIT;
                    g_value_init(&s, G_TYPE_STRING);
                    g_value_transform(&v, &s);
                    said += std::string(" ") + member + "=" + g_value_get_string(&s);
                    g_value_unset(&s);
                    g_value_unset(&v);
                }
            }
            if (json_object_has_member(o, "expected_ack"))
                said += " expected_ack";
        }
    }
    g_object_unref(parser);
    return head + said;
}

/* The steps, each either a command line or a message the radio receives. */
struct Radio {
    std::function<void(const std::string &)> queue_channel; /* "idx|text" */
    std::function<void(const std::string &)> queue_direct;  /* text, from alice */
};

std::vector<std::string> drive(LiveSession &session, const Radio &radio) {
    EXPECT_TRUE(session.wait_for(Kind::Ready)) << "no first prompt";
    session.send("$$public 'hi all'");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    radio.queue_channel("alice: pushed");
    EXPECT_TRUE(session.wait_for(Kind::Push));
    session.send("$$recv");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    session.send("$$infos");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    radio.queue_direct("psst");
    EXPECT_TRUE(session.wait_for(Kind::Push));
    session.send("$$sync_msgs");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    session.send(std::string("$$msg ") + std::string(kAlice).substr(0, 12) + " 'hello there'");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    session.send("$$chan 1 '-two words'");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    session.quit();
    EXPECT_TRUE(session.exited()) << "quit did not end the session";
    std::vector<std::string> said;
    for (const SessionEvent &event : session.events())
        if (event.kind != Kind::Noise)
            said.push_back(summary(event));
    return said;
}

const std::vector<std::string> kExpected = {
    "push array of 0",
    "ready",
    "reply object",
    "push object type=CHAN text=alice: pushed channel_idx=1",
    "reply (nothing)",
    "reply object name=base",
    "push object type=PRIV text=psst pubkey_prefix=a1ce00112233",
    "reply array of 0",
    "reply object type=1 expected_ack",
    "reply object",
};

/* The members of each JSON line of `text` that say where a send went and
 * what it said, as "WHERE TEXT"; `where` picks WHERE from a line. */
std::vector<std::string> sends(const std::string &text,
                               const std::function<std::string(JsonObject *)> &where) {
    std::vector<std::string> out;
    GStrvPtrLocal lines(g_strsplit(text.c_str(), "\n", -1));
    for (gchar **l = lines.get(); *l; ++l) {
        if (!**l)
            continue;
        JsonParser *p = json_parser_new();
        if (json_parser_load_from_data(p, *l, -1, nullptr) &&
            JSON_NODE_HOLDS_OBJECT(json_parser_get_root(p))) {
            JsonObject *o = json_node_get_object(json_parser_get_root(p));
            out.push_back(where(o) + " " + json_object_get_string_member(o, "text"));
        }
        g_object_unref(p);
    }
    return out;
}

/* What each radio was sent: where to (channel or key prefix), text. */
std::vector<std::string> fake_radio_sent(const std::string &ctl) {
    std::string out;
    EXPECT_TRUE(run_sync({"python3", shared_dir() + "/realtool/fake_radio.py", "ctl", ctl, "sent"}, &out));
    return sends(out, [](JsonObject *o) {
        return json_object_has_member(o, "prefix")
                   ? std::string(json_object_get_string_member(o, "prefix"))
                   : std::to_string(json_object_get_int_member(o, "channel_idx"));
    });
}

std::vector<std::string> standin_sent(const std::string &sim, const std::string &port) {
    std::string out;
    EXPECT_TRUE(run_sync({sim, port, "sent"}, &out));
    return sends(out, [](JsonObject *o) {
        return json_object_has_member(o, "dest")
                   ? std::string(json_object_get_string_member(o, "dest")).substr(0, 12)
                   : std::to_string(json_object_get_int_member(o, "channel"));
    });
}

const std::vector<std::string> kExpectedSent = {"0 hi all", "a1ce00112233 hello there", "1 -two words"};

TEST(SessionAgainstRealTool, StandInYieldsWhatTheRealToolDoes) {
    std::string realtool = shared_dir() + "/realtool";
    if (!g_file_test((realtool + "/setup.sh").c_str(), G_FILE_TEST_EXISTS))
        GTEST_SKIP() << "the real tool is not there (" << realtool << "): nothing to compare with";
    std::string tool;
    ASSERT_TRUE(run_sync({"flock", std::string(MESHCORE_BINARY_DIR) + "/realtool.lock", realtool + "/setup.sh",
                 std::string(MESHCORE_BINARY_DIR) + "/realtool"},
                &tool));
    tool = tool.substr(0, tool.find('\n'));

    gchar *dir = g_dir_make_tmp("session-compare-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string folder = dir;
    g_free(dir);

    /* The real tool on the fake radio. */
    std::string config = folder + "/cfg.json";
    std::string cfg = std::string("{\"name\":\"base\",\"channels\":[{\"idx\":0,\"name\":\"Public\"},"
                                  "{\"idx\":1,\"name\":\"#test\"}],\"contacts\":[{\"name\":\"alice\","
                                  "\"pubkey\":\"") + kAlice + "\"}]}";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), cfg.c_str(), -1, nullptr));
    std::string link = folder + "/radio0", ctl = link + ".ctl";
    const char *radio_argv[] = {"python3", nullptr, "--config", config.c_str(), "--link", link.c_str(),
                                "--quiet", nullptr};
    std::string fake = realtool + "/fake_radio.py";
    radio_argv[1] = fake.c_str();
    GPid radio_pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char **>(radio_argv), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &radio_pid, nullptr));
    for (int i = 0; i < 100 && !g_file_test(ctl.c_str(), G_FILE_TEST_EXISTS); ++i)
        g_usleep(50000);
    auto ctl_op = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"python3", fake, "ctl", ctl};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(run_sync(argv));
    };
    std::vector<std::string> real_said, real_sent;
    {
        LiveSession real({tool, "-j", "-s", link, "-b", "115200"});
        ASSERT_TRUE(real.started());
        Radio radio{[&](const std::string &t) { ctl_op({"queue_channel", "text=\"" + t + "\"", "channel_idx=1"}); },
                    [&](const std::string &t) { ctl_op({"queue_direct", "text=" + t, "from=alice"}); }};
        real_said = drive(real, radio);
        real_sent = fake_radio_sent(ctl);
    }
    kill(radio_pid, SIGTERM);
    waitpid(radio_pid, nullptr, 0);

    /* The stand-in on its simulated radio, set up alike. */
    std::string sim = std::string(MESHCORE_SIM_BIN_DIR) + "/meshcore-sim";
    std::string port = folder + "/sim.json";
    ASSERT_TRUE(run_sync({sim, port, "create", "--name", "base"}));
    ASSERT_TRUE(run_sync({sim, port, "channel", "1", "#test"}));
    ASSERT_TRUE(run_sync({sim, port, "contact", "alice", kAlice}));
    std::vector<std::string> standin_said;
    {
        LiveSession standin({std::string(MESHCORE_SIM_BIN_DIR) + "/meshcore-cli", "-j", "-s", port, "-b", "115200"});
        ASSERT_TRUE(standin.started());
        Radio radio{[&](const std::string &t) { EXPECT_TRUE(run_sync({sim, port, "queue-chan", "1", t})); },
                    [&](const std::string &t) {
                        EXPECT_TRUE(run_sync({sim, port, "queue-priv", std::string(kAlice).substr(0, 12), t}));
                    }};
        standin_said = drive(standin, radio);
    }
    std::vector<std::string> standin_sent_list = standin_sent(sim, port);
    run_sync({"rm", "-rf", folder});

    EXPECT_EQ(real_said, kExpected);
    EXPECT_EQ(standin_said, real_said);
    EXPECT_EQ(real_sent, kExpectedSent);
    EXPECT_EQ(standin_sent_list, real_sent);
}

} // namespace

/* ---- the plugin with the real tool ---- */
#include "host_test.h"
#include "../../src/tool/tool_session.h"

namespace {

/* The fake radio of ../shared with the radio these tests expect. */
class FakeRadio : public testhost::FakeRadio {
public:
    explicit FakeRadio(const std::string &folder)
        : testhost::FakeRadio(shared_dir(), folder,
                              std::string("{\"name\":\"base\",\"channels\":[{\"idx\":0,"
                                          "\"name\":\"Public\"},{\"idx\":1,\"name\":\"#test\"}],"
                                          "\"contacts\":[{\"name\":\"alice\",\"pubkey\":\"") +
                                  kAlice + "\"}]}") {}
};

using testhost::writes_containing;

/* The real tool first on PATH, the fake radio in a folder of its own, and an
 * account of it online with its timers stopped: the test drives the polls. */
class RealToolTest : public HostTest {
protected:
    void go_online(testhost::Transport transport) {
        std::string realtool = shared_dir() + "/realtool";
        if (!g_file_test((realtool + "/setup.sh").c_str(), G_FILE_TEST_EXISTS))
            GTEST_SKIP() << "the real tool is not there (" << realtool << ")";
        std::string tool;
        ASSERT_TRUE(run_sync({"flock", std::string(MESHCORE_BINARY_DIR) + "/realtool.lock",
                              realtool + "/setup.sh", std::string(MESHCORE_BINARY_DIR) + "/realtool"},
                             &tool));
        tool = tool.substr(0, tool.find('\n'));
        gchar *dir = g_dir_make_tmp("real-tool-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        folder_ = dir;
        g_free(dir);
        radio_ = std::make_unique<FakeRadio>(folder_);
        ASSERT_TRUE(radio_->ready()) << "the fake radio did not start";
        GCharPtrLocal bin(g_path_get_dirname(tool.c_str()));
        testhost::set_path(bin.get());
        account_ = testhost::new_account(radio_->device(), "tester", transport);
        accounts_.push_back(account_);
        ASSERT_TRUE(testhost::connect_and_wait(account_, 30000)) << "login did not complete";
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 30000));
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        testhost::stop_timers(record_);
    }

    void TearDown() override {
        HostTest::TearDown();
        radio_.reset();
        if (!folder_.empty())
            run_sync({"rm", "-rf", folder_});
    }

    FakeRadio &fake_radio() { return *radio_; }

    std::unique_ptr<FakeRadio> radio_;
    std::string folder_;
    PurpleAccount *account_ = nullptr;
    meshcore::Connection *record_ = nullptr;
};

class RealToolSession : public RealToolTest {};

TEST_F(RealToolSession, OneSessionCarriesLoginMessagesAndSends) {
    go_online(testhost::Transport::Session);
    if (IsSkipped() || HasFatalFailure())
        return;
    PurpleAccount *a = account_;
    meshcore::Connection *record = record_;
    FakeRadio &radio = fake_radio();
    {
        EXPECT_STREQ(purple_connection_get_display_name(record->gc()), "base");
        EXPECT_TRUE(meshcore::tool::session_in_use(record->runner()));
        meshcore_check_messages(record); /* the timer's first tick */
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 30000));
        ASSERT_TRUE(radio.control({"queue_channel", "text=\"alice: over the air\"", "channel_idx=1"}));
        EXPECT_TRUE(testhost::run_until(
            [] { return writes_containing("over the air", PURPLE_MESSAGE_RECV) == 1; }, 5000))
            << "the pushed message did not arrive";
        /* A burst: the tool's own fetching and the plugin's sync_msgs take
         * them together, and the tool prints some twice; each shows once. */
        for (int i = 0; i < 8; ++i)
            ASSERT_TRUE(radio.control({"queue_channel", "text=\"b" + std::to_string(i) + ": burst " +
                                                            std::to_string(i) + " of 8\"",
                                       "channel_idx=0"}));
        EXPECT_TRUE(testhost::run_until([] { return writes_containing("burst 7 of 8", PURPLE_MESSAGE_RECV) == 1; },
                                        10000));
        testhost::run_until([] { return false; }, 500);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(writes_containing("burst " + std::to_string(i) + " of 8", PURPLE_MESSAGE_RECV), 1) << i;
        meshcore_chat_send(record->gc(), 0, "from the plugin, 'quoted' & all", PURPLE_MESSAGE_SEND);
        EXPECT_TRUE(testhost::run_until(
            [] { return writes_containing("from the plugin", PURPLE_MESSAGE_SEND) == 1; }, 10000));
        EXPECT_EQ(fake_radio_sent(radio.ctl()),
                  (std::vector<std::string>{"0 from the plugin, 'quoted' & all"}));
        /* The fake radio is this test's child too. */
        EXPECT_EQ(testhost::child_processes(), 2) << "one tool for the whole connection";
        testhost::disconnect(a);
        EXPECT_TRUE(testhost::run_until(
            [] {
                return meshcore::tool::sessions_closing() == 0 &&
                       testhost::child_processes() == 1;
            },
            5000))
            << "closing left a process";
    }
}

/* The "expected_ack" codes of the direct sends the fake radio took, oldest first. */
std::vector<std::string> fake_radio_ack_codes(const std::string &ctl) {
    std::string out;
    EXPECT_TRUE(run_sync({"python3", shared_dir() + "/realtool/fake_radio.py", "ctl", ctl, "sent"}, &out));
    std::vector<std::string> codes;
    const std::string member = "\"expected_ack\": \"";
    for (size_t at = out.find(member); at != std::string::npos; at = out.find(member, at + 1))
        codes.push_back(out.substr(at + member.size(), 8));
    return codes;
}

class RealToolAcks : public RealToolTest, public testing::WithParamInterface<testhost::Transport> {};

/* The real tool's wait_ack after a direct send: an ack the radio pushes
 * shows "delivered"; a send nobody acks, "not confirmed". */
TEST_P(RealToolAcks, PushedAckShowsDeliveredAndNoAckNotConfirmed) {
    go_online(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    PurpleAccount *a = account_;
    FakeRadio &radio = fake_radio();
    {
        const std::string alice = std::string(kAlice).substr(0, 12);

        PurpleConversation *im = purple_conversation_new(PURPLE_CONV_TYPE_IM, a, alice.c_str());
        purple_conv_im_send(PURPLE_CONV_IM(im), "acked, please");
        std::vector<std::string> codes;
        ASSERT_TRUE(testhost::run_until([&] { return !(codes = fake_radio_ack_codes(radio.ctl())).empty(); },
                                        15000))
            << "the send did not reach the radio";
        /* The wait starts right after the send's reply: push the ack a few
         * times, so that one comes after it started. */
        std::string ack = "\"82" + codes[0] + "64000000\"";
        for (int i = 0; i < 5 && writes_containing("delivered", PURPLE_MESSAGE_SYSTEM) == 0; ++i) {
            ASSERT_TRUE(radio.control({"push_raw", "hex=" + ack}));
            testhost::run_until([] { return writes_containing("delivered", PURPLE_MESSAGE_SYSTEM) > 0; }, 300);
        }
        EXPECT_TRUE(testhost::run_until([] { return writes_containing("delivered", PURPLE_MESSAGE_SYSTEM) == 1; },
                                        10000));

        purple_conv_im_send(PURPLE_CONV_IM(im), "nobody acks this");
        EXPECT_TRUE(testhost::run_until([] { return writes_containing("not confirmed", PURPLE_MESSAGE_ERROR) == 1; },
                                        30000));
        EXPECT_EQ(writes_containing("delivered", PURPLE_MESSAGE_SYSTEM), 1);
        EXPECT_EQ(fake_radio_ack_codes(radio.ctl()).size(), 2u);
        testhost::disconnect(a);
        testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, RealToolAcks,
                         testing::Values(testhost::Transport::Session, testhost::Transport::PerRun),
                         [](const testing::TestParamInfo<testhost::Transport> &info) {
                             return std::string(info.param == testhost::Transport::Session ? "Session"
                                                                                          : "PerRun");
                         });

/* The radio unplugged while online, with the real tool, whose session never
 * notices (it waits on a port that is gone): the connection ends with the
 * port's own error, and once the radio is plugged in again the next sign-on
 * works and what is sent then reaches it, not a session left on the old
 * port. */
class RealToolLoss : public RealToolTest, public testing::WithParamInterface<testhost::Transport> {};

TEST_P(RealToolLoss, UnpluggedEndsTheConnectionAndTheNextSignOnSends) {
    go_online(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    PurpleAccount *a = account_;
    FakeRadio &radio = fake_radio();
    record_->start_timers(); /* one run per command notices by its polls */
    testhost::reset_captured();
    ASSERT_TRUE(radio.control({"unplug"}));
    ASSERT_TRUE(testhost::run_until([] { return !testhost::captured().errors.empty(); }, 60000))
        << "the unplugged radio was never noticed";
    const testhost::ConnectionError &error = testhost::captured().errors.front();
    EXPECT_EQ(error.reason, PURPLE_CONNECTION_ERROR_NETWORK_ERROR);
    EXPECT_EQ(error.text,
              "Could not open " + radio.device() + ": no such device. Is the radio plugged in?");
    ASSERT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(a); }, 10000));

    ASSERT_TRUE(radio.control({"replug"}));
    testhost::reset_captured();
    ASSERT_TRUE(testhost::connect_and_wait(a, 30000)) << "the radio is back, the sign-on failed";
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 30000));
    meshcore::Connection *record = testhost::record_of(a);
    testhost::stop_timers(record);
    meshcore_chat_send(record->gc(), 0, "after the replug", PURPLE_MESSAGE_SEND);
    EXPECT_TRUE(testhost::run_until(
        [] { return writes_containing("after the replug", PURPLE_MESSAGE_SEND) == 1; }, 20000));
    EXPECT_EQ(fake_radio_sent(radio.ctl()), (std::vector<std::string>{"0 after the replug"}));
    testhost::disconnect(a);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

INSTANTIATE_TEST_SUITE_P(Transports, RealToolLoss,
                         testing::Values(testhost::Transport::Session, testhost::Transport::PerRun),
                         [](const testing::TestParamInfo<testhost::Transport> &info) {
                             return std::string(info.param == testhost::Transport::Session ? "Session"
                                                                                          : "PerRun");
                         });

/* Unplugged and plugged in again at once, between two looks of the
 * session's watch: the path is back but is a new device, which the session
 * never opened; the next text goes out through a session started on it.
 * (Should the watch have looked while the path was away, the connection
 * ended, and a new sign-on sends it.) */
TEST_F(RealToolSession, PluggedInAgainAtOnceTheNextTextReachesTheRadio) {
    go_online(testhost::Transport::Session);
    if (IsSkipped() || HasFatalFailure())
        return;
    PurpleAccount *a = account_;
    FakeRadio &radio = fake_radio();
    ASSERT_TRUE(radio.control({"unplug"}));
    ASSERT_TRUE(radio.control({"replug"}));
    if (!purple_account_is_connected(a) || !testhost::captured().errors.empty()) {
        ASSERT_TRUE(testhost::run_until([&] { return !purple_account_get_connection(a); }, 10000));
        ASSERT_TRUE(testhost::connect_and_wait(a, 30000));
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 30000));
    }
    meshcore::Connection *record = testhost::record_of(a);
    testhost::stop_timers(record);
    meshcore_chat_send(record->gc(), 0, "after a quick replug", PURPLE_MESSAGE_SEND);
    EXPECT_TRUE(testhost::run_until(
        [] { return writes_containing("after a quick replug", PURPLE_MESSAGE_SEND) == 1; }, 20000))
        << "the text went to the session on the old port";
    EXPECT_EQ(fake_radio_sent(radio.ctl()), (std::vector<std::string>{"0 after a quick replug"}));
    EXPECT_EQ(writes_containing("after a quick replug", PURPLE_MESSAGE_ERROR), 0);
    testhost::disconnect(a);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

/* The radio takes a channel send and answers nothing (the real tool gives up
 * after 15 s): the text may be on air, and the user is told so, not "not
 * sent". */
class RealToolSilentSend : public RealToolTest,
                           public testing::WithParamInterface<testhost::Transport> {};

TEST_P(RealToolSilentSend, IsReportedMayHaveBeenSent) {
    go_online(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    PurpleAccount *a = account_;
    FakeRadio &radio = fake_radio();
    ASSERT_TRUE(radio.control({"fault", "mode=silent", "codes=[3]"})); /* SEND_CHANNEL_TXT */
    testhost::reset_captured();
    meshcore_chat_send(record_->gc(), 0, "into the silence", PURPLE_MESSAGE_SEND);
    ASSERT_TRUE(testhost::run_until(
        [] { return writes_containing("into the silence", PURPLE_MESSAGE_ERROR) == 1; }, 40000));
    EXPECT_EQ(writes_containing("Message may have been sent (the radio did not answer)",
                                PURPLE_MESSAGE_ERROR),
              1);
    EXPECT_EQ(writes_containing("into the silence", PURPLE_MESSAGE_SEND), 0);
    testhost::disconnect(a);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

INSTANTIATE_TEST_SUITE_P(Transports, RealToolSilentSend,
                         testing::Values(testhost::Transport::Session, testhost::Transport::PerRun),
                         [](const testing::TestParamInfo<testhost::Transport> &info) {
                             return std::string(info.param == testhost::Transport::Session ? "Session"
                                                                                          : "PerRun");
                         });

} // namespace
