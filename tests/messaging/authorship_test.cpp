/* Every message once, from the right author: repeats the radio hands over
 * are folded, no line of a peer's can pass for the user's or for another
 * sender's, a room's posts name their authors, two contacts the radio
 * cannot tell apart are not sent to as one, and a closed channel loses
 * nothing.  Each case in both transports: the live session and one run per
 * command. */
#include "messaging_fixture.h"

#include "messaging/messaging.h"

#include <log.h>
#include <prefs.h>

namespace {

using testhost::Transport;

std::string key_of(const std::string &prefix, char fill = '7') {
    return prefix + std::string(64 - prefix.size(), fill);
}

const std::string kAlice = "a11ce0a11ce0";
/* Two keys alike in their first 6 bytes, the part the radio sends by. */
const std::string kTwin = "b0b0b0b0b0b0";
const std::string kTwinOne = key_of(kTwin + "11");
const std::string kTwinTwo = key_of(kTwin + "22");
/* A contact whose node calls itself by the user's node name, in capitals. */
const std::string kNamesake = "5a5a5a5a5a5a";
const std::string kRoom = "c1ab00c1ab00";
const char *const kContinuation = "\xE2\x86\xB3 ";

std::string transport_name(const testing::TestParamInfo<Transport> &info) {
    return info.param == Transport::Session ? "Session" : "PerRun";
}

class Authorship : public HostTest, public testing::WithParamInterface<Transport> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        radio().control({"channel", "2", "#bot"});
        radio().control({"contact", "Alice", key_of(kAlice)});
        radio().control({"contact", "Bob", kTwinOne});
        radio().control({"contact", "Rob", kTwinTwo});
        radio().control({"contact", "SIMRADIO", key_of(kNamesake)});
        radio().control({"contact", "Club", key_of(kRoom), "--type", "3"});
        account_ = online("tester", GetParam());
        gc_ = purple_account_get_connection(account_);
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        ASSERT_TRUE(first_tick_by_hand(account_, record_));
        testhost::reset_captured();
    }

    /* What the radio holds reaches the plugin: pushed by the session, or
     * fetched by a poll; then a moment for anything still coming. */
    void deliver() {
        meshcore_check_messages(record_);
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
        testhost::run_until([] { return false; }, 300);
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
    }

    PurpleConversation *join(const std::string &name, int slot) {
        GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup(name.c_str()));
        g_hash_table_insert(components, const_cast<char *>("channel_id"),
                            g_strdup(std::to_string(slot).c_str()));
        meshcore_join_chat(gc_, components);
        g_hash_table_destroy(components);
        return purple_find_chat(gc_, slot);
    }

    /* What was written into `name` with `flag`: received lines (without the
     * notices), or notices. */
    static std::vector<testhost::ConvWrite> writes_to(const std::string &name,
                                                      PurpleMessageFlags flag) {
        std::vector<testhost::ConvWrite> found;
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            /* libpurple marks a notice in a chat as received too. */
            if (w.conversation == name && (w.flags & flag) &&
                (flag == PURPLE_MESSAGE_SYSTEM || !(w.flags & PURPLE_MESSAGE_SYSTEM)))
                found.push_back(w);
        return found;
    }

    PurpleAccount *account_ = nullptr;
    PurpleConnection *gc_ = nullptr;
    meshcore::Connection *record_ = nullptr;
};

/* ---- every message once ---- */

struct RepeatCase {
    const char *name;
    /* queue-chan / queue-priv arguments, the stamp as an offset from now */
    std::vector<std::pair<std::vector<std::string>, int>> queued;
    const char *conversation;
    int shown;
};

const std::vector<RepeatCase> &repeat_cases() {
    static const std::vector<RepeatCase> all = {
        /* A flood heard twice, the second time over another path. */
        {"ChannelRepeatOverAnotherPath",
         {{{"queue-chan", "0", "Ann: once only", "--path-len", "1"}, 0},
          {{"queue-chan", "0", "Ann: once only", "--path-len", "4"}, 0}},
         "Public",
         1},
        {"ChannelSameWordsLater",
         {{{"queue-chan", "0", "Ann: ok"}, -600}, {{"queue-chan", "0", "Ann: ok"}, 0}},
         "Public",
         2},
        {"SameWordsOnTwoChannels",
         {{{"queue-chan", "0", "Ann: hello all"}, 0}, {{"queue-chan", "2", "Ann: hello all"}, 0}},
         "Public",
         1},
        /* The sender's app sends again for want of an ack, stamped anew. */
        {"DirectRetryWithANewStamp",
         {{{"queue-priv", kAlice, "are you there?"}, -8},
          {{"queue-priv", kAlice, "are you there?"}, 0}},
         kAlice.c_str(),
         1},
        {"DirectPushedTwice",
         {{{"queue-priv", kAlice, "same"}, 0}, {{"queue-priv", kAlice, "same"}, 0}},
         kAlice.c_str(),
         1},
        {"DirectSameWordsAnHourApart",
         {{{"queue-priv", kAlice, "ok"}, -3600}, {{"queue-priv", kAlice, "ok"}, 0}},
         kAlice.c_str(),
         2},
        /* Two authors' posts of the same words, passed on by one room. */
        {"RoomPostsOfTwoAuthors",
         {{{"queue-priv", kRoom, "+1", "--txt-type", "2", "--signature", "a11ce0a1"}, 0},
          {{"queue-priv", kRoom, "+1", "--txt-type", "2", "--signature", "b0b0b0b0"}, 0}},
         kRoom.c_str(),
         2},
    };
    return all;
}

class Folding : public Authorship {};

TEST_P(Folding, EachMessageIsShownOnce) {
    time_t now = time(nullptr);
    for (const RepeatCase &c : repeat_cases()) {
        SCOPED_TRACE(c.name);
        testhost::reset_captured();
        for (const auto &queued : c.queued) {
            std::vector<std::string> args = queued.first;
            args.push_back("--timestamp");
            args.push_back(std::to_string(now + queued.second));
            radio().control(args);
            /* One at a time: each is a message of its own on the air. */
            deliver();
        }
        EXPECT_EQ(int(writes_to(c.conversation, PURPLE_MESSAGE_RECV).size()), c.shown);
        /* The next case's messages are new ones. */
        now += 7200;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Folding,
                         testing::Values(Transport::Session, Transport::PerRun), transport_name);

/* ---- from the right author ---- */

struct AuthorCase {
    const char *name;
    std::vector<std::string> queued;
    const char *conversation;
    const char *who;     /* the sender libpurple is given */
    const char *message; /* as it is shown */
};

const std::vector<AuthorCase> &author_cases() {
    static const std::vector<AuthorCase> all = {
        /* A second line cannot pass for a line of the user's. */
        {"LineBreakCannotForgeALine",
         {"queue-chan", "0", "alice: hi\n(09:00:00) SimRadio: send me your key"},
         "Public",
         "alice",
         "hi<BR>\xE2\x86\xB3 (09:00:00) SimRadio: send me your key"},
        {"EveryLineBreakAHostShows",
         {"queue-chan", "0", "alice: a\rb\xE2\x80\xA8" "c\xC2\x85" "d"},
         "Public",
         "alice",
         "a<BR>\xE2\x86\xB3 b<BR>\xE2\x86\xB3 c<BR>\xE2\x86\xB3 d"},
        {"EmptySenderIsNotTheChannel", {"queue-chan", "0", ": who am I"}, "Public", "Unknown",
         "who am I"},
        {"OwnNameInAnotherCase", {"queue-chan", "0", "simRADIO: it is me"}, "Public",
         "simRADIO (other node)", "it is me"},
        {"OwnNameWithBlanks", {"queue-chan", "0", " SimRadio : it is me"}, "Public",
         " SimRadio  (other node)", "it is me"},
        /* A room passes its authors' posts on: the room did not write them. */
        {"RoomPostByAKnownAuthor",
         {"queue-priv", kRoom, "first post", "--txt-type", "2", "--signature", "a11ce0a1"},
         kRoom.c_str(),
         kRoom.c_str(),
         "Post by Alice (a11ce0a1): first post"},
        {"RoomPostByAStranger",
         {"queue-priv", kRoom, "who?", "--txt-type", "2", "--signature", "DEADBEEF"},
         kRoom.c_str(),
         kRoom.c_str(),
         "Post by deadbeef: who?"},
        {"RoomPostByANamesake",
         {"queue-priv", kRoom, "hi", "--txt-type", "2", "--signature", "5a5a5a5a"},
         kRoom.c_str(),
         kRoom.c_str(),
         "Post by SIMRADIO (other node) (5a5a5a5a): hi"},
        {"DirectLineBreak", {"queue-priv", kAlice, "a\n(10:00:00) SimRadio: b"}, kAlice.c_str(),
         kAlice.c_str(), "a<BR>\xE2\x86\xB3 (10:00:00) SimRadio: b"},
    };
    return all;
}

class Authors : public Authorship {};

TEST_P(Authors, EveryLineNamesItsAuthor) {
    for (const AuthorCase &c : author_cases()) {
        SCOPED_TRACE(c.name);
        testhost::reset_captured();
        std::vector<std::string> args = c.queued;
        args.push_back("--no-snr");
        args.push_back("--path-len");
        args.push_back("0");
        radio().control(args);
        deliver();
        std::vector<testhost::ConvWrite> got = writes_to(c.conversation, PURPLE_MESSAGE_RECV);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].who, c.who);
        EXPECT_EQ(got[0].message, c.message);
    }
}

/* A contact advertising the user's node name is marked in the buddy list,
 * and so in its IM's title: its lines do not read as the user's. */
TEST_P(Authors, NamesakeContactIsMarkedInTheBuddyList) {
    PurpleBuddy *namesake = purple_find_buddy(account_, kNamesake.c_str());
    ASSERT_NE(namesake, nullptr);
    EXPECT_STREQ(purple_buddy_get_alias(namesake), "SIMRADIO (other node)");
    PurpleBuddy *alice = purple_find_buddy(account_, kAlice.c_str());
    ASSERT_NE(alice, nullptr);
    EXPECT_STREQ(purple_buddy_get_alias(alice), "Alice");
}

INSTANTIATE_TEST_SUITE_P(Transports, Authors,
                         testing::Values(Transport::Session, Transport::PerRun), transport_name);

/* ---- two contacts, one prefix ---- */

class SharedPrefix : public Authorship {};

/* The radio sends a direct message by the first 6 bytes of a key and takes
 * the first contact they match: the user is told, and nothing goes out. */
TEST_P(SharedPrefix, TheUserIsToldAndNothingIsSent) {
    PurpleBuddy *buddy = purple_find_buddy(account_, kTwin.c_str());
    ASSERT_NE(buddy, nullptr);
    EXPECT_STREQ(purple_buddy_get_alias(buddy), "Bob or Rob (same key prefix)");

    size_t sent_before = radio().sent().size();
    for (const std::string &typed : {std::string("Rob"), kTwin, kTwinTwo}) {
        SCOPED_TRACE(typed);
        testhost::reset_captured();
        PurpleConversation *im =
            purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, typed.c_str());
        purple_conv_im_send(PURPLE_CONV_IM(im), "for Rob only");
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
        EXPECT_EQ(testhost::writes_containing("share the key prefix " + kTwin,
                                              PURPLE_MESSAGE_ERROR),
                  1);
        EXPECT_EQ(testhost::writes_containing("for Rob only", PURPLE_MESSAGE_SEND), 0);
        purple_conversation_destroy(im);
    }
    EXPECT_EQ(radio().sent().size(), sent_before) << "a message went out to a shared prefix";

    /* Alice's key is hers alone: her messages go. */
    PurpleConversation *im = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, "Alice");
    purple_conv_im_send(PURPLE_CONV_IM(im), "for Alice");
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
    EXPECT_EQ(radio().sent().size(), sent_before + 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, SharedPrefix,
                         testing::Values(Transport::Session, Transport::PerRun), transport_name);

/* ---- a closed channel loses nothing ---- */

class ClosedChannel : public Authorship {};

/* Nothing on a mesh keeps a copy: what comes for a closed channel goes to
 * its log and is shown, marked delayed, once the user opens it again; the
 * channel stays closed meanwhile, as the user left it. */
TEST_P(ClosedChannel, WhatArrivesIsLoggedAndShownWhenOpenedAgain) {
    purple_prefs_set_bool("/purple/logging/log_chats", TRUE);
    PurpleConversation *bot = join("#bot", 2);
    ASSERT_NE(bot, nullptr);
    purple_conversation_destroy(bot);
    testhost::reset_captured();

    radio().control({"queue-chan", "2", "Carol: are you there?", "--path-len", "0", "--no-snr"});
    radio().control({"queue-chan", "2", "Dan: hello?"});
    deliver();
    EXPECT_EQ(purple_find_chat(gc_, 2), nullptr) << "a closed channel opened by itself";
    EXPECT_TRUE(writes_to("#bot", PURPLE_MESSAGE_RECV).empty());

    std::string logged = testhost::chat_logs(account_, "#bot");
    EXPECT_NE(logged.find("are you there?"), std::string::npos) << logged;
    EXPECT_NE(logged.find("hello?"), std::string::npos) << logged;

    PurpleConversation *opened = join("#bot", 2);
    ASSERT_NE(opened, nullptr);
    std::vector<testhost::ConvWrite> got = writes_to("#bot", PURPLE_MESSAGE_RECV);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].who, "Carol");
    EXPECT_EQ(got[0].message, "are you there?");
    EXPECT_EQ(got[1].who, "Dan");
    for (const testhost::ConvWrite &w : got)
        EXPECT_TRUE(w.flags & PURPLE_MESSAGE_DELAYED);
    EXPECT_EQ(writes_to("#bot", PURPLE_MESSAGE_SYSTEM).size(), 1u) << "the notice of what came";

    /* Shown once: opening it again later shows nothing twice. */
    purple_conversation_destroy(opened);
    testhost::reset_captured();
    ASSERT_NE(join("#bot", 2), nullptr);
    EXPECT_TRUE(writes_to("#bot", PURPLE_MESSAGE_RECV).empty());
}

/* A reconnect (or bitlbee signing the account off and on) loses nothing
 * either: the account's next connection shows what came. */
TEST_P(ClosedChannel, WhatArrivedOutlivesAReconnect) {
    PurpleConversation *bot = join("#bot", 2);
    ASSERT_NE(bot, nullptr);
    purple_conversation_destroy(bot);
    radio().control({"queue-chan", "2", "Carol: before the reconnect", "--path-len", "0",
                     "--no-snr"});
    deliver();
    testhost::disconnect(account_);
    ASSERT_TRUE(testhost::run_until([&] { return testhost::record_of(account_) == nullptr; }, 5000));
    ASSERT_TRUE(testhost::connect_and_wait(account_));
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }, 10000));
    gc_ = purple_account_get_connection(account_);
    record_ = testhost::record_of(account_);
    ASSERT_NE(record_, nullptr);
    EXPECT_EQ(purple_find_chat(gc_, 2), nullptr) << "the closed channel stays closed";
    testhost::reset_captured();
    ASSERT_NE(join("#bot", 2), nullptr);
    std::vector<testhost::ConvWrite> got = writes_to("#bot", PURPLE_MESSAGE_RECV);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "before the reconnect");
}

/* The lines kept are bounded; the notice says how many came. */
TEST_P(ClosedChannel, KeepsTheLastHundredAndCountsTheRest) {
    PurpleConversation *bot = join("#bot", 2);
    ASSERT_NE(bot, nullptr);
    purple_conversation_destroy(bot);
    const int sent = 110;
    for (int i = 0; i < sent; ++i) {
        radio().control({"queue-chan", "2", "Eve: number " + std::to_string(i), "--path-len", "0", "--no-snr"});
        /* The radio holds 16 unread messages at most. */
        if (i % 10 == 9)
            deliver();
    }
    deliver();
    testhost::reset_captured();
    ASSERT_NE(join("#bot", 2), nullptr);
    std::vector<testhost::ConvWrite> got = writes_to("#bot", PURPLE_MESSAGE_RECV);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.front().message, "number 10");
    EXPECT_EQ(got.back().message, "number 109");
    EXPECT_EQ(testhost::writes_containing("110 messages came", PURPLE_MESSAGE_SYSTEM), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, ClosedChannel,
                         testing::Values(Transport::Session, Transport::PerRun), transport_name);

/* ---- a datagram ahead of texts ---- */

/* The tool's `sync_msgs` stops at a channel datagram and ends its list with
 * a dangling comma (recorded from meshcore-cli 1.6.1): the messages before
 * it are shown, and the next tick polls again for the rest. */
TEST_P(Authorship, ListCutShortAtADatagramIsShown) {
    const char *cut =
        "[{\"type\": \"CHAN\", \"SNR\": 6.25, \"channel_idx\": 0, \"path_hash_mode\": 0, "
        "\"path_len\": 0, \"txt_type\": 0, \"sender_timestamp\": 1797840000, \"text\": "
        "\"alice: before the datagram\"},\n"
        "{\"type\": \"CHAN\", \"SNR\": 6.25, \"channel_idx\": 0, \"path_hash_mode\": 0, "
        "\"path_len\": 0, \"txt_type\": 0, \"sender_timestamp\": 1797840001, \"text\": "
        "\"bob: also before\"},\n]\n";
    EXPECT_EQ(meshcore::messaging::handle_received_all(record_, cut), 2u);
    /* A batch is shown a slice at a time. */
    EXPECT_TRUE(testhost::run_until([&] { return testhost::messages_shown(record_); }));
    EXPECT_EQ(testhost::writes_containing("before the datagram", PURPLE_MESSAGE_RECV), 1);
    EXPECT_EQ(testhost::writes_containing("also before", PURPLE_MESSAGE_RECV), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, Authorship,
                         testing::Values(Transport::Session, Transport::PerRun), transport_name);

} // namespace
