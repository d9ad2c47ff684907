/* Direct messages: a message from a contact shows in the IM conversation
 * named by the contact's key, and a reply typed there reaches the same
 * key; the contact list costs one tool run, not one per message. */
#include "messaging_fixture.h"

#include "connection/connection_probe.h"
#include "messaging/contacts.h"

#include <algorithm>

namespace {


/* Keys that differ in their first 6 bytes, the part a message names. */
std::string key_of(const std::string &prefix) {
    return prefix + std::string(64 - prefix.size(), '7');
}

const std::string kAlice = "a11ce0a11ce0";
const std::string kBobOne = "b0b111111111";
const std::string kBobTwo = "b0b222222222";
const std::string kNameless = "e0e0e0e0e0e0";
const std::string kStranger = "5a5a5a5a5a5a";
const std::string kOtherStranger = "5b5b5b5b5b5b";

class DirectMessages : public MessagingTest {
protected:
    void prepare_radio() override {
        radio().control({"contact", "Alice", key_of(kAlice)});
        /* Names are not unique on the mesh; case does not tell them apart. */
        radio().control({"contact", "Bob", key_of(kBobOne)});
        radio().control({"contact", "bob", key_of(kBobTwo)});
        radio().control({"contact", "", key_of(kNameless)});
        /* A send the radio refuses still has its ack wait run to the end. */
        radio().control({"ack-wait", "200"});
    }

    void SetUp() override {
        MessagingTest::SetUp();
        /* Login read the contact list; the first poll does not again. */
        poll();
        ASSERT_EQ(contact_reads(), 1);
        testhost::reset_captured();
    }

    void queue_direct(const std::string &prefix, const std::string &text,
                      const std::vector<std::string> &options = {}) {
        std::vector<std::string> args = {"queue-priv", prefix, text};
        args.insert(args.end(), options.begin(), options.end());
        radio().control(args);
    }

    int contact_reads() const {
        int n = 0;
        for (const std::vector<std::string> &words : commands())
            for (const std::string &word : words)
                n += word == "contacts";
        return n;
    }

    /* As if the last read of the contact list were more than a minute old. */
    void let_a_minute_pass() {
        meshcore::connection::age_contact_read(record_, 61 * G_USEC_PER_SEC);
    }

    static std::vector<std::string> texts(const std::vector<testhost::ConvWrite> &writes) {
        std::vector<std::string> all;
        for (const testhost::ConvWrite &w : writes)
            all.push_back(w.message);
        return all;
    }

    static int chat_writes() {
        int n = 0;
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            if (w.type == PURPLE_CONV_TYPE_CHAT)
                ++n;
        return n;
    }

    void reply(const std::string &who, const std::string &html) {
        PurpleConversation *conv =
            purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, who.c_str());
        purple_conv_im_send(PURPLE_CONV_IM(conv), html.c_str());
        wait_idle();
    }
};

/* ---- who it comes from ---- */

TEST_F(DirectMessages, SenderNamesTheImConversation) {
    ASSERT_NE(open_channel("Public", 0), nullptr);
    testhost::reset_captured();
    time_t before = time(nullptr);
    queue_direct(kAlice, "hi from alice");
    queue_direct(kBobOne, "first bob");
    queue_direct(kBobTwo, "second bob");
    queue_direct(kNameless, "no name");
    queue_direct(kStranger, "who am i");
    queue_direct(kOtherStranger, "and me");
    /* Without a key prefix, or with one that is not hex, nobody is named. */
    radio().control({"queue-raw", "{\"type\": \"PRIV\", \"text\": \"no key\"}"});
    radio().control({"queue-raw", "{\"type\": \"PRIV\", \"pubkey_prefix\": \"<b>x</b>\", "
                                  "\"text\": \"odd key\"}"});
    poll();
    time_t after = time(nullptr);
    EXPECT_EQ(texts(writes_to("Unknown")), (std::vector<std::string>{"no key", "odd key"}));

    struct Expected {
        std::string conversation;
        const char *text;
    };
    /* Known or not, and whatever it calls itself, a key is one conversation. */
    const Expected expected[] = {
        {kAlice, "hi from alice"},
        {kBobOne, "first bob"},
        {kBobTwo, "second bob"},
        {kNameless, "no name"},
        {kStranger, "who am i"},
        {kOtherStranger, "and me"},
    };
    for (const Expected &e : expected) {
        std::vector<testhost::ConvWrite> got = writes_to(e.conversation);
        ASSERT_EQ(got.size(), 1u) << e.conversation;
        EXPECT_EQ(got[0].type, PURPLE_CONV_TYPE_IM) << e.conversation;
        EXPECT_EQ(got[0].who, e.conversation);
        EXPECT_EQ(got[0].message, std::string(e.text) + " [known route, SNR: 5.0dB]");
        EXPECT_EQ(got[0].flags, PURPLE_MESSAGE_RECV);
        EXPECT_GE(got[0].when, before);
        EXPECT_LE(got[0].when, after);
    }
    EXPECT_EQ(chat_writes(), 0) << "a direct message showed in a channel";
    EXPECT_TRUE(writes_to("Public").empty());
}

struct DirectShown {
    const char *name;
    std::vector<std::string> options; /* for queue-priv */
    const char *text;
    const char *shown;
};

void PrintTo(const DirectShown &c, std::ostream *os) {
    *os << c.name;
}

class DirectDisplay : public DirectMessages, public testing::WithParamInterface<DirectShown> {};

TEST_P(DirectDisplay, ShowsRouteSignalAndTextSafely) {
    queue_direct(kAlice, GetParam().text, GetParam().options);
    poll();
    std::vector<testhost::ConvWrite> got = writes_to(kAlice);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DirectDisplay,
    testing::Values(
        DirectShown{"DirectRoute", {"--snr", "-3.25"}, "hi", "hi [known route, SNR: -3.2dB]"},
        DirectShown{"DirectRouteWithoutSnr", {"--no-snr"}, "hi", "hi [known route]"},
        DirectShown{"DirectRouteZeroSnr", {"--snr", "0"}, "hi", "hi [known route, SNR: 0.0dB]"},
        DirectShown{"OneHop", {"--path-len", "1"}, "hi", "hi [1 hop, SNR: 5.0dB]"},
        DirectShown{"NoRepeater", {"--path-len", "0"}, "hi", "hi [no repeater, SNR: 5.0dB]"},
        DirectShown{"FloodRoute", {"--path-len", "2"}, "hi", "hi [2 hops, SNR: 5.0dB]"},
        DirectShown{"NothingToShow", {"--path-len", "0", "--no-snr"}, "hi", "hi"},
        DirectShown{"MarkupIsText",
                    {"--path-len", "0", "--no-snr"},
                    "<b>x</b> & y\nz",
                    "&lt;b&gt;x&lt;/b&gt; &amp; y<BR>\xE2\x86\xB3 z"},
        /* A peer's CR LF is one line break, not a stray carriage return. */
        DirectShown{"CarriageReturnLineFeed", {"--path-len", "0", "--no-snr"}, "one\r\ntwo",
                    "one<BR>\xE2\x86\xB3 two"},
        DirectShown{"NonAscii", {"--path-len", "0", "--no-snr"}, "caf\xC3\xA9 \xF0\x9F\x98\x80",
                    "caf\xC3\xA9 \xF0\x9F\x98\x80"}),
    [](const testing::TestParamInfo<DirectShown> &info) { return std::string(info.param.name); });

/* A repeater's answer to a remote command is not somebody talking. */
TEST_F(DirectMessages, CommandOutputIsNotShownAsChat) {
    ASSERT_NE(open_channel("Public", 0), nullptr);
    testhost::reset_captured();
    queue_direct(kAlice, "uptime 3d", {"--txt-type", "1"});
    radio().control({"queue-chan", "0", "Rpt: clock 12:00", "--txt-type", "1"});
    queue_direct(kAlice, "signed line", {"--txt-type", "2"});
    poll();
    EXPECT_EQ(texts(writes_to(kAlice)),
              std::vector<std::string>{"signed line [known route, SNR: 5.0dB]"});
    EXPECT_TRUE(writes_to("Public").empty());
    EXPECT_EQ(testhost::captured().writes.size(), 1u) << "command output was shown";
}

/* A reply without "type" is read as before the tool said what it was. */
TEST_F(DirectMessages, ReplyWithoutTypeStaysAChannelMessage) {
    ASSERT_NE(open_channel("Public", 0), nullptr);
    testhost::reset_captured();
    radio().control({"queue-raw", "{\"SNR\": 10.0, \"pubkey_prefix\": \"" + kAlice +
                                      "\", \"path_len\": 255, \"txt_type\": 1, "
                                      "\"text\": \"hi there\"}"});
    poll();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].who, "Unknown");
    EXPECT_EQ(got[0].message, "hi there [known route, SNR: 10.0dB]");
    EXPECT_TRUE(writes_to(kAlice).empty());
}

/* A message without a key is shown, but nothing typed there can reach
 * anybody, even a contact who calls itself "Unknown". */
TEST_F(DirectMessages, NoReplyGoesFromMessagesWithoutAKey) {
    radio().control({"contact", "Unknown", key_of("0dd0dd0dd0dd")});
    let_a_minute_pass();
    radio().control({"queue-raw", "{\"type\": \"PRIV\", \"text\": \"no key\"}"});
    poll();
    ASSERT_EQ(texts(writes_to("Unknown")), std::vector<std::string>{"no key"});
    reply("Unknown", "answer");
    for (const std::vector<std::string> &run : commands())
        EXPECT_NE(run.empty() ? "" : run[0], "msg");
    std::vector<testhost::ConvWrite> got = writes_to("Unknown");
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1].flags, PURPLE_MESSAGE_ERROR);
    EXPECT_TRUE(sent().empty());
}

/* ---- replies ---- */

TEST_F(DirectMessages, ReplyReachesTheKeyOfTheConversation) {
    queue_direct(kBobOne, "from the first bob");
    queue_direct(kBobTwo, "from the second bob");
    poll();
    reply(kAlice, "to alice");
    reply(kBobOne, "to the first bob");
    reply(kBobTwo, "to the second bob");
    reply(kStranger, "to a stranger");

    std::vector<std::vector<std::string>> runs = commands();
    std::vector<std::vector<std::string>> expected = {
        {"msg", kAlice, "to alice"},         {"wait_ack"},
        {"msg", kBobOne, "to the first bob"}, {"wait_ack"},
        {"msg", kBobTwo, "to the second bob"}, {"wait_ack"},
        /* The radio decides about a key it may not know. */
        {"msg", kStranger, "to a stranger"},
    };
    /* Run by run the wait is chained to the send whatever the radio says;
     * the session waits only after a send the radio took. */
    if (!in_session())
        expected.push_back({"wait_ack"});
    ASSERT_GE(runs.size(), expected.size());
    EXPECT_EQ(std::vector<std::vector<std::string>>(runs.end() - expected.size(), runs.end()),
              expected);

    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 3u) << "the stranger is not a contact";
    EXPECT_EQ(out[0].dest_name, "Alice");
    EXPECT_EQ(out[1].text, "to the first bob");
    EXPECT_EQ(out[2].text, "to the second bob");
    std::vector<std::string> lines = radio().sent();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(key_of(kBobOne)), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(key_of(kBobTwo)), std::string::npos) << lines[2];

    /* The echo goes into the conversation typed into. */
    std::vector<testhost::ConvWrite> first_bob = writes_to(kBobOne);
    ASSERT_EQ(first_bob.size(), 3u);
    EXPECT_EQ(first_bob[1].message, "to the first bob");
    EXPECT_EQ(first_bob[1].flags, PURPLE_MESSAGE_SEND);
    EXPECT_EQ(first_bob[2].message, "\"to the first bob\": delivered (round trip 1.2 s, sent by flood)");
}

/* ---- reading the contact list ---- */

TEST_F(DirectMessages, ContactListIsReadOnceForManyMessages) {
    for (int i = 0; i < 4; ++i) {
        queue_direct(kAlice, "alice " + std::to_string(i));
        queue_direct(kStranger, "stranger " + std::to_string(i));
    }
    poll();
    poll();
    EXPECT_EQ(contact_reads(), 1) << "read again within the minute";
    EXPECT_EQ(writes_to(kAlice).size(), 4u);
    EXPECT_EQ(texts(writes_to(kStranger)),
              (std::vector<std::string>{"stranger 0 [known route, SNR: 5.0dB]",
                                        "stranger 1 [known route, SNR: 5.0dB]",
                                        "stranger 2 [known route, SNR: 5.0dB]",
                                        "stranger 3 [known route, SNR: 5.0dB]"}));
    EXPECT_EQ(radio().overlaps(), 0);
}

/* The first poll reads the list before it asks for a message. */
TEST_F(DirectMessages, ContactListIsReadBeforeTheFirstMessage) {
    std::vector<std::vector<std::string>> runs = commands();
    auto contacts = std::find_if(runs.begin(), runs.end(), [](const std::vector<std::string> &w) {
        return std::find(w.begin(), w.end(), "contacts") != w.end();
    });
    auto poll = std::find(runs.begin(), runs.end(), std::vector<std::string>{"sync_msgs"});
    ASSERT_NE(contacts, runs.end());
    ASSERT_NE(poll, runs.end());
    EXPECT_LT(contacts - runs.begin(), poll - runs.begin());
}

/* A contact added since the last read: its first message waits for one
 * more read, so that every message of it lands under its name, in order. */
TEST_F(DirectMessages, NewContactIsReadOnceAMinuteAtMost) {
    const std::string dave = "da7eda7eda7e";
    radio().control({"contact", "Dave", key_of(dave)});
    let_a_minute_pass();
    queue_direct(dave, "one");
    queue_direct(kStranger, "stranger");
    queue_direct(dave, "two");
    queue_direct(dave, "three");
    poll();
    EXPECT_EQ(contact_reads(), 2);
    EXPECT_EQ(texts(writes_to(dave)), (std::vector<std::string>{"one [known route, SNR: 5.0dB]",
                                                                 "two [known route, SNR: 5.0dB]",
                                                                 "three [known route, SNR: 5.0dB]"}));
    PurpleBuddy *buddy = purple_find_buddy(account_, dave.c_str());
    ASSERT_NE(buddy, nullptr) << "the window opened before the list named its sender";
    EXPECT_STREQ(purple_buddy_get_server_alias(buddy), "Dave");
    EXPECT_EQ(writes_to(kStranger).size(), 1u);

    /* A minute later the stranger is still unknown, and the read fails:
     * the message shows under the bare prefix all the same. */
    let_a_minute_pass();
    radio().control({"fault", "json-error", "--command", "contacts"});
    queue_direct(kStranger, "still me");
    poll();
    EXPECT_EQ(contact_reads(), 3);
    EXPECT_EQ(writes_to(kStranger).size(), 2u);
    EXPECT_TRUE(purple_account_is_connected(account_));
    /* What the book knew stays known. */
    queue_direct(dave, "four");
    poll();
    EXPECT_EQ(writes_to(dave).size(), 4u);
    reply("Dave", "to dave");
    std::vector<std::vector<std::string>> runs = commands();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[runs.size() - 2], (std::vector<std::string>{"msg", dave, "to dave"}));
    EXPECT_EQ(runs.back(), std::vector<std::string>{"wait_ack"});
}

/* The tool prints an empty list for a radio that does not answer, too. */
TEST_F(DirectMessages, EmptyListReplyKeepsTheNamesKnown) {
    for (const std::string &prefix : {kAlice, kBobOne, kBobTwo, kNameless})
        radio().control({"remove-contact", key_of(prefix)});
    let_a_minute_pass();
    queue_direct(kStranger, "asks for a read");
    poll();
    EXPECT_EQ(contact_reads(), 2);
    /* The buddies keep the names the radio gave them. */
    PurpleBuddy *alice = purple_find_buddy(account_, kAlice.c_str());
    ASSERT_NE(alice, nullptr);
    EXPECT_STREQ(purple_buddy_get_server_alias(alice), "Alice");
    /* The name still stands for alice's key. */
    reply("Alice", "still alice");
    std::vector<std::vector<std::string>> runs = commands();
    auto send = std::find_if(runs.rbegin(), runs.rend(), [](const std::vector<std::string> &w) {
        return !w.empty() && w[0] == "msg";
    });
    ASSERT_NE(send, runs.rend());
    EXPECT_EQ(*send, (std::vector<std::string>{"msg", kAlice, "still alice"}));
}

/* Closing while a message waits for the list shows it under its key
 * prefix (the radio handed it over; it is nowhere else) and leaves nothing
 * running. */
TEST_F(DirectMessages, CloseWhileAMessageWaitsForTheList) {
    let_a_minute_pass();
    queue_direct(kStranger, "waiting");
    int reads = contact_reads();
    EXPECT_TRUE(meshcore_check_messages(record_));
    /* The unknown sender has the list read again; its answer is slow. */
    radio().control({"latency", "500"});
    ASSERT_TRUE(testhost::run_until([&] { return contact_reads() > reads; }));
    EXPECT_TRUE(writes_to(kStranger).empty());
    testhost::disconnect(account_);
    EXPECT_TRUE(testhost::run_until([] { return testhost::child_processes() == 0; }));
    EXPECT_EQ(texts(writes_to(kStranger)),
              (std::vector<std::string>{"waiting [known route, SNR: 5.0dB]"}));
}

/* Names are the peers' own choice: what would break or reverse a row of the
 * buddy list or a conversation title is left out. */
TEST_F(DirectMessages, ContactNamesLoseControlCharacters) {
    const std::pair<std::string, std::string> names[] = {
        {"Mal\nlory", "Mallory"},
        {"\xE2\x80\xAEtnemyap", "tnemyap"},
        {"Is\xE2\x81\xA6o\xE2\x81\xA9", "Iso"},
        {"C1\xC2\x85\xC2\x9B\x7F\t", "C1"},
        {"caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
    };
    std::vector<std::string> prefixes;
    for (size_t i = 0; i < std::size(names); ++i) {
        prefixes.push_back("c0c0c0c0c0c" + std::to_string(i));
        radio().control({"contact", names[i].first, key_of(prefixes.back())});
    }
    let_a_minute_pass();
    for (const std::string &prefix : prefixes)
        queue_direct(prefix, "hello");
    poll();
    for (size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(writes_to(prefixes[i]).size(), 1u) << names[i].second;
        PurpleBuddy *buddy = purple_find_buddy(account_, prefixes[i].c_str());
        ASSERT_NE(buddy, nullptr) << names[i].second;
        EXPECT_STREQ(purple_buddy_get_server_alias(buddy), names[i].second.c_str());
    }
}

/* A peer naming its radio with brackets must not get the contact list
 * refused: 150 contacts of 31 brackets each are still read. */
TEST_F(DirectMessages, BracketsInNamesDoNotRefuseTheList) {
    std::string last_prefix;
    for (int i = 0; i < 150; ++i) {
        char prefix[16];
        g_snprintf(prefix, sizeof prefix, "d%011d", i);
        last_prefix = prefix;
        std::string name = std::string(i % 2 ? 31 : 30, '[') + (i % 2 ? "" : "{");
        radio().control({"contact", name + std::to_string(i), key_of(last_prefix)});
    }
    let_a_minute_pass();
    queue_direct(last_prefix, "from the last");
    poll();
    EXPECT_EQ(texts(writes_to(last_prefix)),
              (std::vector<std::string>{"from the last [known route, SNR: 5.0dB]"}));
    PurpleBuddy *buddy = purple_find_buddy(account_, last_prefix.c_str());
    ASSERT_NE(buddy, nullptr);
    EXPECT_STREQ(purple_buddy_get_server_alias(buddy), (std::string(31, '[') + "149").c_str());
}

} // namespace
