/* Receiving: what the radio reports shows up in the right conversation,
 * under the right name, as text. */
#include "messaging_fixture.h"

#include <util.h>

namespace {

using testhost::log_has;

class Receiving : public MessagingTest {
protected:
    void prepare_radio() override { radio().control({"channel", "2", "#bot"}); }

    void SetUp() override {
        MessagingTest::SetUp();
        public_ = open_channel("Public", 0);
        ASSERT_NE(public_, nullptr);
        testhost::reset_captured();
    }

    /* A channel message with neither hop count nor SNR to show. */
    void queue_plain(int channel, const std::string &text) {
        radio().control({"queue-chan", std::to_string(channel), text, "--path-len", "0",
                         "--no-snr"});
    }

    PurpleConversation *public_ = nullptr;
};

/* ---- sender and body ---- */

struct SplitCase {
    const char *name;
    const char *text;
    const char *sender; /* "" : libpurple then names the conversation */
    const char *body;
};

void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.name;
}

class SenderSplit : public Receiving, public testing::WithParamInterface<SplitCase> {};

TEST_P(SenderSplit, SenderComesFromTheFrontOfTheText) {
    const SplitCase &c = GetParam();
    queue_plain(0, c.text);
    poll();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].who, *c.sender ? c.sender : "Public");
    EXPECT_EQ(got[0].message, c.body);
    EXPECT_EQ(got[0].flags, PURPLE_MESSAGE_RECV);
    if (*c.sender)
        EXPECT_EQ(members_named(public_, c.sender), 1);
    else
        EXPECT_EQ(members_named(public_, ""), 0) << "an empty name joined the member list";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SenderSplit,
    testing::Values(
        SplitCase{"NameAndBody", "Alice: hello", "Alice", "hello"},
        SplitCase{"OnlyTheFirstSeparatorCounts", "Alice: note: call me", "Alice", "note: call me"},
        SplitCase{"NoSeparator", "hello there", "Unknown", "hello there"},
        SplitCase{"ColonWithoutBlank", "Alice:hello", "Unknown", "Alice:hello"},
        /* No name: none may stand in for it (libpurple would show the
         * channel's own). */
        SplitCase{"EmptyName", ": hello", "Unknown", "hello"},
        SplitCase{"BlankName", "   : hello", "Unknown", "hello"},
        SplitCase{"EmptyBody", "Alice: ", "Alice", ""},
        SplitCase{"EmptyText", "", "Unknown", ""},
        /* A name is one row of the member list, read left to right. */
        SplitCase{"NewlineInTheName", "Ali\nce: one\ntwo", "Alice", "one<BR>\xE2\x86\xB3 two"},
        SplitCase{"DirectionOverrideInTheName", "\xE2\x80\xAE" "ecilA\xE2\x80\xAC: hi", "ecilA",
                  "hi"},
        SplitCase{"IsolatesInTheName", "\xE2\x81\xA7" "Bob\xE2\x81\xA9: hi", "Bob", "hi"},
        SplitCase{"C0AndC1ControlsInTheName", "\x1B[31mEve\xC2\x9B\x7F\t: hi", "[31mEve",
                  "hi"},
        SplitCase{"NothingButControlsInTheName", "\r\n: hi", "Unknown", "hi"}),
    [](const testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

/* ---- hop count and SNR ---- */

struct DecorationCase {
    const char *name;
    const char *members; /* JSON members besides "text" */
    const char *shown;
};

void PrintTo(const DecorationCase &c, std::ostream *os) {
    *os << c.name;
}

class Decoration : public Receiving, public testing::WithParamInterface<DecorationCase> {};

TEST_P(Decoration, HopsAndSnrAreAppendedWhenThereIsSomethingToShow) {
    std::string line = std::string("{\"type\": \"CHAN\", \"channel_idx\": 0") +
                       GetParam().members + ", \"text\": \"Bob: hello\"}";
    radio().control({"queue-raw", line});
    poll();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 1u) << line;
    EXPECT_EQ(got[0].message, GetParam().shown) << line;
}

const DecorationCase kDecorations[] = {
    /* The radio gave an SNR of 0.0 dB: that is a figure, and shown. */
    {"NoRepeaterZeroSnr", ", \"path_len\": 0, \"SNR\": 0.0", "hello [no repeater, SNR: 0.0dB]"},
    {"NeitherMember", "", "hello"},
    {"HopsWithoutSnr", ", \"path_len\": 3", "hello [3 hops]"},
    {"NoRepeaterWithoutSnr", ", \"path_len\": 0", "hello"},
    {"SnrWithoutHops", ", \"SNR\": -7.3", "hello [SNR: -7.3dB]"},
    {"SnrRoundsToOneDigit", ", \"path_len\": 2, \"SNR\": 11.96", "hello [2 hops, SNR: 12.0dB]"},
    /* The tool's -1 is "no path told": no hop count, the SNR still. */
    {"NegativeHopsZeroSnr", ", \"path_len\": -1, \"SNR\": 0.0", "hello [SNR: 0.0dB]"},
    {"NegativeHopsWithSnr", ", \"path_len\": -1, \"SNR\": 2.5", "hello [SNR: 2.5dB]"},
    {"NegativeZeroSnr", ", \"path_len\": 0, \"SNR\": -0.0", "hello [no repeater, SNR: -0.0dB]"},
    {"OneHopIsSingular", ", \"path_len\": 1, \"SNR\": 5", "hello [1 hop, SNR: 5.0dB]"},
    {"KnownRoute", ", \"path_len\": 255, \"SNR\": 4.25", "hello [known route, SNR: 4.2dB]"},
};

INSTANTIATE_TEST_SUITE_P(Replies, Decoration, testing::ValuesIn(kDecorations),
                         [](const testing::TestParamInfo<DecorationCase> &info) {
                             return std::string(info.param.name);
                         });

/* ---- member list ---- */

/* How often the ui was told `name` arrived in the conversation `conv`. */
int arrivals(const std::string &conv, const std::string &name) {
    int n = 0;
    for (const testhost::MemberAdd &add : testhost::captured().member_adds)
        if (add.conversation == conv && add.new_arrivals)
            n += int(std::count(add.names.begin(), add.names.end(), name));
    return n;
}

TEST_F(Receiving, SendersJoinTheMemberListOncePerChannel) {
    PurpleConversation *bot = open_channel("#bot", 2);
    ASSERT_NE(bot, nullptr);
    for (const char *text : {"Alice: one", "Alice: two", "Bob: three", ": four"})
        queue_plain(0, text);
    queue_plain(2, "Alice: elsewhere");
    poll();
    ASSERT_EQ(writes_to("Public").size(), 4u);
    ASSERT_EQ(writes_to("#bot").size(), 1u);
    EXPECT_EQ(members_named(public_, "Alice"), 1);
    EXPECT_EQ(members_named(public_, "Bob"), 1);
    EXPECT_EQ(members_named(public_, ""), 0);
    EXPECT_EQ(members_named(bot, "Alice"), 1);
    EXPECT_EQ(members_named(bot, "Bob"), 0);
    /* The ui is told of each arrival once, as a new arrival. */
    EXPECT_EQ(arrivals("Public", "Alice"), 1);
    EXPECT_EQ(arrivals("#bot", "Alice"), 1);
    EXPECT_EQ(arrivals("Public", "Bob"), 1);
}

/* A new speaker joins the member list as an arrival: no member list of one
 * printed by the host (Finch's "List of 1 user"), and no "entered the
 * room" notice right before the speaker's own first line. */
TEST_F(Receiving, SpeakersJoinQuietlyAsArrivals) {
    queue_plain(0, "Alice: first");
    queue_plain(0, "Bob: second");
    queue_plain(0, "Alice: third");
    poll();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 3u);
    for (const testhost::ConvWrite &w : got)
        EXPECT_EQ(w.flags, PURPLE_MESSAGE_RECV) << "a notice among the messages: " << w.message;
    std::vector<std::vector<std::string>> arrivals;
    for (const testhost::MemberAdd &add : testhost::captured().member_adds) {
        EXPECT_EQ(add.conversation, "Public");
        EXPECT_TRUE(add.new_arrivals) << "added as a member list";
        arrivals.push_back(add.names);
    }
    EXPECT_EQ(arrivals, (std::vector<std::vector<std::string>>{{"Alice"}, {"Bob"}}));
}

/* ---- which conversation ---- */

TEST_F(Receiving, ChannelNumberNamesTheConversation) {
    ASSERT_NE(open_channel("#bot", 2), nullptr);
    testhost::reset_captured();
    radio().control(
        {"queue-raw", "{\"type\": \"CHAN\", \"channel_idx\": 2, \"text\": \"Ann: on two\"}"});
    /* Its low 32 bits are 0, but it is no slot: not the public channel. */
    radio().control({"queue-raw", "{\"type\": \"CHAN\", \"channel_idx\": 4294967296, "
                                  "\"text\": \"Ben: wrapped\"}"});
    radio().control({"queue-raw", "{\"type\": \"CHAN\", \"text\": \"Cy: no number\"}"});
    poll();
    std::vector<testhost::ConvWrite> bot = writes_to("#bot");
    std::vector<testhost::ConvWrite> pub = writes_to("Public");
    ASSERT_EQ(bot.size(), 1u);
    EXPECT_EQ(bot[0].message, "on two");
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(pub[0].message, "no number");
    EXPECT_EQ(testhost::captured().writes.size(), 2u) << "the wrapped number was shown";
}

/* A channel the user left stays closed, as on IRC, until the user joins it
 * again: what came meanwhile is shown then, before what comes after. */
TEST_F(Receiving, LeftChannelStaysClosedUntilJoinedAgain) {
    PurpleConversation *bot = open_channel("#bot", 2);
    ASSERT_NE(bot, nullptr);
    purple_conversation_destroy(bot);
    testhost::reset_captured();

    queue_plain(2, "Carol: are you there?");
    poll();
    EXPECT_EQ(purple_find_chat(gc_, 2), nullptr);
    EXPECT_TRUE(testhost::captured().writes.empty()) << "a left channel's message was shown";

    PurpleConversation *rejoined = open_channel("#bot", 2);
    ASSERT_NE(rejoined, nullptr);
    queue_plain(2, "Carol: back?");
    poll();
    std::vector<testhost::ConvWrite> got;
    for (const testhost::ConvWrite &w : writes_to("#bot"))
        if (!(w.flags & PURPLE_MESSAGE_SYSTEM))
            got.push_back(w);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, "are you there?");
    EXPECT_TRUE(got[0].flags & PURPLE_MESSAGE_DELAYED);
    EXPECT_EQ(got[1].who, "Carol");
    EXPECT_EQ(got[1].message, "back?");
    EXPECT_EQ(members_named(rejoined, "SimRadio"), 1) << "own name not listed";
}

/* A message on a slot the channel list did not name yet opens "Channel_N";
 * the list read because of it names the slot, and the conversation follows:
 * typing into it then goes out on that slot. */
TEST_F(Receiving, UnlistedSlotOpensAPlaceholderThatTheListRenames) {
    radio().control({"channel", "7", "Seven"});
    queue_plain(7, "Dee: first on seven");
    poll();
    ASSERT_EQ(writes_to("Channel_7").size(), 1u);
    PurpleConversation *conv = purple_find_chat(gc_, 7);
    ASSERT_NE(conv, nullptr);
    EXPECT_STREQ(purple_conversation_get_name(conv), "Seven");

    purple_conv_chat_send(PURPLE_CONV_CHAT(conv), "reply");
    wait_idle();
    std::vector<std::vector<std::string>> runs = commands();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back(), (std::vector<std::string>{"chan", "7", "reply"}));
}

/* ---- what the text may hold ---- */

TEST_F(Receiving, MarkupAndAmpersandsAreShownAsText) {
    const std::string body = "<b>bold</b> & <a href=\"http://x\">link</a> &amp;\nnext line";
    queue_plain(0, "Mallory: " + body);
    poll();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message,
              "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;http://x&quot;&gt;link&lt;/a&gt; "
              "&amp;amp;<BR>\xE2\x86\xB3 next line");
    /* What a UI renders from it (Finch reads it so) is what the peer wrote,
     * its second line marked as the same sender's. */
    gchar *rendered = purple_markup_strip_html(got[0].message.c_str());
    EXPECT_EQ(std::string(rendered), "<b>bold</b> & <a href=\"http://x\">link</a> &amp;\n\xE2\x86\xB3 next line");
    g_free(rendered);
}

TEST_F(Receiving, EscapedNonAsciiArrivesAsTheCharacters) {
    /* The tool writes non-ASCII as \u escapes, emoji as surrogate pairs. */
    queue_plain(0, "Zo\xC3\xAB: caf\xC3\xA9 \xF0\x9F\x98\x80");
    poll();
    ASSERT_TRUE(log_has("\\ud83d\\ude00")) << "the reply did not carry a surrogate pair";
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].who, "Zo\xC3\xAB");
    EXPECT_EQ(got[0].message, "caf\xC3\xA9 \xF0\x9F\x98\x80");
}

TEST_F(Receiving, BrokenEscapesAndBytesNeverReachAConversation) {
    /* A lone surrogate escape, which json-glib turns into bytes that are
     * not UTF-8. */
    radio().control({"queue-raw", "{\"type\": \"CHAN\", \"text\": \"Eve: half \\ud83d pair\"}"});
    poll();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(g_utf8_validate(got[0].message.c_str(), -1, nullptr)) << got[0].message;
    EXPECT_EQ(got[0].who, "Eve");
    /* Then a reply that is not UTF-8 at all. */
    radio().control({"fault", "invalid-utf8", "--command", "sync_msgs"});
    poll();
    EXPECT_EQ(writes_to("Public").size(), 1u);
    EXPECT_TRUE(purple_account_is_connected(account_));
    for (const testhost::DebugLine &line : testhost::captured().debug)
        EXPECT_TRUE(g_utf8_validate(line.text.c_str(), -1, nullptr)) << line.text;
}

/* json-glib ends a string at a NUL escape; the rest of the text is shown,
 * with the replacement character where the NUL was. */
TEST_F(Receiving, NulEscapeDoesNotCutTheText) {
    const std::pair<const char *, const char *> cases[] = {
        {"{\"type\": \"CHAN\", \"text\": \"Eve: before\\u0000after\"}",
         "before\xEF\xBF\xBD" "after"},
        {"{\"type\": \"CHAN\", \"text\": \"Eve: a\\u0000\\u0000b\"}",
         "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        /* An escaped backslash before "u0000" is text, not an escape. */
        {"{\"type\": \"CHAN\", \"text\": \"Eve: \\\\u0000 stays\"}", "\\u0000 stays"},
        {"{'type': 'CHAN', 'text': 'Eve: single \\u0000 quoted'}", "single \\u0000 quoted"},
    };
    for (const auto &[reply, shown] : cases)
        radio().control({"queue-raw", reply});
    poll();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[i].who, "Eve") << cases[i].first;
        EXPECT_EQ(got[i].message, cases[i].second) << cases[i].first;
    }
}

/* ---- replies that carry no message ---- */

TEST_F(Receiving, RepliesWithoutAMessageDeliverNothing) {
    std::vector<const char *> replies = {
        "not json at all",
        "{\"text\": \"Al: cut",
        "\"Al: a bare string\"",
        "42",
        "null",
        "{\"channel_idx\": 0}",
        "{\"text\": null}",
        "{\"text\": 5}",
        "{\"text\": {\"nested\": \"Al: x\"}}",
    };
    /* Run by run, a poll's reply holding an array in place of a message.
     * In a live session an array is the form of a poll's own reply: the
     * tool prints no other (what it pushes are objects). */
    if (!in_session())
        replies.push_back("[{\"text\": \"Al: in an array\"}]");
    for (const char *reply : replies) {
        testhost::reset_captured();
        int recvs = poll_runs();
        guint conversations = g_list_length(purple_get_conversations());
        radio().control({"queue-raw", reply});
        poll();
        EXPECT_TRUE(testhost::captured().writes.empty()) << reply;
        /* No sender was made up from it, and no conversation opened for it. */
        EXPECT_TRUE(testhost::captured().member_adds.empty()) << reply;
        EXPECT_EQ(g_list_length(purple_get_conversations()), conversations) << reply;
        /* Nothing was found, so nothing more is asked for at once. */
        EXPECT_EQ(poll_runs(), recvs + 1) << reply;
    }
    /* What the radio has next still arrives. */
    queue_plain(0, "Al: afterwards");
    poll();
    EXPECT_EQ(writes_to("Public").size(), 1u);
    EXPECT_TRUE(purple_account_is_connected(account_));
}

/* Members of unexpected types read as json-glib's accessors read them. */
TEST_F(Receiving, OddlyTypedNumbersReadAsZeroOrTheirValue) {
    radio().control({"queue-raw", "{\"type\": \"CHAN\", \"channel_idx\": \"2\", "
                                  "\"path_len\": [1], \"SNR\": {\"x\": 1}, \"text\": \"Al: strings\"}"});
    radio().control({"queue-raw", "{\"type\": \"CHAN\", \"channel_idx\": 1e400, "
                                  "\"path_len\": 2.9, \"SNR\": true, \"text\": \"Al: doubles\"}"});
    poll();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, "strings");
    EXPECT_EQ(got[1].message, "doubles [2 hops, SNR: 1.0dB]");
}

/* ---- keeping up with the radio ---- */

/* Run by run one poll empties it.  A live session takes each message from
 * the radio as it comes, and shows what it took from the first poll on. */
TEST_F(Receiving, FullRadioIsEmptiedByOnePollInOrder) {
    for (int i = 1; i <= 16; ++i)
        queue_plain(0, "Busy: message " + std::to_string(i));
    if (!in_session()) {
        ASSERT_EQ(radio().inbox(), 16);
    }
    /* The poll timer is stopped: only the chained polls can fetch the rest. */
    start_poll();
    ASSERT_TRUE(testhost::run_until([&] { return writes_to("Public").size() == 16; }, 20000));
    wait_idle();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(got[i].message, "message " + std::to_string(i + 1));
    EXPECT_EQ(radio().inbox(), 0);
}

/* A busy channel keeps the radio full: each poll takes all that waits in
 * one run, and what arrives meanwhile is taken by the next, none lost. */
TEST_F(Receiving, EachPollTakesAllThatWaitsInOneRunAndLosesNothing) {
    int queued = 0;
    auto top_up = [&] {
        while (queued < 40 && radio().inbox() < 16)
            queue_plain(0, "Flood: " + std::to_string(++queued));
    };
    top_up();
    poll();
    /* A live session empties the radio as fast as it fills, without a poll. */
    if (!in_session()) {
        EXPECT_EQ(writes_to("Public").size(), 16u);
        EXPECT_EQ(poll_runs(), 1);
    }
    while (queued < 40 && poll_runs() < 10) {
        top_up();
        poll();
    }
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), size_t(queued));
    EXPECT_EQ(queued, 40);
    if (!in_session()) {
        EXPECT_EQ(poll_runs(), 3);
    }
    for (int i = 0; i < queued; ++i)
        EXPECT_EQ(got[i].message, std::to_string(i + 1));
}

TEST_F(Receiving, APollAlreadyWaitingIsNotQueuedTwice) {
    radio().control({"latency", "200"});
    EXPECT_TRUE(meshcore_check_messages(record_));
    EXPECT_TRUE(meshcore_check_messages(record_));
    EXPECT_TRUE(meshcore_check_messages(record_));
    wait_idle();
    EXPECT_EQ(poll_runs(), 1);
    EXPECT_EQ(radio().overlaps(), 0);
}

/* A record that is not online yet: tests/connection/login_test.cpp
 * (TickBeforeOnline). */
TEST_F(Receiving, NoRecordEndsTheTimer) {
    EXPECT_FALSE(meshcore_check_messages(nullptr));
    EXPECT_TRUE(idle(account_));
    EXPECT_EQ(poll_runs(), 0);
}

/* Run by run the message waits on the radio for the next poll; a live
 * session hands it over by itself all the same. */
TEST_F(Receiving, AFailedPollDeliversNothingAndPollingGoesOn) {
    radio().control({"fault", "error-line", "--command", "sync_msgs"});
    queue_plain(0, "Al: waiting");
    poll();
    if (!in_session()) {
        EXPECT_TRUE(testhost::captured().writes.empty());
    }
    poll();
    ASSERT_EQ(writes_to("Public").size(), 1u);
    EXPECT_TRUE(purple_account_is_connected(account_));
}

/* A reply of `count` channel messages on Public, "Crowd: N" for N from
 * `first` on, each with its own stamp, as `sync_msgs` prints them. */
std::string crowd_reply(int first, int count) {
    std::string reply = "[";
    for (int i = first; i < first + count; ++i) {
        if (i > first)
            reply += ",\n";
        reply += "{\"type\": \"CHAN\", \"channel_idx\": 0, \"path_len\": 0, "
                 "\"sender_timestamp\": " +
                 std::to_string(1700000000 + i) + ", \"text\": \"Crowd: " + std::to_string(i) +
                 "\"}";
    }
    return reply + "]";
}

std::vector<std::string> texts_of(const std::vector<testhost::ConvWrite> &writes) {
    std::vector<std::string> texts;
    for (const testhost::ConvWrite &w : writes)
        texts.push_back(w.message);
    return texts;
}

std::vector<std::string> crowd_texts(int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i)
        texts.push_back(std::to_string(i));
    return texts;
}

/* A large batch is shown a slice at a time from the main loop, so that the
 * client stays responsive: the call returns before all of it is shown, and
 * what comes meanwhile (a single push, a second batch) waits behind it.  In
 * the end each message is shown once, in the radio's order. */
TEST_F(Receiving, ALargeBatchIsShownInSlicesInOrderAndWhole) {
    constexpr int kBatch = 1500;
    EXPECT_EQ(meshcore::messaging::handle_received_all(record_, crowd_reply(0, kBatch).c_str()),
              guint(kBatch));
    size_t shown_at_once = writes_to("Public").size();
    EXPECT_LT(shown_at_once, size_t(kBatch)) << "the whole batch was shown in one go";
    EXPECT_EQ(meshcore::messaging::handle_received_all(record_, crowd_reply(kBatch, 1).c_str()),
              1u);
    EXPECT_EQ(meshcore::messaging::handle_received_all(record_,
                                                       crowd_reply(kBatch + 1, 20).c_str()),
              20u);
    /* The last ones again (the radio handed them over twice): not shown
     * twice, though their first copies may still wait for their slice. */
    meshcore::messaging::handle_received_all(record_, crowd_reply(kBatch + 1, 20).c_str());
    ASSERT_TRUE(testhost::run_until(
        [&] { return record_->messaging()->unshown.empty(); }, 60000));
    EXPECT_EQ(texts_of(writes_to("Public")), crowd_texts(kBatch + 21));
}

/* Signing off while a batch waits for its slices shows the rest first:
 * nothing the radio handed over is lost. */
TEST_F(Receiving, SigningOffShowsWhatWaitsForItsSlice) {
    constexpr int kBatch = 1500;
    meshcore::messaging::handle_received_all(record_, crowd_reply(0, kBatch).c_str());
    ASSERT_LT(writes_to("Public").size(), size_t(kBatch));
    testhost::disconnect(account_);
    EXPECT_EQ(texts_of(writes_to("Public")), crowd_texts(kBatch));
}

/* A channel busy at 10 messages a second overflows the radio's queue of 16
 * between two polls 2 s apart: run by run, a poll that found messages is
 * followed by another soon, so once they flow none is lost (a session takes
 * them as they come). */
TEST_F(Receiving, MessagesFlowingAtTenASecondAreAllShown) {
    record_->start_timers();
    constexpr int kFirst = 3;
    for (int i = 0; i < kFirst; ++i)
        queue_plain(0, "Flow: " + std::to_string(i));
    ASSERT_TRUE(
        testhost::run_until([&] { return writes_to("Public").size() == size_t(kFirst); }, 5000));
    constexpr int kMessages = 60;
    for (int i = kFirst; i < kMessages; ++i) {
        queue_plain(0, "Flow: " + std::to_string(i));
        testhost::run_until([] { return false; }, 100);
    }
    testhost::run_until([&] { return writes_to("Public").size() == size_t(kMessages); }, 10000);
    EXPECT_EQ(texts_of(writes_to("Public")), crowd_texts(kMessages));
    EXPECT_EQ(radio().inbox(), 0);
}

} // namespace
