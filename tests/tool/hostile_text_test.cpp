/* Hostile texts, names and keys against the real meshcore-cli on the fake
 * radio, in the live session and run by run: whatever the user types, or a
 * peer makes them type, each send is exactly one frame on the slot or key
 * picked with exactly the bytes typed, and nothing else reaches the radio:
 * no send elsewhere, no channel set, no second command.  And the tool,
 * given a home of the plugin's own, keeps no record of any of it in the
 * user's ~/.config/meshcore. */
#include "fake_radio.h"
#include "host_test.h"
#include "messaging/messaging.h"
#include "real_tool_fixture.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <cmds.h>
#include <server.h>

#include <map>
#include <sys/stat.h>

namespace {

using testhost::run_sync;
using testhost::Transport;

// A key is 64 hex digits, 32 bytes. The tests address this contact by the first 12 of them,
// a1ce00112233, while the radio is set up with the whole key.
constexpr const char *kAlice = "a1ce001122334455667788990011223344556677889900112233445566778899";
constexpr const char *kBob = "b0b0001122334455667788990011223344556677889900112233445566778899";
// Serves both as the chat id handed to the plugin and as the slot expected at the radio. It lies
// apart from slots 0 and 1, so a text sent to one of those shows as a wrong entry.
constexpr gint32 kGeneral = 4;

std::string shared_dir() { return MESHCORE_SHARED_DIR; }

// `what` labels the failure messages; `text` is the typed text itself, before typed_html turns it
// into markup. A literal given as `text` ends at its first NUL byte.
struct Hostile {
    const char *what;
    std::string text;
};

// Makes the long texts: 75 times the two bytes '| is 150 bytes, which fits one direct message of
// 160, and 40 times the seven bytes of "it's | " is 280, which does not.
std::string repeat(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Every test here walks this table in order. The hashtag test also puts a # before each text and
// wants more than 20 names kept and more than 10 refused, so adding or removing rows can move
// those counts. Some literals are written in two pieces because a hex escape swallows all hex
// digits that follow: "\x9b" "D" joined would read as one escape, \x9bD.
const std::vector<Hostile> kTexts = {
    /* Seen to split the line with the old quoting. */
    {"pipe between quotes to a channel", "a'|public pwn|'b"},
    {"pipe between quotes to a DM", "hi'|msg bob secret for bob|'"},
    {"pipe to remove_channel", "it's | remove_channel 1 |'"},
    {"an apostrophe and a pipe", "I'm here | back at 5"},
    {"an apostrophe, a last pipe", "don't|"},
    {"a hashtag's form", "#x'|public pwn|'"},
    /* Quotes. */
    {"single quotes", "'single' quoted"},
    {"double quotes", "\"double\" \"quoted"},
    {"the old quoting's quote", "'\\''"},
    {"the new quoting's quote", "'\"'\"'"},
    {"a lone quote", "'"},
    {"a lone double quote", "\""},
    /* Shells and the tool's line forms. */
    {"semicolon, dollars, substitutions", "a; b $$public pwn $(id) `id`"},
    {"backslashes", "back\\slash \\' \\\" \\| \\"},
    {"leading dash, options", "-j -s /dev/null"},
    {"leading >", "> /tmp/x public pwn"},
    {"leading |", "| cat public pwn"},
    {"leading <", "<x| public pwn"},
    {"leading @", "@alias pwn"},
    {"leading .", ".public pwn"},
    {"leading ?", "?public"},
    {"a $$ line", "$$public pwn"},
    /* The tool's command words. */
    {"public pwn", "public pwn"},
    {"remove_channel 1", "remove_channel 1"},
    {"quit", "quit"},
    {"q", "q"},
    {"chat: the interactive mode's word", "chat"},
    {"im", "im"},
    {"interactive", "interactive"},
    /* What a line cannot carry: a run of its own in the session. */
    {"a newline", "line one\nline two"},
    {"a carriage return", "cr\rhere"},
    {"a tab", "tab\there"},
    {"Ctrl-U", "ctrl\x15u"},
    {"ESC and a sequence", "esc\x1b[Dx"},
    {"DEL", "del\x7f"},
    {"C1 next line", "nel\xc2\x85x"},
    {"C1 CSI", "csi\xc2\x9b" "D"},
    /* Beyond ASCII. */
    {"non-ASCII, emoji", "h\xc3\xa9llo w\xc3\xb6rld \xf0\x9f\x8e\x89 \xe2\x9c\x93"},
    {"a direction override, a wide blank at the end", "\xe2\x80\xae" "abc\xe3\x80\x80"},
    {"a line separator, no-break spaces", "\xc2\xa0" "a\xe2\x80\xa8" "b\xc2\xa0"},
    {"a NUL as an entity stays text", "nul&#0;byte"},
    /* Long: many quotes on one line, and two parts. */
    {"150 bytes of quotes and pipes", repeat("'|", 75)},
    {"two parts of quotes and pipes", repeat("it's | ", 40)},
};

/* Not UTF-8: refused with a notice, nothing sent. */
const std::string kNotUtf8 = "bad \xff byte";

/* As a client hands a typed text over: HTML, a newline as a tag. */
std::string typed_html(const std::string &text) {
    std::string html;
    for (char c : text) {
        // Escaping in one pass over the bytes keeps an inserted & from being escaped again.
        // "nul&#0;byte" becomes "nul&amp;#0;byte", so undoing the HTML gives back the typed
        // characters and not an entity. Bytes of multi-byte characters pass through unchanged.
        switch (c) {
        case '&': html += "&amp;"; break;
        case '<': html += "&lt;"; break;
        case '>': html += "&gt;"; break;
        case '\n': html += "<br>"; break;
        default: html += c;
        }
    }
    return html;
}

std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // The bytes must be read as unsigned: 0xc3 then gives the indexes 12 and 3, "c3", where a
    // signed char would give a negative index.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The key is the first 16 bytes, 32 hex digits, of the SHA-256 of the name with its # included.
// The checksum owns the string it returns, so it is copied before the checksum is freed.
std::string hashtag_secret(const std::string &name) {
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar *>(name.data()), gssize(name.size()));
    std::string hex = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return hex.substr(0, 32);
}

/* One thing the radio was told to do: "channel 4 <hex>", "direct <prefix>
 * <hex>", "set_channel <slot> <name> <secret>". */
using Entry = std::string;

// Each test runs once per transport against a fresh radio, a fresh user home and a logged-in
// account. The tests type texts, wait for the account to be idle, and then hold two records of the
// radio against what they typed: entries() for the content and order, new_frames() for the number
// of commands.
class HostileText : public HostTest, public testing::WithParamInterface<Transport> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        if (!realtool::present())
            GTEST_SKIP() << "the real tool is not there (" << realtool::folder() << ")";
        std::string tool = realtool::installed_tool();
        ASSERT_FALSE(tool.empty());
        folder_ = realtool::temporary_folder("hostile-text-XXXXXX");
        ASSERT_FALSE(folder_.empty());

        /* The user's own home, where the tool would keep its files. */
        user_home_ = folder_ + "/user";
        ASSERT_EQ(g_mkdir_with_parents((user_home_ + "/.config/meshcore").c_str(), 0700), 0);
        // The old value has to be read before HOME is replaced, since TearDown puts it back.
        old_home_ = g_getenv("HOME") ? g_getenv("HOME") : "";
        g_setenv("HOME", user_home_.c_str(), TRUE);
        // Cleared so that a value from the environment the tests were started in cannot be
        // mistaken for the one the plugin sets; the wrapper below records what each start was
        // given.
        g_unsetenv("PYTHONUSERBASE");
        /* The real tool's wrapper takes its home from MCCLI_HOME: this one
         * notes the home the plugin gave and hands it on. */
        std::string bin = folder_ + "/bin";
        ASSERT_EQ(g_mkdir(bin.c_str(), 0700), 0);
        // Each start appends one line, HOME and PYTHONUSERBASE with a | between them, which
        // expect_no_record_in_the_users_home reads back. The quoted "$@" hands every argument on
        // unsplit, and exec puts the tool in the shell's place, so the plugin's pipes and signals
        // reach the tool itself.
        std::string wrapper = "#!/bin/sh\nprintf '%s|%s\\n' \"$HOME\" \"$PYTHONUSERBASE\" >> '" +
                              folder_ + "/homes'\nMCCLI_HOME=\"$HOME\" exec '" + tool + "' \"$@\"\n";
        ASSERT_TRUE(g_file_set_contents((bin + "/meshcore-cli").c_str(), wrapper.c_str(), -1, nullptr));
        // g_file_set_contents creates a file without execute permission, so the wrapper could not
        // be started without this.
        ASSERT_EQ(g_chmod((bin + "/meshcore-cli").c_str(), 0700), 0);
        testhost::set_path(bin);

        // Three of the 40 slots are taken, which leaves 37. The hashtag test tries 44 names and
        // requires more than 10 to be refused, so at most 33 need a slot. Both contacts
        // acknowledge every message after 50 ms, which keeps the direct sends from waiting for an
        // answer that does not come.
        std::string config =
            std::string("{\"name\":\"base\",\"airtime_ms\":20,\"max_channels\":40,\"channels\":["
                        "{\"idx\":0,\"name\":\"Public\"},{\"idx\":1,\"name\":\"#test\"},"
                        "{\"idx\":4,\"name\":\"General\",\"secret\":"
                        "\"00112233445566778899aabbccddeeff\"}],\"contacts\":["
                        "{\"name\":\"alice\",\"pubkey\":\"") +
            kAlice + "\",\"ack\":\"always\",\"ack_delay_ms\":50},{\"name\":\"bob\",\"pubkey\":\"" +
            kBob + "\",\"ack\":\"always\",\"ack_delay_ms\":50}]}";
        fake_ = std::make_unique<testhost::FakeRadio>(shared_dir(), folder_, config);
        ASSERT_TRUE(fake_->ready()) << "the fake radio did not start";
        account_ = testhost::new_account(fake_->device(), "tester", GetParam());
        accounts_.push_back(account_);
        ASSERT_TRUE(testhost::connect_and_wait(account_, 30000)) << "login did not complete";
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 30000));
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        // Stopped before anything is counted, so that timed work does not mix with the commands
        // the test causes.
        testhost::stop_timers(record_);
        /* The first poll lets the session's pushes through; then a message
         * waits on the radio: a run that took it and dropped it loses it. */
        meshcore_check_messages(record_);
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 30000));
        ASSERT_TRUE(fake_->control({"queue_channel", "text=\"carol: still waiting\"", "channel_idx=1"}));
        // Taken last, after the login, the first poll and the queued message, so that new_frames
        // counts from the moment the test body starts.
        frames_before_ = frames();
    }

    // gtest calls this after a skipped or failed SetUp too, so each step allows for fields that
    // were not filled yet. The base class goes first, while the radio and the folder still exist,
    // and the folder goes last because the radio was given it to work in.
    void TearDown() override {
        HostTest::TearDown();
        fake_.reset();
        if (!old_home_.empty())
            g_setenv("HOME", old_home_.c_str(), TRUE);
        if (!folder_.empty())
            run_sync({"rm", "-rf", folder_});
    }

    PurpleConnection *gc() { return purple_account_get_connection(account_); }

    // The default of four minutes covers the whole table sent in one go; steps that wait for a
    // single action pass a shorter time.
    bool settle(int timeout_ms = 240000) {
        return testhost::run_until([&] { return idle(account_); }, timeout_ms);
    }

    // Reads the radio's list of sends, one JSON object a line, and keeps its order, so comparing
    // the result checks order and duplicates as well. Blank lines are passed over. A set_channel
    // entry holds the name and secret but no slot. A kind not handled here is added by its bare
    // name, which makes a comparison with the expected list fail instead of hiding it.
    std::vector<Entry> entries() {
        std::string out;
        EXPECT_TRUE(fake_->control({"sent"}, &out));
        std::vector<Entry> list;
        gchar **lines = g_strsplit(out.c_str(), "\n", -1);
        for (gchar **l = lines; *l; ++l) {
            JsonParser *p = json_parser_new();
            if (**l && json_parser_load_from_data(p, *l, -1, nullptr) &&
                JSON_NODE_HOLDS_OBJECT(json_parser_get_root(p))) {
                JsonObject *o = json_node_get_object(json_parser_get_root(p));
                std::string kind = json_object_get_string_member_with_default(o, "kind", "");
                if (kind == "channel")
                    list.push_back("channel " +
                                   std::to_string(json_object_get_int_member(o, "channel_idx")) +
                                   " " + json_object_get_string_member(o, "text_hex"));
                else if (kind == "direct")
                    list.push_back(std::string("direct ") + json_object_get_string_member(o, "prefix") +
                                   " " + json_object_get_string_member(o, "text_hex"));
                else if (kind == "set_channel")
                    list.push_back("set_channel " + std::string(json_object_get_string_member(o, "name")) +
                                   " " + json_object_get_string_member(o, "secret"));
                else
                    list.push_back(kind);
            }
            // The member strings belong to the parser; by now they have been copied into the list.
            g_object_unref(p);
        }
        g_strfreev(lines);
        return list;
    }

    /* Frames the radio took since it started, by command code ("0x03"). */
    std::map<std::string, gint64> frames() { return realtool::frames_taken(*fake_); }

    gint64 new_frames(const std::string &code) {
        // A copy that can be changed, because operator[] adds a missing code with the value 0. A
        // command the radio has not taken so far thus counts as 0 on either side: 2 before and 45
        // now gives 43, absent in both gives 0.
        std::map<std::string, gint64> now = frames();
        return now[code] - frames_before_[code];
    }

    /* The message waiting since the start was shown, once. */
    void expect_waiting_message_shown() {
        meshcore_check_messages(record_);
        EXPECT_TRUE(settle(30000));
        // The text may be shown only after the account is idle, so it gets five more seconds. The
        // exact count afterwards catches a message shown twice.
        EXPECT_TRUE(testhost::run_until(
            [] { return testhost::writes_containing("still waiting", PURPLE_MESSAGE_RECV) >= 1; },
            5000))
            << "the message waiting on the radio was lost";
        EXPECT_EQ(testhost::writes_containing("still waiting", PURPLE_MESSAGE_RECV), 1);
    }

    /* Every run and session of the tool had the plugin's private home, and
     * the user's ~/.config/meshcore got nothing. */
    void expect_no_record_in_the_users_home() {
        gchar *text = nullptr;
        ASSERT_TRUE(g_file_get_contents((folder_ + "/homes").c_str(), &text, nullptr, nullptr));
        std::string homes = text;
        g_free(text);
        std::string expected_home = testhost::user_dir() + "/meshcore/tool-home";
        // HOME is the plugin's private folder, but PYTHONUSERBASE must still name the user's own
        // .local: Python otherwise looks for user-installed packages below HOME and would miss
        // those the user has.
        std::string expected = expected_home + "|" + user_home_ + "/.local";
        gchar **lines = g_strsplit(homes.c_str(), "\n", -1);
        int runs = 0;
        for (gchar **l = lines; *l; ++l)
            if (**l) {
                ++runs;
                EXPECT_EQ(*l, expected);
            }
        g_strfreev(lines);
        // Without this an empty list of homes would pass, as the loop above would have compared
        // nothing.
        EXPECT_GT(runs, 0);
        struct stat st {};
        ASSERT_EQ(g_stat(expected_home.c_str(), &st), 0);
        // The mask drops the file-type bits of st_mode and leaves the permissions: the owner alone
        // may enter the tool's home.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The tool must not have started a .config in its private home either, so the texts are
        // not recorded there instead.
        EXPECT_FALSE(g_file_test((expected_home + "/.config").c_str(), G_FILE_TEST_EXISTS));
        GDir *dir = g_dir_open((user_home_ + "/.config/meshcore").c_str(), 0, nullptr);
        ASSERT_NE(dir, nullptr);
        // SetUp made this folder empty, so a first name of null means nothing was added. The
        // failure text is put together only when the check fails, so a null name is not printed;
        // the name belongs to `dir` and is used before the close.
        const char *name = g_dir_read_name(dir);
        EXPECT_EQ(name, nullptr) << "the tool wrote " << name << " into the user's home";
        g_dir_close(dir);
    }

    std::string folder_, user_home_, old_home_;
    std::unique_ptr<testhost::FakeRadio> fake_;
    PurpleAccount *account_ = nullptr;
    meshcore::Connection *record_ = nullptr;
    std::map<std::string, gint64> frames_before_;
};

// All texts are handed over without waiting in between, so this also checks that queued sends keep
// their order and do not run into each other.
TEST_P(HostileText, ChannelTextsGoOutOnTheirSlotExactlyAsTyped) {
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_NE(purple_find_chat(gc(), kGeneral), nullptr);
    std::vector<Entry> expected;
    size_t parts = 0;
    size_t limit = meshcore::messaging::channel_text_limit(record_);
    for (const Hostile &h : kTexts) {
        EXPECT_EQ(meshcore_chat_send(gc(), kGeneral, typed_html(h.text).c_str(), PURPLE_MESSAGE_SEND), 0)
            << h.what;
        // The expected parts are cut from the plain text, not from the HTML that was sent. They
        // match only if the plugin undoes the markup before it splits and sends.
        for (const std::string &part : meshcore::messaging::split_text(h.text.c_str(), limit)) {
            expected.push_back("channel 4 " + hex_of(part));
            ++parts;
        }
    }
    // Accepted with 0 like the others, but nothing is added to `expected`: the refusal shows as an
    // error in the chat and as no send at the radio.
    EXPECT_EQ(meshcore_chat_send(gc(), kGeneral, kNotUtf8.c_str(), PURPLE_MESSAGE_SEND), 0);
    ASSERT_TRUE(settle());
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        EXPECT_TRUE(g_utf8_validate(w.message.c_str(), -1, nullptr)) << "the UI got bytes that are not UTF-8";

    // The lists must be equal as a whole, so a lost, doubled, reordered or extra send fails here,
    // as does a single changed byte.
    EXPECT_EQ(entries(), expected);
    // Counted apart from the entries: a text that broke out into a second command would raise one
    // of these counts.
    EXPECT_EQ(new_frames("0x03"), gint64(parts)) << "channel sends";
    EXPECT_EQ(new_frames("0x02"), 0) << "direct sends";
    EXPECT_EQ(new_frames("0x20"), 0) << "channels set";
    EXPECT_EQ(testhost::writes_containing("not UTF-8", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(testhost::writes_containing("not sent", PURPLE_MESSAGE_ERROR), 1) << "only the text that is not UTF-8";
    // This wording is for sends whose outcome is unknown; there must be none, since every send was
    // answered.
    EXPECT_EQ(testhost::writes_containing("may have been sent", PURPLE_MESSAGE_ERROR), 0);
    expect_waiting_message_shown();
    expect_no_record_in_the_users_home();
}

TEST_P(HostileText, DirectTextsReachTheirContactExactlyAsTyped) {
    if (IsSkipped() || HasFatalFailure())
        return;
    // The buddy name is the key's first 12 digits, which is also the prefix the radio lists with a
    // direct send.
    const std::string alice = std::string(kAlice).substr(0, 12);
    purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, alice.c_str());
    std::vector<Entry> expected;
    size_t parts = 0;
    for (const Hostile &h : kTexts) {
        EXPECT_EQ(meshcore_send_im(gc(), alice.c_str(), typed_html(h.text).c_str(), PURPLE_MESSAGE_SEND), 0)
            << h.what;
        // 160 bytes is the limit for direct messages, where the channel test has to ask for its
        // limit. The 280-byte text therefore takes more than one part and adds that many entries.
        for (const std::string &part : meshcore::messaging::split_text(h.text.c_str(), 160)) {
            expected.push_back("direct " + alice + " " + hex_of(part));
            ++parts;
        }
    }
    meshcore_send_im(gc(), alice.c_str(), kNotUtf8.c_str(), PURPLE_MESSAGE_SEND);
    ASSERT_TRUE(settle());

    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(new_frames("0x02"), gint64(parts)) << "direct sends";
    EXPECT_EQ(new_frames("0x03"), 0) << "channel sends";
    EXPECT_EQ(new_frames("0x20"), 0) << "channels set";
    EXPECT_EQ(testhost::writes_containing("not UTF-8", PURPLE_MESSAGE_ERROR), 1);
    EXPECT_EQ(testhost::writes_containing("not sent", PURPLE_MESSAGE_ERROR), 1) << "only the text that is not UTF-8";
    EXPECT_EQ(testhost::writes_containing("may have been sent", PURPLE_MESSAGE_ERROR), 0);
    expect_waiting_message_shown();
    expect_no_record_in_the_users_home();
}

/* A #name the user joins is added as one channel of exactly that name (and
 * the key everyone adding it computes), or refused with a notice when the
 * radio could not keep it; /whois never reaches the radio at all. */
TEST_P(HostileText, HashtagAddsSetExactlyTheNameAndWhoisSendsNothing) {
    if (IsSkipped() || HasFatalFailure())
        return;
    std::vector<Entry> expected;
    std::vector<std::string> added;
    size_t refused = 0;
    std::vector<std::string> names;
    for (const Hostile &h : kTexts)
        names.push_back("#" + h.text);
    names.push_back("#" + kNotUtf8);
    for (const std::string &name : names) {
        // The rule the plugin is held to: at most 31 bytes with the # included, valid UTF-8, and
        // nothing that printable_name would change. "#quit" passes, while # with the 150 bytes of
        // quotes is 151 long and fails. The UTF-8 check stands before printable_name so that
        // broken bytes are not passed to it.
        bool keepable = name.size() <= 31 && g_utf8_validate(name.c_str(), -1, nullptr) &&
                        meshcore::messaging::printable_name(name.c_str()) == name;
        // The counts before the join double as indexes: the offer this name causes will be
        // requests[requests].
        size_t requests = testhost::captured().requests.size();
        size_t notices = testhost::captured().notices.size();
        // The key is a literal and gets no destroy function; the value is a copy made by g_strdup,
        // which the table frees.
        meshcore::GHashTablePtr components(
            g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
        g_hash_table_insert(components.get(), const_cast<char *>("channel"), g_strdup(name.c_str()));
        serv_join_chat(gc(), components.get());
        if (!keepable) {
            // Checked without turning the main loop, so a refusal has to come at once, with one
            // notice and no offer.
            ++refused;
            EXPECT_EQ(testhost::captured().requests.size(), requests) << "offered: " << name;
            ASSERT_EQ(testhost::captured().notices.size(), notices + 1) << name;
            EXPECT_NE(testhost::captured().notices.back().primary.find("cannot be added"),
                      std::string::npos);
            continue;
        }
        /* Once the lists are a minute old the offer waits for a fresh read. */
        ASSERT_TRUE(testhost::run_until(
            [&] { return testhost::captured().requests.size() > requests; }, 30000))
            << "no offer: " << name;
        ASSERT_EQ(testhost::captured().requests.size(), requests + 1) << name;
        ASSERT_TRUE(testhost::answer_request(requests, 0)) << name;
        EXPECT_TRUE(testhost::run_until(
            [&] {
                return purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, name.c_str(),
                                                             account_) != nullptr;
            },
            30000))
            << "not joined: " << name;
        // Waiting for each add to finish keeps the radio's list in the order of `added`, which the
        // comparison by index below relies on.
        ASSERT_TRUE(settle(30000));
        added.push_back(name);
    }
    // Guards the test itself: if `keepable` came out the same for nearly every name, one of the
    // two branches would hardly be tested.
    EXPECT_GT(added.size(), 20u);
    EXPECT_GT(refused, 10u);
    /* The slots the radio gave, read from what it was told. */
    std::vector<Entry> got = entries();
    // Has to stop the test on a mismatch, because the loop below indexes `got` by the positions of
    // `added`.
    ASSERT_EQ(got.size(), added.size());
    for (size_t i = 0; i < added.size(); ++i)
        EXPECT_EQ(got[i], "set_channel " + added[i] + " " + hashtag_secret(added[i])) << added[i];
    EXPECT_EQ(new_frames("0x20"), gint64(added.size())) << "channels set";
    EXPECT_EQ(new_frames("0x02") + new_frames("0x03"), 0) << "sends";
    // Refused names left notices too, worded "cannot be added"; only "was not added", the failure
    // of an accepted name, is looked for.
    for (const testhost::Notice &n : testhost::captured().notices)
        EXPECT_EQ(n.primary.find("was not added"), std::string::npos) << n.primary << " " << n.secondary;

    // A new baseline, since the adds above have already raised the counts.
    std::map<std::string, gint64> before = frames();
    PurpleConversation *conv = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_,
                                                       std::string(kAlice).substr(0, 12).c_str());
    for (const Hostile &h : kTexts) {
        std::string line = "whois " + h.text;
        gchar *error = nullptr;
        // The status is not checked, as some of these texts may be turned down as commands. What
        // matters is that none of them causes traffic.
        purple_cmd_do_command(conv, line.c_str(), line.c_str(), &error);
        g_free(error);
    }
    ASSERT_TRUE(settle(30000));
    // Compares the counts of all command codes at once, so a command of a kind not thought of here
    // fails too. It has to come before the check for the waiting message, which polls the radio.
    EXPECT_EQ(frames(), before) << "/whois reached the radio";
    expect_waiting_message_shown();
    expect_no_record_in_the_users_home();
}

/* The same texts on the stand-in, whose session reads a line as the real
 * tool does: the tests that run on it see a line cut in two as well. */
class HostileTextOnStandIn : public HostTest, public testing::WithParamInterface<Transport> {
protected:
    std::vector<std::string> radio_args() const override { return {"--name", "base"}; }
};

/* "chan 4 TEXT" or "msg KEY TEXT" for each send the stand-in's radio took. */
std::vector<std::string> standin_sends(const testhost::Radio &radio) {
    std::vector<std::string> sends;
    for (const std::string &line : radio.sent()) {
        JsonParser *p = json_parser_new();
        if (json_parser_load_from_data(p, line.c_str(), -1, nullptr) &&
            JSON_NODE_HOLDS_OBJECT(json_parser_get_root(p))) {
            JsonObject *o = json_node_get_object(json_parser_get_root(p));
            // A direct send carries "dest" and a channel send does not, so its presence decides
            // the form: "msg <key> <hex>" or "chan 4 <hex>".
            std::string where = json_object_has_member(o, "dest")
                                    ? std::string("msg ") + json_object_get_string_member(o, "dest")
                                    : "chan " + std::to_string(json_object_get_int_member(o, "channel"));
            sends.push_back(where + " " + hex_of(json_object_get_string_member(o, "text")));
        }
        g_object_unref(p);
    }
    return sends;
}

TEST_P(HostileTextOnStandIn, EachTextIsOneSendOfExactlyItsBytes) {
    // The channel and the contacts are set up before the account goes online, so that they are
    // there when it first reads the radio's lists.
    radio().control({"channel", "4", "General"});
    radio().control({"contact", "alice", kAlice});
    radio().control({"contact", "bob", kBob});
    PurpleAccount *a = online("tester", GetParam());
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    PurpleConnection *gc = purple_account_get_connection(a);
    const std::string alice = std::string(kAlice).substr(0, 12);
    purple_conversation_new(PURPLE_CONV_TYPE_IM, a, alice.c_str());
    std::vector<std::string> expected;
    size_t limit = meshcore::messaging::channel_text_limit(record);
    // All channel texts are queued before the first direct one, and the single `expected` list
    // assumes that the radio takes them in this order.
    for (const Hostile &h : kTexts) {
        meshcore_chat_send(gc, kGeneral, typed_html(h.text).c_str(), PURPLE_MESSAGE_SEND);
        for (const std::string &part : meshcore::messaging::split_text(h.text.c_str(), limit))
            expected.push_back("chan 4 " + hex_of(part));
    }
    for (const Hostile &h : kTexts) {
        meshcore_send_im(gc, alice.c_str(), typed_html(h.text).c_str(), PURPLE_MESSAGE_SEND);
        // The text was addressed to the 12-digit prefix, but the whole key is expected at the
        // radio.
        for (const std::string &part : meshcore::messaging::split_text(h.text.c_str(), 160))
            expected.push_back("msg " + std::string(kAlice) + " " + hex_of(part));
    }
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 120000));
    EXPECT_EQ(standin_sends(radio()), expected);
    // Zero here, where the tests above expect one: the text that is not UTF-8 is not typed in this
    // test.
    EXPECT_EQ(testhost::writes_containing("not sent", PURPLE_MESSAGE_ERROR), 0);
    EXPECT_EQ(testhost::writes_containing("may have been sent", PURPLE_MESSAGE_ERROR), 0);
}

// The last argument names the two variants; gtest allows only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(Transports, HostileTextOnStandIn,
                         testing::Values(Transport::Session, Transport::PerRun),
                         [](const testing::TestParamInfo<Transport> &info) {
                             return std::string(info.param == Transport::Session ? "Session"
                                                                                 : "PerRun");
                         });

INSTANTIATE_TEST_SUITE_P(Transports, HostileText,
                         testing::Values(Transport::Session, Transport::PerRun),
                         [](const testing::TestParamInfo<Transport> &info) {
                             return std::string(info.param == Transport::Session ? "Session"
                                                                                 : "PerRun");
                         });

} // namespace
