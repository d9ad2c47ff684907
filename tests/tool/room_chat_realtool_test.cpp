/* Room servers as chats, and what Get Info shows of a node, against the
 * real meshcore-cli on the fake radio, in the live session and run by run:
 * joining a room logs in with the password asked, its posts show in the
 * chat from their authors, typed text is posted (a hostile one as it was
 * typed), leaving logs out; a wrong password and a room out of reach say
 * so; run by run a log-in is a run of its own with the password on its
 * input, and no process ever carries a password in its argv nor the debug
 * log one; Get Info of a repeater shows its status, telemetry
 * and neighbours. */
#include "fake_radio.h"
#include "host_test.h"
#include "real_tool_fixture.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmds.h>

namespace {

using testhost::run_sync;
using testhost::Transport;

constexpr const char *kAlice = "a1ce001122334455667788990011223344556677889900112233445566778899";
constexpr const char *kClub = "c10b0000223344556677889900112233445566778899001122334455667788dd";
constexpr const char *kFar = "fa70000022334455667788990011223344556677889900112233445566778800";
constexpr const char *kHilltop = "c3a1111122334455667788990011223344556677889900112233445566778899";
constexpr const char *kValley = "b2000000223344556677889900112233445566778899001122334455667788aa";
constexpr const char *kRoomPassword = "club-pw";
constexpr const char *kRepeaterPassword = "rpt-pw";

using realtool::has_text;
using realtool::Mode;
using realtool::prefix;

class RealToolRooms : public HostTest, public testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (!realtool::present())
            GTEST_SKIP() << "the real tool is not there (" << realtool::folder() << ")";
        std::string tool = realtool::installed_tool();
        ASSERT_FALSE(tool.empty());
        folder_ = realtool::temporary_folder("room-chats-XXXXXX");
        ASSERT_FALSE(folder_.empty());
        /* In front of the real tool: every process's own argv, as `ps`
         * shows it, goes into a log. */
        argv_log_ = folder_ + "/argv.log";
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + argv_log_ + "'\nexec '" +
                             tool + "' \"$@\"\n";
        std::string bin = folder_ + "/bin";
        ASSERT_EQ(g_mkdir(bin.c_str(), 0755), 0);
        ASSERT_TRUE(
            g_file_set_contents((bin + "/meshcore-cli").c_str(), script.c_str(), -1, nullptr));
        ASSERT_EQ(g_chmod((bin + "/meshcore-cli").c_str(), 0755), 0);
        testhost::set_path(bin);

        std::string config =
            std::string("{\"name\":\"base\",\"airtime_ms\":20,\"reply_delay_ms\":50,"
                        "\"channels\":[{\"idx\":0,\"name\":\"Public\"}],"
                        "\"contacts\":[{\"name\":\"alice\",\"pubkey\":\"") +
            kAlice + "\"},{\"name\":\"Club\",\"pubkey\":\"" + kClub +
            "\",\"type\":3,\"room\":{\"password\":\"" + kRoomPassword +
            "\",\"posts\":[{\"author\":\"alice\",\"text\":\"first post\",\"timestamp\":1000},"
            "{\"text\":\"be nice\",\"timestamp\":1001}]}},"
            "{\"name\":\"Far Room\",\"pubkey\":\"" +
            kFar +
            "\",\"type\":3,\"reachable\":false},"
            "{\"name\":\"Hilltop RPT\",\"pubkey\":\"" +
            kHilltop + "\",\"type\":2,\"out_path\":\"b2\",\"repeater\":{\"password\":\"" +
            kRepeaterPassword +
            "\"},\"telemetry\":[{\"channel\":1,\"type\":\"voltage\",\"value\":4.05}],"
            "\"neighbours\":[{\"name\":\"Valley RPT\",\"secs_ago\":30,\"snr\":7.25}]},"
            "{\"name\":\"Valley RPT\",\"pubkey\":\"" +
            kValley + "\",\"type\":2,\"out_path\":\"\"}]}";
        fake_ = std::make_unique<testhost::FakeRadio>(MESHCORE_SHARED_DIR, folder_, config,
                                                      GetParam().tcp);
        ASSERT_TRUE(fake_->ready()) << "the fake radio did not start";
        account_ = testhost::new_account(fake_->device(), "tester", GetParam().transport);
        accounts_.push_back(account_);
        ASSERT_TRUE(testhost::connect_and_wait(account_, 30000)) << "login did not complete";
        ASSERT_TRUE(settle());
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        gc_ = purple_account_get_connection(account_);
        testhost::stop_timers(record_);
        testhost::reset_captured();
    }

    void TearDown() override {
        HostTest::TearDown();
        fake_.reset();
        if (!folder_.empty())
            run_sync({"rm", "-rf", folder_});
    }

    bool session() const { return GetParam().transport == Transport::Session; }

    bool settle(int timeout_ms = 60000) {
        return testhost::run_until([&] { return idle(account_); }, timeout_ms);
    }

    /* What the radio holds reaches the plugin: pushed, or fetched by a poll. */
    void deliver() {
        meshcore_check_messages(record_);
        EXPECT_TRUE(settle());
        testhost::run_for(500);
        meshcore_check_messages(record_);
        EXPECT_TRUE(settle());
    }

    void join(const char *key) {
        GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(components, const_cast<char *>("channel"),
                            g_strdup(prefix(key).c_str()));
        g_hash_table_insert(components, const_cast<char *>("room"), g_strdup("1"));
        meshcore_join_chat(gc_, components);
        g_hash_table_destroy(components);
        EXPECT_TRUE(settle());
    }

    static int open_fields_request() {
        const auto &requests = testhost::captured().requests;
        for (size_t i = requests.size(); i-- > 0;)
            if (requests[i].kind == "fields" && requests[i].open)
                return int(i);
        return -1;
    }

    /* Answers the open log-in dialog; false when none is open. */
    bool answer_password(const std::string &password) {
        int asked = open_fields_request();
        if (asked < 0)
            return false;
        EXPECT_TRUE(testhost::field_is_masked(size_t(asked), "password"));
        bool answered = testhost::answer_fields(size_t(asked), {{"password", password}},
                                                {{"remember", false}});
        EXPECT_TRUE(settle());
        return answered;
    }

    PurpleConversation *room_chat(const char *key) {
        PurpleConversation *conv = purple_find_conversation_with_account(
            PURPLE_CONV_TYPE_CHAT, prefix(key).c_str(), account_);
        return conv && !purple_conv_chat_has_left(PURPLE_CONV_CHAT(conv)) ? conv : nullptr;
    }

    std::vector<JsonObject *> sent() { return realtool::sent_by(*fake_, parsers_); }

    static std::string member(JsonObject *o, const char *name) {
        return json_object_get_string_member_with_default(o, name, "");
    }

    std::string notices() const {
        std::string text;
        for (const testhost::Notice &n : testhost::captured().notices)
            text += n.primary + ": " + n.secondary + "\n";
        return text;
    }

    std::string argv_seen() const { return testhost::file_text(argv_log_); }

    std::string folder_;
    std::string argv_log_;
    std::unique_ptr<testhost::FakeRadio> fake_;
    PurpleAccount *account_ = nullptr;
    PurpleConnection *gc_ = nullptr;
    meshcore::Connection *record_ = nullptr;
    std::vector<std::shared_ptr<JsonParser>> parsers_;
};

/* Join, read, post, leave: the room's whole round in one account's life. */
TEST_P(RealToolRooms, JoinReadPostAndLeave) {
    if (IsSkipped() || HasFatalFailure())
        return;
    join(kClub);
    ASSERT_TRUE(answer_password(kRoomPassword)) << "no password was asked";
    PurpleConversation *chat = room_chat(kClub);
    ASSERT_NE(chat, nullptr) << notices();
    bool logged_in = false;
    for (JsonObject *o : sent())
        logged_in = logged_in || (member(o, "kind") == "login" && member(o, "to") == "Club" &&
                                  member(o, "password") == kRoomPassword);
    EXPECT_TRUE(logged_in) << "the radio was not given the password";
    /* Run by run the tool asked for it, and read it from its input. */
    if (!session()) {
        EXPECT_TRUE(has_text(argv_seen(), "login " + prefix(kClub) + " $")) << argv_seen();
    }
    bool shown = testhost::run_until(
        [&] {
            deliver();
            return testhost::writes_containing("first post", PURPLE_MESSAGE_RECV) > 0;
        },
        30000);
    ASSERT_TRUE(shown) << "the room's post did not come";
    for (const testhost::ConvWrite &w : testhost::captured().writes) {
        if (has_text(w.message, "first post")) {
            EXPECT_EQ(w.type, PURPLE_CONV_TYPE_CHAT);
            EXPECT_EQ(w.conversation, prefix(kClub));
            EXPECT_EQ(w.who, "alice");
        }
        if (has_text(w.message, "be nice")) { /* the room's own notice */
            EXPECT_TRUE(w.flags & PURPLE_MESSAGE_SYSTEM) << w.who;
        }
        EXPECT_NE(w.who, "Club") << w.message;
    }

    const std::string hostile = "it's | logout " + prefix(kClub) + " $$quit";
    ASSERT_EQ(meshcore_chat_send(gc_, purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat)),
                                 hostile.c_str(), PURPLE_MESSAGE_SEND),
              0);
    ASSERT_TRUE(settle());
    bool posted = false;
    for (JsonObject *o : sent()) {
        EXPECT_NE(member(o, "kind"), "logout") << "the text became a command";
        if (member(o, "kind") == "direct" && member(o, "to") == "Club") {
            EXPECT_EQ(member(o, "text"), hostile);
            posted = json_object_get_boolean_member_with_default(o, "room_post", FALSE);
        }
    }
    EXPECT_TRUE(posted) << "the room did not take the post";

    serv_chat_leave(gc_, purple_conv_chat_get_id(PURPLE_CONV_CHAT(chat)));
    ASSERT_TRUE(settle());
    bool logged_out = false;
    for (JsonObject *o : sent())
        logged_out = logged_out || (member(o, "kind") == "logout" && member(o, "to") == "Club");
    EXPECT_TRUE(logged_out);
    EXPECT_GT(testhost::writes_containing("Logged out of Club", PURPLE_MESSAGE_SYSTEM), 0);
    EXPECT_FALSE(has_text(argv_seen(), kRoomPassword)) << argv_seen();
    /* Nor its length: the tool's prompt draws one asterisk per character. */
    for (const testhost::DebugLine &line : testhost::captured().debug)
        EXPECT_FALSE(has_text(line.text, kRoomPassword) || has_text(line.text, "***")) << line.text;
}

/* The tool cannot tell a wrong password from a room out of reach (it
 * waits for the room's LOGIN_SUCCESS alone): both say so, and open no
 * chat. */
TEST_P(RealToolRooms, WrongPasswordAndUnreachableRoomSaySo) {
    if (IsSkipped() || HasFatalFailure())
        return;
    struct Case {
        const char *key;
        const char *password;
        const char *name;
    };
    const Case cases[] = {{kClub, "not-it", "Club"}, {kFar, kRoomPassword, "Far Room"}};
    for (const Case &c : cases) {
        testhost::reset_captured();
        join(c.key);
        ASSERT_TRUE(answer_password(c.password)) << c.name;
        EXPECT_EQ(room_chat(c.key), nullptr) << c.name;
        EXPECT_TRUE(has_text(notices(), std::string("Not logged in to ") + c.name)) << notices();
        EXPECT_TRUE(has_text(notices(), "password may be wrong")) << notices();
        EXPECT_TRUE(has_text(notices(), "out of reach")) << notices();
    }
}

/* Get Info of a repeater fills in its status, telemetry and neighbours
 * once it has answered them all. */
TEST_P(RealToolRooms, GetInfoOfARepeaterShowsTelemetryAndNeighbours) {
    if (IsSkipped() || HasFatalFailure())
        return;
    PurpleConversation *conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_,
                                                       prefix(kAlice).c_str());
    char *error = nullptr;
    ASSERT_EQ(purple_cmd_do_command(conv, "login Hilltop RPT", "login Hilltop RPT", &error),
              PURPLE_CMD_STATUS_OK);
    g_free(error);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(answer_password(kRepeaterPassword));
    size_t before = testhost::captured().user_infos.size();
    meshcore_get_info(gc_, prefix(kHilltop).c_str());
    ASSERT_TRUE(settle());
    const auto &infos = testhost::captured().user_infos;
    ASSERT_EQ(infos.size(), before + 2) << "the window was not filled in once";
    const testhost::UserInfo &full = infos.back();
    EXPECT_EQ(full.value("Battery"), "4.12 V");
    EXPECT_EQ(full.value("Channel 1 voltage"), "4.05");
    bool neighbour = false;
    for (const auto &pair : full.pairs)
        neighbour = neighbour || (has_text(pair.first, "(Valley RPT)") &&
                                  pair.second == "heard 30 seconds ago, SNR 7.25 dB");
    EXPECT_TRUE(neighbour) << "no neighbour line";
    EXPECT_FALSE(has_text(argv_seen(), kRepeaterPassword)) << argv_seen();
}

INSTANTIATE_TEST_SUITE_P(All, RealToolRooms,
                         testing::Values(Mode{"session_pty", Transport::Session, false},
                                         Mode{"per_run_pty", Transport::PerRun, false},
                                         Mode{"session_tcp", Transport::Session, true},
                                         Mode{"per_run_tcp", Transport::PerRun, true}),
                         realtool::mode_name);

} // namespace
