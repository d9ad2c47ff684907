/* The rest of the mesh against the real meshcore-cli on the fake radio, in
 * the live session and run by run, on a pty and over TCP: repeaters, room
 * servers and sensors are buddies of their own group that /whois finds by
 * name; a log-in asks the password in a dialog and never logs it; status,
 * telemetry and neighbours are read and shown; a line typed into a
 * repeater's IM window is its command line and the answer comes back
 * there; routes are shown with their hops' names, traced and reset; the
 * flood advert goes out.  And a closed TCP port says so. */
#include "fake_radio.h"
#include "host_test.h"
#include "real_tool_fixture.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmds.h>

namespace {

using testhost::run_sync;
using testhost::Transport;

constexpr const char *kAlice = "a1ce001122334455667788990011223344556677889900112233445566778899";
constexpr const char *kHilltop = "c3a1111122334455667788990011223344556677889900112233445566778899";
// This key and the next both begin with b2. A hop is known by the first byte of its key, so a
// route through b2 could be either repeater, which the tests for ambiguous routes depend on.
// Changing the first byte of one of them would remove the ambiguity.
constexpr const char *kValley = "b2000000223344556677889900112233445566778899001122334455667788aa";
constexpr const char *kRidge = "b2ff0000223344556677889900112233445566778899001122334455667788bb";
constexpr const char *kWeather = "5e5e0000223344556677889900112233445566778899001122334455667788cc";
constexpr const char *kClub = "c10b0000223344556677889900112233445566778899001122334455667788dd";
// Unusual enough that finding it in a debug line can only mean the password itself was logged.
constexpr const char *kPassword = "s3cret-pw";

using realtool::has_text;
using realtool::Mode;
using realtool::prefix;

// Every test runs once for each mode, which picks the transport and whether the radio is reached
// over TCP. SetUp brings up a radio with six contacts and logs in; the tests then type commands
// with command() and check both the text shown and, through sent(), what the radio was asked to
// do.
class MeshNodes : public HostTest, public testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (!realtool::present())
            GTEST_SKIP() << "the real tool is not there (" << realtool::folder() << ")";
        ASSERT_TRUE(realtool::put_tool_on_path());
        folder_ = realtool::temporary_folder("mesh-nodes-XXXXXX");
        ASSERT_FALSE(folder_.empty());
        // The expected texts below come from these values. Hilltop's out_path "b2" is a route of
        // one hop, Valley's empty one is a route without hops, and Ridge has none. Type 2 is a
        // repeater. Hilltop wants a password, while Weather already lists this radio as a guest.
        // The trace gives a signal value for each hop's first key byte, b2 and c3, and a last one
        // for the way back into this radio.
        std::string config =
            std::string("{\"name\":\"base\",\"airtime_ms\":20,\"reply_delay_ms\":50,"
                        "\"channels\":[{\"idx\":0,\"name\":\"Public\"}],"
                        "\"trace\":{\"snr\":{\"b2\":6.25,\"c3\":5.5},\"final_snr\":7.5},"
                        "\"contacts\":[{\"name\":\"alice\",\"pubkey\":\"") +
            kAlice + "\"},{\"name\":\"Hilltop RPT\",\"pubkey\":\"" + kHilltop +
            "\",\"type\":2,\"out_path\":\"b2\",\"cli_delay_ms\":50,"
            "\"repeater\":{\"password\":\"" + kPassword +
            "\"},\"status\":{\"bat\":4120,\"uptime\":7200,\"tx_queue_len\":3},"
            "\"neighbours\":[{\"name\":\"Valley RPT\",\"secs_ago\":30,\"snr\":7.25}]},"
            "{\"name\":\"Valley RPT\",\"pubkey\":\"" + kValley + "\",\"type\":2,\"out_path\":\"\"},"
            "{\"name\":\"Ridge RPT\",\"pubkey\":\"" + kRidge + "\",\"type\":2},"
            "{\"name\":\"Weather\",\"pubkey\":\"" + kWeather + "\",\"type\":4,\"acl\":\"guest\","
            "\"telemetry\":[{\"channel\":2,\"type\":\"temperature\",\"value\":-4.1}]},"
            "{\"name\":\"Club\",\"pubkey\":\"" + kClub + "\",\"type\":3}]}";
        fake_ = std::make_unique<testhost::FakeRadio>(MESHCORE_SHARED_DIR, folder_, config,
                                                      GetParam().tcp);
        ASSERT_TRUE(fake_->ready()) << "the fake radio did not start";
        account_ = testhost::new_account(fake_->device(), "tester", GetParam().transport);
        accounts_.push_back(account_);
        ASSERT_TRUE(testhost::connect_and_wait(account_, 30000)) << "login did not complete";
        ASSERT_TRUE(settle());
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        // Stopped so that polls happen only where a test asks for them, and do not add lines to
        // what command() collects.
        testhost::stop_timers(record_);
        // Commands are typed into alice's window, so a text meant for a repeater's own window can
        // be told apart from one shown here.
        conv_ = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, prefix(kAlice).c_str());
        // Comes last: the tests count dialogs from index 0 and search all debug lines, so nothing
        // from the login may be left in the lists.
        testhost::reset_captured();
    }

    // Runs after a skipped or failed SetUp as well, hence the check for an empty folder name. The
    // account is taken down by the base class before its radio goes.
    void TearDown() override {
        HostTest::TearDown();
        fake_.reset();
        if (!folder_.empty())
            run_sync({"rm", "-rf", folder_});
    }

    bool settle(int timeout_ms = 60000) {
        return testhost::run_until([&] { return idle(account_); }, timeout_ms);
    }

    /* Types `line` as a command into `conv` and waits for its answer. */
    std::string command(PurpleConversation *conv, const std::string &line) {
        // The answer is everything written from this point until the account is idle, in whichever
        // window, one line for each write. An error libpurple hands back at once is returned as
        // "FAILED: " and its text, without waiting. A command that only opens a dialog, such as
        // login, gives an empty string.
        size_t before = testhost::captured().writes.size();
        char *error = nullptr;
        PurpleCmdStatus status = purple_cmd_do_command(conv, line.c_str(), line.c_str(), &error);
        std::string failed = error ? error : "";
        g_free(error);
        if (status != PURPLE_CMD_STATUS_OK)
            return "FAILED: " + failed;
        EXPECT_TRUE(settle()) << line;
        std::string text;
        const auto &writes = testhost::captured().writes;
        for (size_t i = before; i < writes.size(); ++i)
            text += writes[i].message + "\n";
        return text;
    }

    // The objects belong to the parsers collected in parsers_, so they must not be released by the
    // caller. sent_text_ keeps the radio's raw answer for failure messages.
    std::vector<JsonObject *> sent() { return realtool::sent_by(*fake_, parsers_, &sent_text_); }

    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        // An entry without a kind becomes an empty string instead of being left out, so positions
        // here match those in sent().
        for (JsonObject *o : sent())
            out.push_back(json_object_get_string_member_with_default(o, "kind", ""));
        return out;
    }

    std::string folder_;
    std::unique_ptr<testhost::FakeRadio> fake_;
    PurpleAccount *account_ = nullptr;
    meshcore::Connection *record_ = nullptr;
    PurpleConversation *conv_ = nullptr;
    std::string sent_text_;
    std::vector<std::shared_ptr<JsonParser>> parsers_;
};

TEST_P(MeshNodes, NodesAreBuddiesOfTheirOwnGroupAndWhoisFindsThemByName) {
    if (IsSkipped() || HasFatalFailure())
        return;
    struct Node {
        const char *key;
        const char *name;
        const char *group;
    };
    const Node nodes[] = {{kAlice, "alice", MESHCORE_BUDDY_GROUP},
                          {kHilltop, "Hilltop RPT", MESHCORE_NODE_GROUP},
                          {kValley, "Valley RPT", MESHCORE_NODE_GROUP},
                          {kWeather, "Weather", MESHCORE_NODE_GROUP},
                          {kClub, "Club", MESHCORE_NODE_GROUP}};
    for (const Node &node : nodes) {
        // Buddies are named by the short form of the key; the readable name is only the server
        // alias, which is checked separately.
        PurpleBuddy *buddy = purple_find_buddy(account_, prefix(node.key).c_str());
        ASSERT_NE(buddy, nullptr) << node.name;
        EXPECT_STREQ(purple_buddy_get_server_alias(buddy), node.name);
        EXPECT_STREQ(purple_group_get_name(purple_buddy_get_group(buddy)), node.group) << node.name;
    }
    // The name contains a space, so this also checks that the rest of the line is taken as one
    // name.
    std::string whois = command(conv_, "whois Hilltop RPT");
    EXPECT_TRUE(has_text(whois, "Type: repeater")) << whois;
    EXPECT_TRUE(has_text(whois, kHilltop)) << whois;
    /* Its one hop's 1-byte hash is Valley's and Ridge's. */
    EXPECT_TRUE(has_text(whois, "1 hop via b2 (ambiguous: ")) << whois;
    // Both candidates have to be listed, since the route alone cannot tell which one it passes
    // through.
    EXPECT_TRUE(has_text(whois, "Valley RPT") && has_text(whois, "Ridge RPT")) << whois;
    EXPECT_FALSE(has_text(whois, "No contact")) << whois;
}

/* Before a log-in the repeater answers nothing; the password is asked in
 * a masked field, goes to the radio as typed, is not kept unless asked and
 * never reaches the log; then the repeater answers. */
TEST_P(MeshNodes, LogInThenTheRepeaterAnswersItsRequests) {
    if (IsSkipped() || HasFatalFailure())
        return;
    // Shows that the repeater really holds back its status at first; without this, the success
    // further down would not prove that the log-in did anything.
    EXPECT_TRUE(has_text(command(conv_, "status Hilltop RPT"), "Could not read the status of Hilltop RPT"));

    // Empty because the command only opens the password dialog and writes nothing into the window.
    EXPECT_EQ(command(conv_, "login Hilltop RPT"), "");
    const auto &requests = testhost::captured().requests;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].kind, "fields");
    EXPECT_TRUE(testhost::field_is_masked(0, "password"));
    // Counted before the dialog is answered, because the result of the log-in is written later,
    // outside of command().
    size_t before = testhost::captured().writes.size();
    ASSERT_TRUE(testhost::answer_fields(0, {{"password", kPassword}}, {{"remember", false}}));
    ASSERT_TRUE(settle());
    std::string said;
    for (size_t i = before; i < testhost::captured().writes.size(); ++i)
        said += testhost::captured().writes[i].message;
    EXPECT_TRUE(has_text(said, "Logged in to Hilltop RPT")) << said;
    // The checks on the password and the recipient sit inside the loop, so without this flag they
    // would pass unnoticed when no log-in was sent.
    bool login_sent = false;
    for (JsonObject *o : sent())
        if (g_strcmp0(json_object_get_string_member_with_default(o, "kind", ""), "login") == 0) {
            login_sent = true;
            EXPECT_STREQ(json_object_get_string_member_with_default(o, "password", ""), kPassword);
            EXPECT_STREQ(json_object_get_string_member_with_default(o, "to", ""), "Hilltop RPT");
        }
    EXPECT_TRUE(login_sent) << sent_text_;
    // The default of null tells a setting that was never stored from one stored as an empty
    // string.
    EXPECT_EQ(purple_account_get_string(account_, ("node_password_" + prefix(kHilltop)).c_str(),
                                        nullptr),
              nullptr)
        << "the password was kept without being asked to";
    // Covers every debug line since the end of SetUp, so the dialog, the log-in and its answer are
    // all included.
    for (const testhost::DebugLine &line : testhost::captured().debug)
        EXPECT_FALSE(has_text(line.text, kPassword)) << "the password was logged: " << line.text;

    std::string status = command(conv_, "status Hilltop RPT");
    // The radio was given 4120 and 7200: millivolts shown as 4.12 V, and seconds shown as 2 hours.
    EXPECT_TRUE(has_text(status, "Battery: 4.12 V")) << status;
    EXPECT_TRUE(has_text(status, "Uptime: 2 hours")) << status;
    EXPECT_TRUE(has_text(status, "Queue: 3")) << status;
    EXPECT_TRUE(has_text(status, "Last SNR: 6.25 dB")) << status;
    std::string neighbours = command(conv_, "neighbours Hilltop RPT");
    EXPECT_TRUE(has_text(neighbours, "(Valley RPT): heard 30 seconds ago, SNR 7.25 dB")) << neighbours;
    /* Get Info shows what the book knows at once, then the status too. */
    size_t infos = testhost::captured().user_infos.size();
    meshcore_get_info(purple_account_get_connection(account_), prefix(kHilltop).c_str());
    ASSERT_TRUE(settle());
    const auto &shown = testhost::captured().user_infos;
    // Exactly two windows: `infos` is the index of the first, shown before the status is read and
    // so without a battery value, and infos + 1 that of the second, which repeats the contact's
    // data and adds the status.
    ASSERT_EQ(shown.size(), infos + 2);
    EXPECT_EQ(shown[infos].value("Type"), "repeater");
    EXPECT_EQ(shown[infos].value("Battery"), "");
    EXPECT_EQ(shown[infos + 1].who, prefix(kHilltop));
    EXPECT_EQ(shown[infos + 1].value("Type"), "repeater");
    EXPECT_EQ(shown[infos + 1].value("Battery"), "4.12 V");
    EXPECT_EQ(shown[infos + 1].value("Queue"), "3 packets waiting");
    /* The sensor knows this radio already (as a guest). */
    std::string telemetry = command(conv_, "telemetry Weather");
    // A negative reading, so a lost sign would be noticed.
    EXPECT_TRUE(has_text(telemetry, "Channel 2 temperature: -4.1")) << telemetry;
}

/* A line typed into a repeater's IM window is a remote command (txt_type
 * 1), and its answer comes back into that window. */
TEST_P(MeshNodes, TheRepeatersWindowIsItsCommandLine) {
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(command(conv_, "login Hilltop RPT"), "");
    // The same dialog as in the test before, but with "remember" set, so the password has to be
    // found in the account's settings afterwards.
    ASSERT_TRUE(testhost::answer_fields(0, {{"password", kPassword}}, {{"remember", true}}));
    ASSERT_TRUE(settle());
    EXPECT_STREQ(purple_account_get_string(account_,
                                           ("node_password_" + prefix(kHilltop)).c_str(), nullptr),
                 kPassword)
        << "kept as asked";
    std::string name = prefix(kHilltop);
    // The window must be open before the line is sent, so that there are two windows the answer
    // could land in: this one and alice's.
    PurpleConversation *rpt = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, name.c_str());
    // libpurple takes a negative result as a failed send; 0 and above are both a success.
    EXPECT_GE(meshcore_send_im(purple_account_get_connection(account_), name.c_str(), "ver",
                               PURPLE_MESSAGE_SEND),
              0);
    ASSERT_TRUE(settle());
    // The answer comes as a message that has to be fetched, and the timers are stopped, so each
    // round polls once and waits for that poll to finish. The repeater takes 50 ms to answer, so
    // the first poll may well find nothing.
    bool answered = testhost::run_until(
        [&] {
            meshcore_check_messages(record_);
            settle();
            return testhost::writes_containing("v1.17.1", PURPLE_MESSAGE_RECV) > 0;
        },
        30000);
    EXPECT_TRUE(answered) << "the repeater's answer was not shown";
    // Looks at every write that holds the answer, so a copy shown in another window fails even if
    // the right one got it too.
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if (has_text(w.message, "v1.17.1")) {
            EXPECT_EQ(w.conversation, purple_conversation_get_name(rpt));
        }
    // Each direct send overwrites the flag, so the last one decides. The default of -1 keeps an
    // entry without a txt_type from passing as a command.
    bool cli = false;
    for (JsonObject *o : sent())
        if (g_strcmp0(json_object_get_string_member_with_default(o, "kind", ""), "direct") == 0)
            cli = json_object_get_int_member_with_default(o, "txt_type", -1) == 1 &&
                  g_strcmp0(json_object_get_string_member_with_default(o, "text", ""), "ver") == 0;
    EXPECT_TRUE(cli) << "not sent as a remote command: " << sent_text_;
}

// One typed command with the pieces its answer must contain. The pieces are looked for separately,
// so the text between them is free to change.
struct RouteCase {
    const char *typed;
    std::vector<std::string> shown;
    const char *sent_kind; /* what the radio was asked, "" for nothing */
};

TEST_P(MeshNodes, RoutesAreShownTracedAndReset) {
    if (IsSkipped() || HasFatalFailure())
        return;
    // The order matters, as all cases run against the same radio: the route through b2 has to be
    // shown and traced before resetpath forgets it, and the second "path Hilltop RPT" then expects
    // flood. A new case that needs the route belongs before the reset.
    const RouteCase cases[] = {
        {"path Hilltop RPT", {"Route to Hilltop RPT: 1 hop via b2 (ambiguous: "}, ""},
        {"trace Hilltop RPT",
         {"Trace to Hilltop RPT and back", "c3 (Hilltop RPT): SNR 5.50 dB",
          "this radio: SNR 7.50 dB"},
         "trace"},
        {"trace alice", {"FAILED: alice is a neighbour that does not repeat"}, ""},
        {"resetpath Hilltop RPT", {"Route to Hilltop RPT forgotten"}, "reset_path"},
        {"path Hilltop RPT", {"Route to Hilltop RPT: flood (no route known)"}, ""},
        {"floodadv", {"Flood advert sent"}, "advert"},
        {"path Nobody", {"FAILED: No contact of the radio is named Nobody"}, ""},
    };
    for (const RouteCase &c : cases) {
        // Counted before each command so that its own entries can be cut off the end of the list:
        // with two entries before and three after, `added` holds just the third.
        size_t sent_before = sent().size();
        std::string text = command(conv_, c.typed);
        for (const std::string &part : c.shown)
            EXPECT_TRUE(has_text(text, part)) << c.typed << ": " << text;
        std::vector<std::string> now = kinds();
        // std::min keeps the start of the range within the list should it come back shorter than
        // before.
        std::vector<std::string> added(now.begin() + std::min(sent_before, now.size()), now.end());
        // Compared as a whole list, so a command sent twice, or together with another one, fails
        // as well as a missing one.
        if (*c.sent_kind)
            EXPECT_EQ(added, std::vector<std::string>{c.sent_kind}) << c.typed;
        else
            EXPECT_TRUE(added.empty()) << c.typed << " sent " << added.size();
    }
    // The kind "advert" alone does not say how far it goes, so the flood flag is checked here; a
    // missing flag counts as false.
    for (JsonObject *o : sent())
        if (g_strcmp0(json_object_get_string_member_with_default(o, "kind", ""), "advert") == 0) {
            EXPECT_TRUE(json_object_get_boolean_member_with_default(o, "flood", FALSE));
        }
}

INSTANTIATE_TEST_SUITE_P(All, MeshNodes, testing::ValuesIn(realtool::every_mode()),
                         realtool::mode_name);

/* A radio named by HOST:PORT where nothing listens: the error says so, as
 * clearly as a missing serial device's. */
class ClosedTcpPort : public HostTest, public testing::WithParamInterface<Transport> {};

TEST_P(ClosedTcpPort, TheErrorSaysNothingAcceptedTheConnection) {
    if (!realtool::present())
        GTEST_SKIP() << "the real tool is not there (" << realtool::folder() << ")";
    ASSERT_TRUE(realtool::put_tool_on_path());
    /* A port just closed: bound, then let go. */
    GSocket *socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM,
                                   G_SOCKET_PROTOCOL_TCP, nullptr);
    ASSERT_NE(socket, nullptr);
    GInetAddress *loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the system choose a free port, so the test does not depend on a fixed one being
    // unused.
    GSocketAddress *any = g_inet_socket_address_new(loopback, 0);
    ASSERT_TRUE(g_socket_bind(socket, any, TRUE, nullptr));
    // The chosen port has to be read while the socket is still bound. The socket never listens, so
    // after the close a connection to that port is refused at once and does not hang.
    GSocketAddress *bound = g_socket_get_local_address(socket, nullptr);
    guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(loopback);
    g_socket_close(socket, nullptr);
    g_object_unref(socket);

    std::string address = "127.0.0.1:" + std::to_string(port);
    PurpleAccount *a = testhost::new_account(address, "tester", GetParam());
    accounts_.push_back(a);
    // Only started, not waited for with connect_and_wait, since this login is meant to fail.
    testhost::connect(a);
    ASSERT_TRUE(testhost::run_until([] { return !testhost::captured().errors.empty(); }, 60000));
    const testhost::ConnectionError &error = testhost::captured().errors.front();
    // libpurple treats this reason as not fatal, so a client may try the connection again later.
    EXPECT_EQ(error.reason, PURPLE_CONNECTION_ERROR_NETWORK_ERROR);
    // The message must name the host and port as the user entered them, and the check below wants
    // the cause as well.
    EXPECT_TRUE(has_text(error.text, "Could not connect to the radio at " + address)) << error.text;
    EXPECT_TRUE(has_text(error.text, "refused")) << error.text;
}

// No naming function is given, so gtest numbers the variants: 0 is the session and 1 the separate
// runs.
INSTANTIATE_TEST_SUITE_P(All, ClosedTcpPort, testing::Values(Transport::Session, Transport::PerRun));

} // namespace
