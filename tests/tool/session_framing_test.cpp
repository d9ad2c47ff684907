/* The framing of an interactive tool session: transcripts of what the real
 * tool printed against the fake radio (recorded by transcripts/record.sh from
 * the .script next to each), and forms built from the real prompt, each with
 * the replies and pushes it must yield, in order. */
#include "tool/framing.h"
#include "tool/runner_probe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using meshcore::tool::SessionEvent;
using meshcore::tool::SessionFramer;
using Kind = SessionEvent::Kind;

struct Expected {
    Kind kind;
    /* Reply: the exact text, or with contains=true a piece of it; Push: a
     * piece of the value. */
    std::string text;
    bool contains = false;
};

/* Feeds `output` byte by byte, writing the next of `commands` whenever the
 * session is ready for one, as the transport does; the non-noise events. */
std::vector<SessionEvent> frame(const std::string &output, std::vector<std::string> commands,
                                const std::string &plain_name = {}) {
    SessionFramer framer;
    meshcore::tool::FramerProbe::set_plain_prompt_name(framer, plain_name);
    std::vector<SessionEvent> events;
    std::size_t next = 0;
    for (char c : output) {
        std::size_t before = events.size();
        framer.feed(&c, 1, events);
        for (std::size_t i = before; i < events.size(); ++i) {
            bool free = events[i].kind == Kind::Ready || events[i].kind == Kind::Reply;
            if (free && next < commands.size())
                framer.command_sent(commands[next++]);
        }
    }
    std::vector<SessionEvent> kept;
    for (SessionEvent &event : events)
        if (event.kind != Kind::Noise)
            kept.push_back(std::move(event));
    return kept;
}

std::string transcript(const std::string &name) {
    std::ifstream in(std::string(MESHCORE_TRANSCRIPT_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::Ready: return "Ready";
    case Kind::Reply: return "Reply";
    case Kind::Push: return "Push";
    case Kind::Heard: return "Heard";
    case Kind::ContactNews: return "ContactNews";
    case Kind::Noise: return "Noise";
    }
    return "?";
}

void expect_events(const std::vector<SessionEvent> &got, const std::vector<Expected> &want) {
    ASSERT_EQ(got.size(), want.size()) << [&] {
        std::string all;
        for (const SessionEvent &e : got)
            all += std::string(kind_name(e.kind)) + ": " + e.text.substr(0, 80) + "\n";
        return all;
    }();
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(kind_name(got[i].kind), std::string(kind_name(want[i].kind))) << "event " << i;
        if (want[i].kind == Kind::Push || want[i].kind == Kind::Heard ||
            want[i].kind == Kind::ContactNews || want[i].contains)
            EXPECT_NE(got[i].text.find(want[i].text), std::string::npos)
                << "event " << i << ": " << got[i].text;
        else
            EXPECT_EQ(got[i].text, want[i].text) << "event " << i;
    }
}

struct RecordedCase {
    const char *file;
    std::vector<std::string> commands;
    std::vector<Expected> events;
};

class RecordedTranscript : public testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedTranscript, YieldsItsRepliesAndPushes) {
    const RecordedCase &c = GetParam();
    std::string output = transcript(c.file);
    ASSERT_FALSE(output.empty()) << "transcript " << c.file << " missing";
    expect_events(frame(output, c.commands), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    RealTool, RecordedTranscript,
    testing::Values(
        /* Start-up array, send, empty recv, push while idle, multi-line
         * replies, doubled echo of a long line. */
        RecordedCase{"basic.out",
                     {"public", "recv", "infos", "sync_msgs", "msg"},
                     {{Kind::Push, "[]"},
                      {Kind::Ready, ""},
                      {Kind::Reply, "{}\n"},
                      {Kind::Reply, ""},
                      {Kind::Push, "\"text\": \"alice: pushed\""},
                      {Kind::Reply, "\"name\": \"base\"\n}\n", true},
                      {Kind::Reply, "[]\n"},
                      {Kind::Reply, "{\n    \"type\": 1,\n    \"expected_ack\"", true}}},
        /* Messages waiting at start come in the start-up array; a pushed
         * direct message. */
        RecordedCase{"waiting.out",
                     {"sync_msgs"},
                     {{Kind::Push, "\"text\": \"psst\"}]"},
                      {Kind::Ready, ""},
                      {Kind::Push, "\"text\": \"later\""},
                      {Kind::Reply, "[]\n"}}},
        /* A refused send, an unknown destination, a command the tool does
         * not know (nothing on stdout), and a send after them. */
        RecordedCase{"refused.out",
                     {"public", "msg", "send_direct", "chan"},
                     {{Kind::Push, "[]"},
                      {Kind::Ready, ""},
                      {Kind::Reply, "Error sending message: Event(", true},
                      {Kind::Reply, "{\"error\": \"unknown destination\", \"dest\": \"nobody\"}\n"},
                      {Kind::Reply, ""},
                      {Kind::Reply, "{}\n"}}},
        /* Messages pushed while the session sleeps: pushes, not replies;
         * the command that printed nothing still ends. */
        RecordedCase{"during.out",
                     {"sleep", "sleep"},
                     {{Kind::Push, "[]"},
                      {Kind::Ready, ""},
                      {Kind::Reply, ""},
                      {Kind::Push, "alice: meanwhile"},
                      {Kind::Push, "bob: during recv"},
                      {Kind::Reply, ""}}},
        /* The same stdout with `recv` as the command: the message is a push
         * all the same (the tool prints every message it gets as one). */
        RecordedCase{"during.out",
                     {"sleep", "recv"},
                     {{Kind::Push, "[]"},
                      {Kind::Ready, ""},
                      {Kind::Reply, ""},
                      {Kind::Push, "alice: meanwhile"},
                      {Kind::Push, "bob: during recv"},
                      {Kind::Reply, ""}}},
        /* The packet log: repeats of our own sends heard while the next
         * command runs (between its echo and its reply) and while idle,
         * and a peer's message heard and then pushed.  Each log line is
         * Heard, never a reply; the replies stay their commands' own. */
        RecordedCase{"heard.out",
                     {"set", "public", "sleep", "infos"},
                     {{Kind::Push, "[]"},
                      {Kind::Ready, ""},
                      {Kind::Reply, "{\"cmd\": \"json_log_rx\", \"param\": \"on\"}\n"},
                      {Kind::Reply, "{}\n"},
                      {Kind::Heard, "\"message\": \"base: hello echo\""},
                      {Kind::Heard, "\"path\": \"a1b2\""},
                      {Kind::Reply, "{}\n"},
                      {Kind::Heard, "\"message\": \"base: second\""},
                      {Kind::Heard, "\"message\": \"base: second\""},
                      {Kind::Heard, "\"message\": \"alice: heard too\""},
                      {Kind::Push, "\"text\": \"alice: heard too\""},
                      {Kind::Reply, "\"name\": \"base\"\n}\n", true}}},
        /* Eight messages arrive while the tool's own fetching and a
         * `sync_msgs` both take them: the tool prints every one as a push,
         * and six of them again in the array.  Each is yielded once. */
        RecordedCase{"burst.out",
                     {"sync_msgs"},
                     {{Kind::Push, "[]"},
                      {Kind::Ready, ""},
                      {Kind::Push, "\"b0: burst 0\""},
                      {Kind::Push, "\"b1: burst 1\""},
                      {Kind::Push, "\"b2: burst 2\""},
                      {Kind::Push, "\"b3: burst 3\""},
                      {Kind::Push, "\"b4: burst 4\""},
                      {Kind::Push, "\"b5: burst 5\""},
                      {Kind::Push, "\"b6: burst 6\""},
                      {Kind::Push, "\"b7: burst 7\""},
                      {Kind::Reply, "[]\n"}}}));

/* The real prompt, as the tool draws it before and after a command. */
const std::string kPrompt = "base\xee\x82\xb0 \r\n\r\n\r\n";
std::string echo(const std::string &line) { return "       base\xee\x82\xb0 " + line + "\r\n"; }
const std::string kStart = "Interactive mode, most commands from terminal chat should work.\n"
                           "Fetching contacts . Done\n[]\n" + kPrompt;
const std::string kPush = "{\"type\": \"CHAN\", \"SNR\": 1.0, \"channel_idx\": 0, \"path_len\": 0, "
                          "\"txt_type\": 0, \"text\": \"eve: {[ not \\\"closed\"}\n";

struct BuiltCase {
    const char *name;
    std::string output;
    std::vector<std::string> commands;
    std::vector<Expected> events;
    std::string plain_name = {};
};

class BuiltTranscript : public testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltTranscript, YieldsItsRepliesAndPushes) {
    const BuiltCase &c = GetParam();
    expect_events(frame(c.output, c.commands, c.plain_name), c.events);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BuiltTranscript,
    testing::Values(
        /* A push printed after the echo and before the reply of a send is a
         * push, and the send's reply is still its own. */
        BuiltCase{"push_inside_send",
                  kStart + echo("$$public hi") + kPush + "{}\n" + kPrompt,
                  {"public"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""}, {Kind::Push, "eve: {[ not"},
                   {Kind::Reply, "{}\n"}}},
        /* `sync_msgs` after the tool pushed what it fetched: the array
         * repeats the pushes, so its reply is empty. */
        BuiltCase{"sync_repeats_pushes",
                  kStart + echo("$$sync_msgs") + kPush + "[" + kPush.substr(0, kPush.size() - 1) + "]\n" +
                      kPrompt,
                  {"sync_msgs"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""}, {Kind::Push, "eve:"}, {Kind::Reply, "[]\n"}}},
        /* The same for `recv`: its message and its repeat, yielded once. */
        BuiltCase{"recv_repeats_push",
                  kStart + echo("$$recv") + kPush + kPush + kPrompt,
                  {"recv"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""}, {Kind::Push, "eve: {[ not"},
                   {Kind::Reply, ""}}},
        /* Garbage that opens a value and never closes it ends at the prompt;
         * the command's reply is empty, not swallowed with what follows. */
        BuiltCase{"unbalanced_garbage",
                  kStart + echo("$$public x") + "{ garbage that never\ncloses\n" + kPrompt +
                      echo("$$public y") + "{}\n" + kPrompt,
                  {"public", "public"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""}, {Kind::Reply, ""}, {Kind::Reply, "{}\n"}}},
        /* Output split into several JSON values, as chained commands print. */
        BuiltCase{"chained_replies",
                  kStart + echo("$$infos get_channels") + "{\n    \"name\": \"base\"\n}\n[{\"channel_idx\": 0}]\n" +
                      kPrompt,
                  {"infos"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""},
                   {Kind::Reply, "{\n    \"name\": \"base\"\n}\n[{\"channel_idx\": 0}]\n"}}},
        /* "Error: ..." from the tool is the reply; outside a command it is noise. */
        BuiltCase{"error_line",
                  "Error: stray\n" + kStart + echo("$$infos") + "Error: [Errno 5] Input/output error\n" + kPrompt,
                  {"infos"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""}, {Kind::Reply, "Error: [Errno 5] Input/output error\n"}}},
        /* `-c off` prompts, recognised once the node name is known. */
        BuiltCase{"plain_prompt",
                  "Fetching contacts . Done\n[]\nbase> \r\n\r\nbase> $$public hi\r\n{}\nbase> \r\n",
                  {"public"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""}, {Kind::Reply, "{}\n"}},
                  "base"},
        /* A packet log line inside a send is heard, not its reply; one cut
         * short is noise and starts no value that would swallow the reply;
         * a peer's text that reads like one stays inside its message. */
        BuiltCase{"heard_inside_send",
                  kStart + echo("$$public hi") +
                      "{\"raw_hex\": \"15\", \"payload_type\": 5, \"message\": \"x: }{\\\"\"}\n" +
                      "{\"raw_hex\": \"15\", \"message\": \"cut\n" + "{}\n" + kPrompt +
                      echo("$$recv") +
                      "{\"type\": \"CHAN\", \"text\": \"eve: \\n{\\\"raw_hex\\\": \\\"00\\\"}\"}\n" +
                      kPrompt,
                  {"public", "recv"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""}, {Kind::Heard, "x: }{"},
                   {Kind::Reply, "{}\n"}, {Kind::Push, "eve: "}, {Kind::Reply, ""}}},
        /* A reply spread over lines is never cut by a line inside it that
         * opens as a log line would (none does: the tool prints a reply
         * whole, but its indented members could). */
        BuiltCase{"heard_shape_inside_reply",
                  kStart + echo("$$infos") + "{\n{\"raw_hex\": \"15\"}\n}\n" + kPrompt,
                  {"infos"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""},
                   {Kind::Reply, "{\n{\"raw_hex\": \"15\"}\n}\n"}}},
        /* The radio's news of a contact, as the tool prints it with
         * print_adverts / print_path_updates on: framed by its shape while
         * idle and inside a reply alike, never part of the reply; one cut
         * short is noise and swallows nothing; a peer's text that reads
         * like one stays inside its message. */
        BuiltCase{"contact_news",
                  kStart + "{\"event\": \"advert\", \"public_key\": \"a1ce\"}\n" +
                      echo("$$contacts") +
                      "{\"event\": \"path_update\", \"public_key\": \"b0b0\"}\n" +
                      "{\"event\": \"advert\", \"public_key\": \"cut\n" + "{}\n" + kPrompt +
                      echo("$$recv") +
                      "{\"type\": \"CHAN\", \"text\": \"eve: \\n{\\\"event\\\": \\\"advert\\\"}\"}\n" +
                      kPrompt,
                  {"contacts", "recv"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""}, {Kind::ContactNews, "\"a1ce\""},
                   {Kind::ContactNews, "\"path_update\", \"public_key\": \"b0b0\""},
                   {Kind::Reply, "{}\n"}, {Kind::Push, "eve: "}, {Kind::Reply, ""}}},
        /* Braces and brackets inside strings do not end a value early. */
        BuiltCase{"braces_in_strings",
                  kStart + echo("$$infos") + "{\n    \"name\": \"}]{[\\\"\"\n}\n" + kPrompt,
                  {"infos"},
                  {{Kind::Push, "[]"}, {Kind::Ready, ""}, {Kind::Reply, "{\n    \"name\": \"}]{[\\\"\"\n}\n"}}}),
    [](const testing::TestParamInfo<BuiltCase> &info) { return std::string(info.param.name); });

TEST(SessionFraming, OversizedValueIsDroppedAndTheReplyStillEnds) {
    SessionFramer framer;
    std::vector<SessionEvent> events;
    framer.feed(kStart.data(), kStart.size(), events);
    framer.command_sent("infos");
    std::string open = echo("$$infos") + "[\"" ;
    framer.feed(open.data(), open.size(), events);
    std::string filler(64 * 1024, 'x');
    filler += "\n";
    for (int i = 0; i < 40; ++i)
        framer.feed(filler.data(), filler.size(), events);
    framer.feed(kPrompt.data(), kPrompt.size(), events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, Kind::Reply);
    EXPECT_EQ(events.back().text, "");
    EXPECT_FALSE(meshcore::tool::FramerProbe::command_in_flight(framer));
}

/* A pushed line is told a message by its "type"; one nested deep enough to
 * overrun json-glib's recursive descent is refused, not followed. */
TEST(SessionFraming, DeeplyNestedLineIsNoMessage) {
    const std::string deep(300000, '[');
    const std::string closing(300000, ']');
    EXPECT_TRUE(meshcore::tool::session_value_is_message("{\"type\": \"CHAN\", \"a\": [[1]]}"));
    EXPECT_FALSE(meshcore::tool::session_value_is_message("{\"type\": \"CHAN\", \"a\": " + deep +
                                                    closing + "}"));
}

} // namespace
