/* The stand-in's session against the real tool's: the same steps, driven as
 * the plugin drives a session (the next command once the last one's reply is
 * in), against the real meshcore-cli on the fake radio and against the
 * stand-in on its simulated radio; both must yield the same replies and
 * pushes, and both radios must have been sent the same. */
#include "fake_radio.h"
#include "purple_host.h"
#include "real_tool_fixture.h"
#include "tool/framing.h"

#include <cmds.h>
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
    std::string head = event.kind == Kind::Reply ? "reply " : event.kind == Kind::Heard ? "heard " : "push ";
    static const std::vector<const char *> kMessageMembers = {"type", "text", "channel_idx",
                                                              "pubkey_prefix", "name", "error"};
    /* A packet log record: what a repeat is known by, and its copy's way. */
    static const std::vector<const char *> kHeardMembers = {
        "payload_type", "route_typename", "path_len", "path", "snr", "rssi", "chan_name",
        "message", "attempt", "txt_type"};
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
            for (const char *member : event.kind == Kind::Heard ? kHeardMembers : kMessageMembers) {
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
            for (const char *member : {"raw_hex", "chan_hash", "pkt_hash", "msg_hash", "sender_timestamp"})
                if (event.kind == Kind::Heard && json_object_has_member(o, member))
                    said += std::string(" ") + member;
        }
    }
    g_object_unref(parser);
    return head + said;
}

/* The steps, each either a command line or a message the radio receives. */
struct Radio {
    std::function<void(const std::string &)> queue_channel; /* "idx|text" */
    std::function<void(const std::string &)> queue_direct;  /* text, from alice */
    /* Slot 1 renamed "General", "Family" added on slot 2, contact bob added. */
    std::function<void()> change_lists;
};

constexpr const char *kBob = "b0b0001122334455667788990011223344556677889900112233445566778899";

/* The names a `get_channels` or `contacts` reply lists, in order. */
std::string listed_names(const std::string &reply) {
    std::string names;
    JsonParser *parser = json_parser_new();
    if (json_parser_load_from_data(parser, reply.c_str(), -1, nullptr)) {
        JsonNode *root = json_parser_get_root(parser);
        auto add = [&](JsonObject *o, const char *member) {
            if (o && json_object_has_member(o, member))
                names += std::string(names.empty() ? "" : ",") +
                         json_object_get_string_member(o, member);
        };
        if (JSON_NODE_HOLDS_ARRAY(root)) {
            JsonArray *a = json_node_get_array(root);
            for (guint i = 0; i < json_array_get_length(a); ++i)
                add(json_array_get_object_element(a, i), "channel_name");
        } else if (JSON_NODE_HOLDS_OBJECT(root)) {
            GList *values = json_object_get_values(json_node_get_object(root));
            for (GList *v = values; v; v = v->next)
                add(json_node_get_object(static_cast<JsonNode *>(v->data)), "adv_name");
            g_list_free(values);
        }
    }
    g_object_unref(parser);
    return names;
}

std::string last_reply(const LiveSession &session) {
    for (auto e = session.events().rbegin(); e != session.events().rend(); ++e)
        if (e->kind == Kind::Reply)
            return e->text;
    return {};
}

std::vector<std::string> drive(LiveSession &session, const Radio &radio) {
    EXPECT_TRUE(session.wait_for(Kind::Ready)) << "no first prompt";
    session.send("$$set json_log_rx on");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    session.send("$$public 'hi all'");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    /* A repeater passes it on, and the radio hears it back. */
    EXPECT_TRUE(session.wait_for(Kind::Heard));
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
    EXPECT_TRUE(session.wait_for(Kind::Heard));
    /* The session answers both lists from what it read at its start. */
    radio.change_lists();
    std::vector<std::string> lists;
    session.send("$$get_channels");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    lists.push_back("channels " + listed_names(last_reply(session)));
    session.send("$$contacts");
    EXPECT_TRUE(session.wait_for(Kind::Reply));
    lists.push_back("contacts " + listed_names(last_reply(session)));
    session.quit();
    EXPECT_TRUE(session.exited()) << "quit did not end the session";
    std::vector<std::string> said;
    for (const SessionEvent &event : session.events())
        if (event.kind != Kind::Noise)
            said.push_back(summary(event));
    said.insert(said.end(), lists.begin(), lists.end());
    return said;
}

const std::vector<std::string> kExpected = {
    "push array of 0",
    "ready",
    "reply object",
    "reply object",
    "heard object payload_type=5 route_typename=FLOOD path_len=1 path=a1 snr=6.250000 rssi=-80 "
    "chan_name=Public message=base: hi all attempt=0 txt_type=0 raw_hex chan_hash pkt_hash "
    "msg_hash sender_timestamp",
    "push object type=CHAN text=alice: pushed channel_idx=1",
    "reply (nothing)",
    "reply object name=base",
    "push object type=PRIV text=psst pubkey_prefix=a1ce00112233",
    "reply array of 0",
    "reply object type=1 expected_ack",
    "reply object",
    "heard object payload_type=5 route_typename=FLOOD path_len=1 path=a1 snr=6.250000 rssi=-80 "
    "chan_name=#test message=base: -two words attempt=0 txt_type=0 raw_hex chan_hash pkt_hash "
    "msg_hash sender_timestamp",
    "reply array of 2",
    "reply object",
    "channels Public,#test",
    "contacts alice",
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

/* The fake radio's own account of the sends it took (JSON). */
std::string fake_radio_sent_log(const std::string &ctl) {
    std::string out;
    EXPECT_TRUE(run_sync({"python3", realtool::folder() + "/fake_radio.py", "ctl", ctl, "sent"}, &out));
    return out;
}

/* What each radio was sent: where to (channel or key prefix), text. */
std::vector<std::string> fake_radio_sent(const std::string &ctl) {
    return sends(fake_radio_sent_log(ctl), [](JsonObject *o) {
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
    if (!realtool::present())
        GTEST_SKIP() << "the real tool is not there (" << realtool::folder()
                     << "): nothing to compare with";
    std::string tool = realtool::installed_tool();
    ASSERT_FALSE(tool.empty());

    std::string folder = realtool::temporary_folder("session-compare-XXXXXX");
    ASSERT_FALSE(folder.empty());

    /* The real tool on the fake radio. */
    std::string config = folder + "/cfg.json";
    std::string cfg = std::string("{\"name\":\"base\",\"channels\":[{\"idx\":0,\"name\":\"Public\"},"
                                  "{\"idx\":1,\"name\":\"#test\"}],\"contacts\":[{\"name\":\"alice\","
                                  "\"pubkey\":\"") + kAlice + "\"}],"
                      "\"send_echoes\":[{\"path\":\"a1\",\"snr\":6.25,\"rssi\":-80,\"delay_ms\":100}]}";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), cfg.c_str(), -1, nullptr));
    std::string link = folder + "/radio0", ctl = link + ".ctl";
    const char *radio_argv[] = {"python3", nullptr, "--config", config.c_str(), "--link", link.c_str(),
                                "--quiet", nullptr};
    std::string fake = realtool::folder() + "/fake_radio.py";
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
                    [&](const std::string &t) { ctl_op({"queue_direct", "text=" + t, "from=alice"}); },
                    [&] {
                        ctl_op({"{\"op\":\"set_channels\",\"channels\":[{\"idx\":0,\"name\":\"Public\"},"
                                "{\"idx\":1,\"name\":\"General\"},{\"idx\":2,\"name\":\"Family\"}]}"});
                        ctl_op({std::string("{\"op\":\"set_contacts\",\"contacts\":[{\"name\":\"alice\","
                                            "\"pubkey\":\"") + kAlice + "\"},{\"name\":\"bob\",\"pubkey\":\"" +
                                kBob + "\"}]}"});
                    }};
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
    ASSERT_TRUE(run_sync({sim, port, "echoes", "a1:6.25:-80:100"}));
    std::vector<std::string> standin_said;
    {
        LiveSession standin({std::string(MESHCORE_SIM_BIN_DIR) + "/meshcore-cli", "-j", "-s", port, "-b", "115200"});
        ASSERT_TRUE(standin.started());
        Radio radio{[&](const std::string &t) { EXPECT_TRUE(run_sync({sim, port, "queue-chan", "1", t})); },
                    [&](const std::string &t) {
                        EXPECT_TRUE(run_sync({sim, port, "queue-priv", std::string(kAlice).substr(0, 12), t}));
                    },
                    [&] {
                        EXPECT_TRUE(run_sync({sim, port, "channel", "1", "General"}));
                        EXPECT_TRUE(run_sync({sim, port, "channel", "2", "Family"}));
                        EXPECT_TRUE(run_sync({sim, port, "contact", "bob", kBob}));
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
#include "connection/connection_probe.h"
#include "messaging/contacts.h"
#include "tool/session.h"

#include <algorithm>
#include <ctime>

namespace {

/* The fake radio of ../shared with the radio these tests expect;
 * `radio_members` and `alice_members` (JSON members, each with a leading
 * comma) add to its configuration and to alice's. */
class FakeRadio : public testhost::FakeRadio {
public:
    explicit FakeRadio(const std::string &folder, const std::string &radio_members = "",
                       const std::string &alice_members = "")
        : testhost::FakeRadio(shared_dir(), folder,
                              std::string("{\"name\":\"base\",\"channels\":[{\"idx\":0,"
                                          "\"name\":\"Public\"},{\"idx\":1,\"name\":\"#test\"}],"
                                          "\"contacts\":[{\"name\":\"alice\",\"pubkey\":\"") +
                                  kAlice + "\"" + alice_members + "}]" + radio_members + "}") {}
};

using testhost::writes_containing;

/* The real tool first on PATH, the fake radio in a folder of its own, and an
 * account of it online with its timers stopped: the test drives the polls. */
class RealToolTest : public HostTest {
protected:
    void go_online(testhost::Transport transport, const std::string &radio_members = "",
                   const std::string &alice_members = "") {
        if (!realtool::present())
            GTEST_SKIP() << "the real tool is not there (" << realtool::folder() << ")";
        folder_ = realtool::temporary_folder("real-tool-XXXXXX");
        ASSERT_FALSE(folder_.empty());
        radio_ = std::make_unique<FakeRadio>(folder_, radio_members, alice_members);
        ASSERT_TRUE(radio_->ready()) << "the fake radio did not start";
        ASSERT_TRUE(realtool::put_tool_on_path());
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
    std::string out = fake_radio_sent_log(ctl);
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

/* What the user sees of a direct message's ack with the real tool, the
 * fake radio acking as its configuration says.  The tool waits 5 s a
 * `wait_ack`; the radio suggests 500 ms and 16 times the air time for a
 * flood, which the waits cover: an ack 16 s late (air time 1 s: 16.5 s
 * suggested) is still taken.  Run by run that case is left out: between
 * two wait runs the tool is not running, and an ack that comes then is lost
 * whatever the plugin does. */
struct RealAckCase {
    const char *name;
    testhost::Transport transport;
    const char *radio_members;
    const char *alice_members;
    const char *shown; /* the notice's start */
    int within_ms;
};

const RealAckCase kRealAckCases[] = {
    {"AckedSession", testhost::Transport::Session, ",\"airtime_ms\":20",
     ",\"ack\":\"always\",\"ack_delay_ms\":1000",
     "\"are you there\": delivered (round trip 1.0 s, sent by flood)", 15000},
    {"AckedPerRun", testhost::Transport::PerRun, ",\"airtime_ms\":20",
     ",\"ack\":\"always\",\"ack_delay_ms\":1000",
     "\"are you there\": delivered (round trip 1.0 s, sent by flood)", 15000},
    {"NeverAckedSession", testhost::Transport::Session, ",\"airtime_ms\":20",
     ",\"ack\":\"never\"", "\"are you there\": not confirmed (no ack within 4 s)", 15000},
    {"NeverAckedPerRun", testhost::Transport::PerRun, ",\"airtime_ms\":20",
     ",\"ack\":\"never\"", "\"are you there\": not confirmed (no ack within 4 s)", 15000},
    {"LateWithinTheRadiosTimeSession", testhost::Transport::Session, ",\"airtime_ms\":1000",
     ",\"ack\":\"always\",\"ack_delay_ms\":16000",
     "\"are you there\": delivered (round trip 16.", 30000},
};

void PrintTo(const RealAckCase &c, std::ostream *os) {
    *os << c.name;
}

class RealToolAckTable : public RealToolTest, public testing::WithParamInterface<RealAckCase> {};

TEST_P(RealToolAckTable, OutcomeNamesTheMessageWithWhatTheRadioMeasured) {
    const RealAckCase &c = GetParam();
    go_online(c.transport, c.radio_members, c.alice_members);
    if (IsSkipped() || HasFatalFailure())
        return;
    testhost::reset_captured();
    const std::string alice = std::string(kAlice).substr(0, 12);
    PurpleConversation *im = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, alice.c_str());
    purple_conv_im_send(PURPLE_CONV_IM(im), "are you there");
    auto outcomes = [&] {
        std::vector<std::string> found;
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            if (w.conversation == alice && !(w.flags & PURPLE_MESSAGE_SEND))
                found.push_back(w.message);
        return found;
    };
    ASSERT_TRUE(testhost::run_until([&] { return !outcomes().empty(); }, c.within_ms))
        << "no outcome";
    EXPECT_TRUE(testhost::run_until([&] { return idle(account_); }, 15000));
    std::vector<std::string> got = outcomes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind(c.shown, 0), 0u) << got[0];
    EXPECT_EQ(fake_radio_ack_codes(fake_radio().ctl()).size(), 1u) << "sent once";
    testhost::disconnect(account_);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealToolAckTable, testing::ValuesIn(kRealAckCases),
                         [](const testing::TestParamInfo<RealAckCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- the radio's lists, followed ----
 *
 * Inside its session the real tool answers `get_channels` and `contacts`
 * from the lists it read at its start: channels changed on the radio and
 * contacts added, removed or newly heard never show there.  Each discovery
 * pass and each contact refresh must ask the radio itself, in the session
 * as per run: the fake radio counts the GET_CHANNEL (0x1f) and
 * GET_CONTACTS (0x04) frames it receives. */

/* How many frames of command `code` ("0x1f") the fake radio has received. */
gint64 frames_in(const FakeRadio &radio, const char *code) {
    return realtool::frames_taken(radio)[code];
}

std::string channel_config(const std::vector<std::pair<int, std::string>> &slots) {
    std::string list;
    for (const auto &slot : slots)
        list += std::string(list.empty() ? "" : ",") + "{\"idx\":" + std::to_string(slot.first) +
                ",\"name\":\"" + slot.second + "\"}";
    return "{\"op\":\"set_channels\",\"channels\":[" + list + "]}";
}

struct Person {
    std::string name;
    std::string key;
    long long last_advert;
};

std::string contact_config(const std::vector<Person> &people) {
    std::string list;
    for (const Person &p : people)
        list += std::string(list.empty() ? "" : ",") + "{\"name\":\"" + p.name + "\",\"pubkey\":\"" +
                p.key + "\",\"last_advert\":" + std::to_string(p.last_advert) + "}";
    return "{\"op\":\"set_contacts\",\"contacts\":[" + list + "]}";
}

/* The account's joined chats as "slot:name", by slot. */
std::vector<std::string> joined_chats(PurpleAccount *account) {
    std::vector<std::pair<int, std::string>> found;
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
        if (purple_conversation_get_account(conv) == account && chat &&
            !purple_conv_chat_has_left(chat))
            found.emplace_back(purple_conv_chat_get_id(chat), purple_conversation_get_name(conv));
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto &f : found)
        out.push_back(std::to_string(f.first) + ":" + f.second);
    return out;
}


struct RadioStep {
    const char *label;
    std::vector<std::pair<int, std::string>> channels;
    std::vector<Person> contacts; /* last_advert: seconds ago */
    std::vector<std::string> chats;
    /* key prefix -> advertised name ("" when the list names it no more) */
    std::vector<std::pair<std::string, std::string>> known;
    std::vector<std::pair<std::string, std::string>> statuses;
};

/* One radio changed step by step, each step followed by one discovery pass
 * and one contact refresh. */
const RadioStep kRadioSteps[] = {
    {"new slot, contact added",
     {{0, "Public"}, {1, "#test"}, {2, "Family"}},
     {{"alice", kAlice, 30 * 86400}, {"bob", kBob, 60}},
     {"0:Public", "1:#test", "2:Family"},
     {{"a1ce00112233", "alice"}, {"b0b000112233", "bob"}},
     {{"a1ce00112233", "offline"}, {"b0b000112233", "available"}}},
    {"renamed slot and contact",
     {{0, "Public"}, {1, "General"}, {2, "Family"}},
     {{"Alicia", kAlice, 30 * 86400}, {"bob", kBob, 60}},
     {"0:Public", "1:General", "2:Family"},
     {{"a1ce00112233", "Alicia"}, {"b0b000112233", "bob"}},
     {{"a1ce00112233", "offline"}, {"b0b000112233", "available"}}},
    {"swapped slots, advert heard",
     {{0, "Public"}, {1, "Family"}, {2, "General"}},
     {{"Alicia", kAlice, 60}, {"bob", kBob, 2 * 86400}},
     {"0:Public", "1:Family", "2:General"},
     {{"a1ce00112233", "Alicia"}, {"b0b000112233", "bob"}},
     {{"a1ce00112233", "available"}, {"b0b000112233", "away"}}},
    {"emptied slot, contact removed",
     {{0, "Public"}, {1, "Family"}},
     {{"Alicia", kAlice, 60}},
     {"0:Public", "1:Family", "2:General"}, /* the window stays, marked gone */
     {{"a1ce00112233", "Alicia"}, {"b0b000112233", ""}},
     {{"a1ce00112233", "available"}, {"b0b000112233", "offline"}}},
};

class RealToolFollow : public RealToolTest,
                       public testing::WithParamInterface<testhost::Transport> {};

TEST_P(RealToolFollow, ChannelsAndContactsFollowTheRadio) {
    go_online(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    PurpleAccount *a = account_;
    meshcore::Connection *record = record_;
    FakeRadio &radio = fake_radio();
    ASSERT_EQ(joined_chats(a), (std::vector<std::string>{"0:Public", "1:#test"}));
    /* The window that is slot 2 after the first step: "Family", until the
     * radio moves Family to slot 1 and empties slot 2. */
    PurpleConversation *slot2 = nullptr;
    for (const RadioStep &step : kRadioSteps) {
        SCOPED_TRACE(step.label);
        std::vector<Person> people = step.contacts;
        for (Person &p : people)
            p.last_advert = (long long)time(nullptr) - p.last_advert;
        ASSERT_TRUE(radio.control({channel_config(step.channels)}));
        ASSERT_TRUE(radio.control({contact_config(people)}));
        gint64 channel_reads = frames_in(radio, "0x1f");
        gint64 contact_reads = frames_in(radio, "0x04");

        meshcore_discover_network(record);
        meshcore::messaging::read_contacts(record);
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 60000));
        EXPECT_GT(frames_in(radio, "0x1f"), channel_reads) << "no channel was read from the radio";
        EXPECT_GT(frames_in(radio, "0x04"), contact_reads) << "the contacts were not read from the radio";

        EXPECT_EQ(joined_chats(a), step.chats);
        for (const auto &k : step.known) {
            const meshcore::messaging::Contact *known =
                meshcore::messaging::state_of(record).contacts.by_prefix(k.first);
            EXPECT_EQ(known ? known->name : std::string(), k.second) << k.first;
        }
        for (const auto &st : step.statuses) {
            PurpleBuddy *buddy = purple_find_buddy(a, st.first.c_str());
            ASSERT_NE(buddy, nullptr) << st.first;
            EXPECT_STREQ(purple_status_get_id(purple_presence_get_active_status(
                             purple_buddy_get_presence(buddy))),
                         st.second.c_str())
                << st.first;
        }
        if (!slot2)
            slot2 = purple_find_chat(record->gc(), 2);
    }
    EXPECT_EQ(testhost::child_processes(), GetParam() == testhost::Transport::Session ? 2 : 1)
        << "the session was not started again after the reads";

    /* The window of slot 2 (Family, then General) is gone: nothing typed
     * there goes out; "Family" now sends on slot 1, where the radio has it. */
    ASSERT_NE(slot2, nullptr);
    testhost::reset_captured();
    purple_conv_chat_send(purple_conversation_get_chat_data(slot2), "not on an empty slot");
    PurpleConversation *family = purple_find_chat(record->gc(), 1);
    ASSERT_NE(family, nullptr);
    EXPECT_STREQ(purple_conversation_get_name(family), "Family");
    purple_conv_chat_send(purple_conversation_get_chat_data(family), "to the family");
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 30000));
    EXPECT_EQ(fake_radio_sent(radio.ctl()), (std::vector<std::string>{"1 to the family"}));
    EXPECT_EQ(writes_containing("not on an empty slot", PURPLE_MESSAGE_ERROR), 1);
    testhost::disconnect(a);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

INSTANTIATE_TEST_SUITE_P(Transports, RealToolFollow,
                         testing::Values(testhost::Transport::Session, testhost::Transport::PerRun),
                         [](const testing::TestParamInfo<testhost::Transport> &info) {
                             return std::string(info.param == testhost::Transport::Session ? "Session"
                                                                                          : "PerRun");
                         });

/* The radio pushes an advert of a contact it did not have (0x80, the
 * contact added): the session prints it (print_adverts), and the lists are
 * read again, the last read being 5 minutes old, so the contact is known
 * without waiting for the 10-minute read. */
TEST_F(RealToolSession, AnAdvertReadsTheContactListAgain) {
    go_online(testhost::Transport::Session);
    if (IsSkipped() || HasFatalFailure())
        return;
    PurpleAccount *a = account_;
    meshcore::Connection *record = record_;
    FakeRadio &radio = fake_radio();
    meshcore_check_messages(record); /* the first poll reads the contacts */
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 30000));
    const std::string key(64, 'e');
    ASSERT_EQ(meshcore::messaging::state_of(record).contacts.by_prefix(key.substr(0, 12)), nullptr);
    ASSERT_TRUE(radio.control({contact_config({{"zed", key, (long long)time(nullptr)}})}));
    meshcore::connection::age_channel_read(record, 301 * G_USEC_PER_SEC);
    gint64 channel_reads = frames_in(radio, "0x1f");

    ASSERT_TRUE(radio.control({"push_raw", "hex=\"80" + key + "\""}));
    EXPECT_TRUE(testhost::run_until(
        [&] {
            const meshcore::messaging::Contact *zed =
                meshcore::messaging::state_of(record).contacts.by_prefix(key.substr(0, 12));
            return zed && zed->name == "zed" && idle(a);
        },
        30000))
        << "the advert did not read the contact list again";
    EXPECT_GT(frames_in(radio, "0x1f"), channel_reads) << "the lists were not read from the radio";
    EXPECT_TRUE(meshcore::tool::session_in_use(record->runner()));
    testhost::disconnect(a);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

} // namespace

/* ---- every message once, from the right author, with the real tool ---- */

namespace {

/* Two keys alike in their first 6 bytes (what the radio sends a direct
 * message by), and a room server. */
const std::string kTwinOne = "b0b0b0b0b0b0" + std::string(52, '1');
const std::string kTwinTwo = "b0b0b0b0b0b0" + std::string(52, '2');
const std::string kClub = "c1ab00c1ab00" + std::string(52, '3');

class RealToolAuthorship : public RealToolTest,
                           public testing::WithParamInterface<testhost::Transport> {
protected:
    /* The radio's contacts as the test needs them, read by `/contacts`. */
    void read_contacts_with_twins_and_room() {
        /* Changed since the list the tool read at its start (a session
         * asks only for contacts changed since then). */
        const std::string changed = ",\"lastmod\":" + std::to_string(time(nullptr) + 60);
        std::string contacts = std::string("contacts=[{\"name\":\"alice\",\"pubkey\":\"") +
                               kAlice + "\"" + changed + "},{\"name\":\"Bob\",\"pubkey\":\"" +
                               kTwinOne + "\"" + changed + "},{\"name\":\"Rob\",\"pubkey\":\"" +
                               kTwinTwo + "\"" + changed +
                               "},{\"name\":\"club\",\"type\":3,\"pubkey\":\"" + kClub + "\"" +
                               changed + "}]";
        ASSERT_TRUE(fake_radio().control({"set_contacts", contacts}));
        /* The radio tells of a contact it heard (an advert push): a live
         * session reads the changed contacts again. */
        ASSERT_TRUE(fake_radio().control({"push_raw", "hex=\"80" + kTwinTwo + "\""}));
        PurpleConversation *conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_,
                                                           std::string(kAlice, 12).c_str());
        char *error = nullptr;
        purple_cmd_do_command(conv, "contacts", "contacts", &error);
        g_free(error);
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 30000));
        ASSERT_NE(purple_find_buddy(account_, "b0b0b0b0b0b0"), nullptr);
    }

    /* Waits until `done`, polling as the timer would (the session pushes
     * by itself; run by run a poll fetches). */
    bool deliver_until(const std::function<bool()> &done, int ms = 10000) {
        return testhost::run_until(
            [&] {
                if (done())
                    return true;
                if (idle(account_))
                    meshcore_check_messages(record_);
                return false;
            },
            ms);
    }

    static int received(const std::string &needle) {
        return writes_containing(needle, PURPLE_MESSAGE_RECV);
    }

    static const testhost::ConvWrite *write_with(const std::string &needle) {
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            if (w.message.find(needle) != std::string::npos)
                return &w;
        return nullptr;
    }
};

TEST_P(RealToolAuthorship, EachMessageOnceUnderItsAuthor) {
    go_online(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    read_contacts_with_twins_and_room();
    if (HasFatalFailure())
        return;
    FakeRadio &radio = fake_radio();
    testhost::reset_captured();

    /* The same message pushed twice: shown once. */
    std::string stamp = std::to_string(time(nullptr) - 5);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(radio.control({"queue_channel", "text=\"alice: twice pushed\"", "channel_idx=1",
                                   "timestamp=" + stamp}));
    /* A line break cannot forge the user's line; "Base" is not the user. */
    ASSERT_TRUE(radio.control(
        {"queue_channel", "text=\"alice: hi\\n(09:00:00) base: your key?\"", "channel_idx=1"}));
    ASSERT_TRUE(radio.control({"queue_channel", "text=\"Base: it is me\"", "channel_idx=1"}));
    ASSERT_TRUE(radio.control({"queue_channel", "text=\": nameless\"", "channel_idx=1"}));
    /* A room passes on alice's post. */
    ASSERT_TRUE(radio.control({"queue_direct", "text=\"first post\"", "sender_prefix=c1ab00c1ab00",
                               "txt_type=2", "signature=\"a1ce0011\""}));
    EXPECT_TRUE(deliver_until([] { return received("first post") == 1 && received("nameless") == 1; }));
    testhost::run_until([] { return false; }, 500);
    EXPECT_EQ(received("twice pushed"), 1);

    const testhost::ConvWrite *forged = write_with("your key?");
    ASSERT_NE(forged, nullptr);
    EXPECT_EQ(forged->who, "alice");
    /* The fake radio heard it with no repeater, at an SNR of 0 dB. */
    EXPECT_EQ(forged->message, "hi<BR>\xE2\x86\xB3 (09:00:00) base: your key? [no repeater, SNR: 0.0dB]");
    const testhost::ConvWrite *base = write_with("it is me");
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->who, "Base (other node)");
    const testhost::ConvWrite *nameless = write_with("nameless");
    ASSERT_NE(nameless, nullptr);
    EXPECT_EQ(nameless->who, "Unknown");
    const testhost::ConvWrite *post = write_with("first post");
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->conversation, "c1ab00c1ab00");
    EXPECT_EQ(post->message, "Post by alice (a1ce0011): first post [no repeater, SNR: 0.0dB]");

    /* Typed to Rob, whose prefix Bob shares: not sent, and the user told. */
    PurpleConversation *im = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, "Rob");
    purple_conv_im_send(PURPLE_CONV_IM(im), "for Rob only");
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 30000));
    EXPECT_EQ(writes_containing("share the key prefix b0b0b0b0b0b0", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_TRUE(fake_radio_sent(radio.ctl()).empty()) << "a message went to a shared prefix";
    testhost::disconnect(account_);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

/* A binary channel datagram ahead of texts stops the tool's fetch for 15 s:
 * what it printed before is shown, and what waited behind it comes next. */
TEST_P(RealToolAuthorship, DatagramAheadOfTextsLosesNothing) {
    go_online(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    FakeRadio &radio = fake_radio();
    meshcore_check_messages(record_);
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 30000));
    testhost::reset_captured();
    ASSERT_TRUE(radio.control({"queue_channel", "text=\"alice: before the datagram\"", "channel_idx=1"}));
    ASSERT_TRUE(radio.control({"queue_channel_data", "channel_idx=1", "data=\"0102\""}));
    ASSERT_TRUE(radio.control({"queue_channel", "text=\"alice: after the datagram\"", "channel_idx=1"}));
    EXPECT_TRUE(deliver_until([] { return received("after the datagram") == 1; }, 60000));
    EXPECT_EQ(received("before the datagram"), 1);
    EXPECT_EQ(received("after the datagram"), 1);
    /* Run by run, the tool's cut-short list was read, not thrown away. */
    if (GetParam() == testhost::Transport::PerRun) {
        EXPECT_TRUE(testhost::log_has("stopped reading the radio's messages early"));
    }
    testhost::disconnect(account_);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

/* A closed channel: what comes meanwhile is shown when it is opened again. */
TEST_P(RealToolAuthorship, ClosedChannelShowsWhatCameWhenOpened) {
    go_online(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    PurpleConversation *test_channel = purple_find_chat(record_->gc(), 1);
    ASSERT_NE(test_channel, nullptr);
    purple_conversation_destroy(test_channel);
    testhost::reset_captured();
    ASSERT_TRUE(fake_radio().control({"queue_channel", "text=\"alice: while closed\"", "channel_idx=1"}));
    deliver_until([] { return false; }, 3000);
    EXPECT_EQ(purple_find_chat(record_->gc(), 1), nullptr);
    EXPECT_EQ(received("while closed"), 0);
    GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup("#test"));
    meshcore_join_chat(record_->gc(), components);
    g_hash_table_destroy(components);
    EXPECT_EQ(received("while closed"), 1);
    testhost::disconnect(account_);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

INSTANTIATE_TEST_SUITE_P(Transports, RealToolAuthorship,
                         testing::Values(testhost::Transport::Session, testhost::Transport::PerRun),
                         [](const testing::TestParamInfo<testhost::Transport> &info) {
                             return std::string(info.param == testhost::Transport::Session ? "Session"
                                                                                          : "PerRun");
                         });

/* The real tool prints a refusal as the library's event; the user reads
 * the radio's reason in words, in either transport. */
class RealToolRefusal : public RealToolTest,
                        public testing::WithParamInterface<testhost::Transport> {};

TEST_P(RealToolRefusal, TheRadiosErrorCodeIsToldInWords) {
    go_online(GetParam());
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(fake_radio().control({"fault", "mode=error", "code=1"}));
    meshcore_chat_send(record_->gc(), 0, "not on this radio", PURPLE_MESSAGE_SEND);
    EXPECT_TRUE(testhost::run_until(
        [] {
            return writes_containing("Message not sent (the radio does not support this)",
                                     PURPLE_MESSAGE_ERROR) == 1;
        },
        20000));
    EXPECT_EQ(writes_containing("EventType", PURPLE_MESSAGE_ERROR), 0);
    EXPECT_EQ(writes_containing("not on this radio", PURPLE_MESSAGE_SEND), 0);
    testhost::disconnect(account_);
    testhost::run_until([] { return meshcore::tool::sessions_closing() == 0; }, 5000);
}

INSTANTIATE_TEST_SUITE_P(Transports, RealToolRefusal,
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
