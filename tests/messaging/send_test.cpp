/* Sending: what the user typed reaches the radio exactly, on the right
 * channel or to the right contact, and the conversation tells the truth
 * about whether it went out. */
#include "messaging_fixture.h"

#include <cstring>

namespace {


const char *const kBobKey = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
/* What names bob's conversation once a message went to him. */
const char *const kBobPrefix = "b0b0b0b0b0b0";

class Sending : public MessagingTest {
protected:
    void prepare_radio() override {
        radio().control({"channel", "2", "#bot"});
        radio().control({"contact", "bob", kBobKey});
    }

    void SetUp() override {
        MessagingTest::SetUp();
        public_ = open_channel("Public", 0);
        ASSERT_NE(public_, nullptr);
        testhost::reset_captured();
    }

    /* What the user does in a conversation window, through libpurple. */
    void type_into(PurpleConversation *conv, const std::string &html) {
        if (purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_IM)
            purple_conv_im_send(PURPLE_CONV_IM(conv), html.c_str());
        else
            purple_conv_chat_send(PURPLE_CONV_CHAT(conv), html.c_str());
    }

    PurpleConversation *im_with(const char *who) {
        return purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, who);
    }

    static std::vector<testhost::ConvWrite> flagged(const std::vector<testhost::ConvWrite> &all,
                                                    PurpleMessageFlags flag) {
        std::vector<testhost::ConvWrite> found;
        for (const testhost::ConvWrite &w : all)
            if (w.flags & flag)
                found.push_back(w);
        return found;
    }

    PurpleConversation *public_ = nullptr;
};

/* ---- which command ---- */

TEST_F(Sending, ChatIdPicksPublicOrChan) {
    PurpleConversation *bot = open_channel("#bot", 2);
    ASSERT_NE(bot, nullptr);
    type_into(public_, "to zero");
    type_into(bot, "to two");
    /* A chat id no join registered (no conversation either) is refused:
     * nothing falls back to the public channel. */
    EXPECT_EQ(meshcore_chat_send(gc_, 77, "to nowhere", PurpleMessageFlags(0)), -1);
    wait_idle();
    std::vector<std::vector<std::string>> runs = commands();
    ASSERT_GE(runs.size(), 2u);
    std::vector<std::vector<std::string>> last(runs.end() - 2, runs.end());
    EXPECT_EQ(last[0], (std::vector<std::string>{"public", "to zero"}));
    EXPECT_EQ(last[1], (std::vector<std::string>{"chan", "2", "to two"}));
    for (const std::vector<std::string> &run : runs)
        EXPECT_NE(run.back(), "to nowhere") << "an unknown chat id reached the radio";
}

/* Login read the contact list, so the name typed reaches the contact's key
 * prefix, which the tool takes as it is. */
TEST_F(Sending, DirectMessageGoesOutWithMsgByName) {
    type_into(im_with("bob"), "hi bob");
    wait_idle();
    std::vector<std::vector<std::string>> runs = commands();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[runs.size() - 2], (std::vector<std::string>{"msg", kBobPrefix, "hi bob"}));
    EXPECT_EQ(runs.back(), std::vector<std::string>{"wait_ack"});
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].command, "msg");
    EXPECT_EQ(out[0].dest_name, "bob");
    EXPECT_EQ(out[0].text, "hi bob");
}

/* ---- what the radio gets ---- */

struct TypedCase {
    const char *html; /* as libpurple passes it */
    const char *text; /* what the user typed */
};

const TypedCase kTyped[] = {
    {"a &amp; b", "a & b"},
    {"&lt;b&gt;not bold&lt;/b&gt;", "<b>not bold</b>"},
    {"&amp;quot; stays", "&quot; stays"},
    {"&amp;lt; stays", "&lt; stays"},
    {"&quot;q&quot; &#39;s&#39; &apos;a&apos;", "\"q\" 's' 'a'"},
    {"line one<br>line two", "line one\nline two"},
    {"a<BR>b<br/>c<br />d", "a\nb\nc\nd"},
    {"&#x263A; &#128512;", "\xE2\x98\xBA \xF0\x9F\x98\x80"},
    {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    {"R&D &euro; &#39 5 &", "R&D &euro; &#39 5 &"},
    {"&#65;&#x42;&nbsp;c", "AB c"},
    /* Entities that name no character are the user's text, not a NUL or
     * bytes that are not UTF-8. */
    {"&#0; &#xD800; &#1114112; stay", "&#0; &#xD800; &#1114112; stay"},
    {"-starts like an option", "-starts like an option"},
    {"two  spaces and\ttab", "two  spaces and\ttab"},
};

TEST_F(Sending, TypedTextReachesTheRadioExactly) {
    for (const TypedCase &c : kTyped)
        type_into(public_, c.html);
    type_into(im_with("bob"), "a &amp; b<br>&lt;3");
    wait_idle();
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), std::size(kTyped) + 1);
    for (size_t i = 0; i < std::size(kTyped); ++i) {
        EXPECT_EQ(out[i].command, "public") << kTyped[i].html;
        EXPECT_EQ(out[i].text, kTyped[i].text) << kTyped[i].html;
    }
    EXPECT_EQ(out.back().command, "msg");
    EXPECT_EQ(out.back().text, "a & b\n<3");
}

/* What an IRC client sends through bitlbee: formatting codes in the text.
 * Peers get the words only; a colour's numbers go with it, digits the user
 * typed after it do not. */
const TypedCase kIrcFormatted[] = {
    {"\x02" "bold\x02 and \x1fline\x1f", "bold and line"},
    {"\x1ditalic\x1d \x16rev\x16 \x1estruck\x1e \x11mono\x11\x0f!", "italic rev struck mono!"},
    {"\x03" "4red\x03 \x03" "04,12on blue\x03 plain", "red on blue plain"},
    {"\x03" "123 apples", "3 apples"},
    {"\x03" "4,5,6 and \x03,x", ",6 and ,x"},
    {"\x04" "ff0000hex\x04" "00FF00,0000ffpair\x04", "hexpair"},
    {"tab\there\nline", "tab\there\nline"},
    {"caf\xC3\xA9 \x02\xF0\x9F\x98\x80\x02", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
};

TEST_F(Sending, IrcFormattingCodesDoNotReachTheRadio) {
    for (const TypedCase &c : kIrcFormatted)
        type_into(public_, c.html);
    type_into(im_with("bob"), "\x02hi\x02 \x03" "3bob");
    wait_idle();
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), std::size(kIrcFormatted) + 1);
    for (size_t i = 0; i < std::size(kIrcFormatted); ++i)
        EXPECT_EQ(out[i].text, kIrcFormatted[i].text) << i;
    EXPECT_EQ(out.back().command, "msg");
    EXPECT_EQ(out.back().text, "hi bob");
}

/* An action as Pidgin's and Finch's /me and bitlbee's CTCP ACTION hand it
 * over goes out in the form peers read, under the node's name; text that
 * only starts like one goes as typed. */
const TypedCase kActions[] = {
    {"/me waves", "* SimRadio waves"},
    {"/me &lt;3 &amp; \x02hugs\x02", "* SimRadio <3 & hugs"},
    {"/meant it", "/meant it"},
    {"/me", "/me"},
    {"say /me too", "say /me too"},
};

TEST_F(Sending, ActionsGoOutInThePeersForm) {
    for (const TypedCase &c : kActions)
        type_into(public_, c.html);
    type_into(im_with("bob"), "/me nods");
    wait_idle();
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), std::size(kActions) + 1);
    for (size_t i = 0; i < std::size(kActions); ++i)
        EXPECT_EQ(out[i].text, kActions[i].text) << kActions[i].html;
    EXPECT_EQ(out.back().command, "msg");
    EXPECT_EQ(out.back().text, "* SimRadio nods");
}

/* ---- what the conversation shows ---- */

TEST_F(Sending, EchoAppearsOnceTheRadioTookIt) {
    EXPECT_EQ(meshcore_chat_send(gc_, 0, "fish &amp; chips", PurpleMessageFlags(0)), 0);
    EXPECT_TRUE(writes_to("Public").empty()) << "echoed before the radio answered";
    wait_idle();
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].who, "SimRadio") << "the echo shows the name peers see";
    EXPECT_EQ(got[0].message, "fish &amp; chips") << "the echo shows libpurple's form";
    EXPECT_EQ(got[0].flags, PURPLE_MESSAGE_SEND);
}

TEST_F(Sending, DirectEchoIsWrittenOnceByThePlugin) {
    PurpleConversation *im = im_with("bob");
    EXPECT_EQ(meshcore_send_im(gc_, "bob", "one &amp; two", PurpleMessageFlags(0)), 0);
    EXPECT_TRUE(writes_to("bob").empty());
    EXPECT_TRUE(writes_to(kBobPrefix).empty());
    wait_idle();
    type_into(im, "three");
    wait_idle();
    std::vector<testhost::ConvWrite> got = writes_to(kBobPrefix);
    /* Each echo is followed by its delivery ack's notice, bob's radio acks. */
    ASSERT_EQ(got.size(), 4u) << "libpurple must not write a second echo";
    EXPECT_EQ(got[0].message, "one &amp; two");
    EXPECT_EQ(got[0].flags, PURPLE_MESSAGE_SEND);
    EXPECT_EQ(got[1].message, "\"one &amp; two\": delivered (round trip 1.2 s, sent by flood)");
    EXPECT_EQ(got[2].message, "three");
    EXPECT_EQ(got[2].flags, PURPLE_MESSAGE_SEND);
    EXPECT_EQ(got[3].message, "\"three\": delivered (round trip 1.2 s, sent by flood)");
}

/* ---- failures, in the forms the real tool gives them ---- */

struct FailureCase {
    const char *name;
    std::vector<std::string> fault; /* empty: the radio's own refusal */
    const char *why;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

class ChannelSendFailure : public Sending, public testing::WithParamInterface<FailureCase> {};

TEST_P(ChannelSendFailure, GivesAnErrorNoticeAndNoEcho) {
    PurpleConversation *conv = public_;
    std::string name = "Public";
    if (GetParam().fault.empty()) {
        /* A slot emptied on the radio since the list was read:
         * {"error": "channel not found"}. */
        conv = open_channel("#bot", 2);
        radio().control({"remove-channel", "2"});
        name = "#bot";
    } else {
        std::vector<std::string> fault = {"fault"};
        fault.insert(fault.end(), GetParam().fault.begin(), GetParam().fault.end());
        fault.insert(fault.end(), {"--command", "public"});
        radio().control(fault);
    }
    ASSERT_NE(conv, nullptr);
    testhost::reset_captured();
    type_into(conv, "lost &amp; found");
    wait_idle();
    std::vector<testhost::ConvWrite> got = writes_to(name);
    ASSERT_EQ(got.size(), 1u);
    /* A chat's own write, which every host shows (libpurple marks it
     * received, as from anyone but the user). */
    EXPECT_TRUE(got[0].flags & PURPLE_MESSAGE_ERROR) << got[0].flags;
    EXPECT_EQ(got[0].who, "Meshcore");
    EXPECT_NE(got[0].message.find("lost &amp; found"), std::string::npos) << got[0].message;
    EXPECT_NE(got[0].message.find(GetParam().why), std::string::npos) << got[0].message;
    EXPECT_TRUE(flagged(got, PURPLE_MESSAGE_SEND).empty());
    EXPECT_TRUE(sent().empty());
}

/* The tool's own fault forms during a send are in the fault matrix
 * (tests/reliability/fault_matrix_test.cpp); here the radio's refusal, which
 * only a send meets. */
INSTANTIATE_TEST_SUITE_P(
    ToolAnswers, ChannelSendFailure,
    testing::Values(FailureCase{"RadioRefusal", {}, "channel not found"}),
    [](const testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

TEST_F(Sending, FailedDirectMessagesGiveErrorNotices) {
    PurpleConversation *carol = im_with("carol"); /* not a contact */
    PurpleConversation *bob = im_with("bob");
    type_into(carol, "who are you");
    wait_idle();
    /* The radio refusing the send: "Error sending message". */
    radio().control({"fault", "error-line", "--command", "msg"});
    type_into(bob, "refused");
    wait_idle();
    radio().control({"fault", "json-error", "--command", "msg"});
    type_into(bob, "later");
    wait_idle();

    /* carol is refused before anything reaches the tool. */
    std::vector<testhost::ConvWrite> to_carol = writes_to("carol");
    ASSERT_EQ(to_carol.size(), 1u);
    EXPECT_EQ(to_carol[0].flags, PURPLE_MESSAGE_ERROR);
    EXPECT_NE(to_carol[0].message.find("who are you"), std::string::npos);
    std::vector<testhost::ConvWrite> to_bob = writes_to(kBobPrefix);
    ASSERT_EQ(to_bob.size(), 2u);
    EXPECT_EQ(to_bob[0].flags, PURPLE_MESSAGE_ERROR);
    EXPECT_EQ(to_bob[1].flags, PURPLE_MESSAGE_ERROR);
    for (const std::vector<std::string> &run : commands())
        EXPECT_FALSE(run.size() > 1 && run[0] == "msg" && run[1] == "carol");
    EXPECT_TRUE(sent().empty());
}

/* The user closed the conversation while its send waited in the queue. */
TEST_F(Sending, ClosedConversationWhileQueuedIsHarmless) {
    PurpleConversation *bot = open_channel("#bot", 2);
    ASSERT_NE(bot, nullptr);
    PurpleConversation *im = im_with("bob");
    type_into(bot, "sent after close");
    type_into(im, "also after close");
    radio().control({"fault", "json-error", "--command", "public"});
    type_into(public_, "fails after close");
    purple_conversation_destroy(bot);
    purple_conversation_destroy(im);
    purple_conversation_destroy(public_);
    public_ = nullptr;
    wait_idle();
    /* With no conversation to tell, nobody is told; the failed text is not
     * on air. */
    EXPECT_TRUE(testhost::captured().writes.empty());
    EXPECT_TRUE(purple_account_is_connected(account_));
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "sent after close");
    EXPECT_EQ(out[1].text, "also after close");
}

TEST_F(Sending, SendsKeepTheirOrderAheadOfPolls) {
    PurpleConversation *bot = open_channel("#bot", 2);
    ASSERT_NE(bot, nullptr);
    PurpleConversation *im = im_with("bob");
    /* Read as at login: a name the list lacks waits for a read, and sends
     * of other conversations may pass it meanwhile. */
    poll();
    radio().control({"latency", "50"});
    start_poll();
    type_into(public_, "first");
    type_into(bot, "second");
    type_into(im, "third");
    type_into(public_, "fourth");
    wait_idle();
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].text, "first");
    EXPECT_EQ(out[1].text, "second");
    EXPECT_EQ(out[2].text, "third");
    EXPECT_EQ(out[3].text, "fourth");
    /* The poll was queued first, yet waited for what the user typed. */
    std::vector<std::vector<std::string>> runs = commands();
    ASSERT_GE(runs.size(), 5u);
    EXPECT_EQ(runs.back(), (std::vector<std::string>{"sync_msgs"}));
    std::vector<testhost::ConvWrite> pub = writes_to("Public");
    ASSERT_EQ(pub.size(), 2u);
    EXPECT_EQ(pub[0].message, "first");
    EXPECT_EQ(pub[1].message, "fourth");
    EXPECT_EQ(radio().overlaps(), 0);
}

/* ---- a send started from a signal handler ---- */

/* A plugin that answers what the user sent: on seeing "ping" (the echo, or
 * the notice that it failed) it sends "pong" into the same chat, once. */
struct Answerer {
    PurpleConversation *conv = nullptr;
    bool closes_account = false; /* instead of answering, it signs off */
    int answers = 0;
};
Answerer answerer;

void answer_ping(const char *message) {
    if (answerer.answers > 0 || !message || !strstr(message, "ping"))
        return;
    ++answerer.answers;
    if (answerer.closes_account)
        purple_account_disconnect(purple_conversation_get_account(answerer.conv));
    else
        purple_conv_chat_send(PURPLE_CONV_CHAT(answerer.conv), "pong");
}

extern "C" {
static void on_wrote_chat(PurpleAccount *, const char *, char *message, PurpleConversation *,
                          PurpleMessageFlags flags, void *) noexcept {
    if (flags & (PURPLE_MESSAGE_SEND | PURPLE_MESSAGE_ERROR))
        answer_ping(message);
}
static void on_received_chat(PurpleAccount *, char *, char *message, PurpleConversation *,
                             PurpleMessageFlags flags, void *) noexcept {
    if (flags & PURPLE_MESSAGE_SEND)
        answer_ping(message);
}
static void on_sent_chat(PurpleAccount *, const char *message, int, void *) noexcept {
    answer_ping(message);
}
}

struct ReentrantCase {
    const char *name;
    const char *signal;
    PurpleCallback handler;
    bool ping_fails;
    bool another_waiting; /* a message typed after "ping" waits in the queue */
};

void PrintTo(const ReentrantCase &c, std::ostream *os) {
    *os << c.name;
}

class ReentrantSend : public Sending, public testing::WithParamInterface<ReentrantCase> {
protected:
    void TearDown() override {
        purple_signals_disconnect_by_handle(&answerer);
        answerer = Answerer();
        Sending::TearDown();
    }
};

TEST_P(ReentrantSend, GoesOutOnceAfterTheMessageItAnswers) {
    answerer.conv = public_;
    purple_signal_connect(purple_conversations_get_handle(), GetParam().signal, &answerer,
                          GetParam().handler, nullptr);
    if (GetParam().ping_fails)
        radio().control({"fault", "json-error", "--command", "public"});
    type_into(public_, "ping");
    if (GetParam().another_waiting)
        type_into(public_, "typed after");
    wait_idle();
    EXPECT_EQ(answerer.answers, 1);

    std::vector<std::string> on_air;
    for (const Sent &s : sent())
        on_air.push_back(s.text);
    std::vector<std::string> expected;
    if (!GetParam().ping_fails)
        expected.push_back("ping");
    /* An answer to the typing itself comes before what was typed next. */
    bool answered_at_once = g_str_equal(GetParam().signal, "sent-chat-msg");
    if (answered_at_once)
        expected.push_back("pong");
    if (GetParam().another_waiting)
        expected.push_back("typed after");
    if (!answered_at_once)
        expected.push_back("pong");
    EXPECT_EQ(on_air, expected);
    int pong_runs = 0;
    for (const std::vector<std::string> &run : commands())
        pong_runs += !run.empty() && run.back() == "pong";
    EXPECT_EQ(pong_runs, 1) << "the answer went out twice";
    std::vector<testhost::ConvWrite> pongs;
    for (const testhost::ConvWrite &w : flagged(writes_to("Public"), PURPLE_MESSAGE_SEND))
        if (w.message == "pong")
            pongs.push_back(w);
    EXPECT_EQ(pongs.size(), 1u);
    EXPECT_EQ(radio().overlaps(), 0);
}

/* A handler may as well close the account from inside the report: what
 * was typed behind is reported, and nothing runs on. */
TEST_F(ReentrantSend, HandlerClosingTheAccountFromTheEchoStopsCleanly) {
    answerer.conv = public_;
    answerer.closes_account = true;
    purple_signal_connect(purple_conversations_get_handle(), "wrote-chat-msg", &answerer,
                          PURPLE_CALLBACK(on_wrote_chat), nullptr);
    type_into(public_, "ping");
    type_into(public_, "typed after");
    ASSERT_TRUE(testhost::run_until([&] { return answerer.answers == 1; }));
    EXPECT_EQ(testhost::record_of(account_), nullptr);
    EXPECT_TRUE(testhost::run_until([] { return testhost::child_processes() == 0; }));
    std::vector<std::string> on_air;
    for (const Sent &s : sent())
        on_air.push_back(s.text);
    EXPECT_EQ(on_air, (std::vector<std::string>{"ping"}));
    std::vector<testhost::ConvWrite> errors = flagged(writes_to("Public"), PURPLE_MESSAGE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("typed after"), std::string::npos) << errors[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ReentrantSend,
    testing::Values(
        ReentrantCase{"WroteChatOnTheEcho", "wrote-chat-msg", PURPLE_CALLBACK(on_wrote_chat),
                      false, false},
        ReentrantCase{"WroteChatOnTheEchoBehindAnother", "wrote-chat-msg",
                      PURPLE_CALLBACK(on_wrote_chat), false, true},
        ReentrantCase{"ReceivedChatOnTheEcho", "received-chat-msg",
                      PURPLE_CALLBACK(on_received_chat), false, false},
        ReentrantCase{"SentChatWhileTyping", "sent-chat-msg", PURPLE_CALLBACK(on_sent_chat),
                      false, true},
        ReentrantCase{"WroteChatOnTheFailureNotice", "wrote-chat-msg",
                      PURPLE_CALLBACK(on_wrote_chat), true, false},
        ReentrantCase{"WroteChatOnTheFailureNoticeBehindAnother", "wrote-chat-msg",
                      PURPLE_CALLBACK(on_wrote_chat), true, true}),
    [](const testing::TestParamInfo<ReentrantCase> &info) {
        return std::string(info.param.name);
    });

} // namespace
