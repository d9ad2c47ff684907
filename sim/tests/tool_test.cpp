// The stand-in as the plugin sees it: a child process, its output and its
// exit status, against a radio set up through the control program.
#include "radio_state.h"
#include "state_codec.h"
#include "support.h"

#include <gtest/gtest.h>

namespace {

using simtest::run_control;
using simtest::run_tool;

// 64 hex digits; the first 12, "aabbccddeeff", are the prefix by which the tests below address or
// recognise this contact.
const std::string kBobKey = "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";

// The assertion leaves only this helper: a failed setup step marks the test as failed, but the
// test itself goes on.
void control(const simtest::TempRadio& radio, const std::vector<std::string>& args) {
    simtest::RunResult r = run_control(radio.port(), args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Gives only lines that end in a newline; "a\nb" yields just "a". A line count below therefore
// also shows that the output was properly ended.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

TEST(Tool, MissingPortIsAnErrorLineAndExitZero) {
    simtest::TempRadio radio;
    // The folder exists and the file in it does not, so the failure is about the port alone.
    std::string port = radio.folder() + "/no such port";
    simtest::RunResult run = run_tool(port, {"infos"});
    // The exit status does not tell this failure from success; a caller has to look at the printed
    // line.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Error: [Errno 2] could not open port " + port + ": [Errno 2] No such file or directory: '" +
                           port + "'\n");
    // Without -s the tool falls back to its default port. Only the start of the line is compared,
    // as the reason after it depends on the machine.
    simtest::RunResult default_port = simtest::run({simtest::tool_path(), "-j", "recv"});
    EXPECT_EQ(default_port.out.find("Error: [Errno 2] could not open port /dev/ttyUSB0:"), 0u) << default_port.out;
}

TEST(Tool, UnknownCommandRunsWhatCameBeforeItThenStops) {
    simtest::TempRadio radio;
    control(radio, {"contact", "Bob", kBobKey});
    simtest::RunResult run = run_tool(radio.port(), {"public", "first", "send_direct", "Bob", "hi", "public", "x"});
    EXPECT_EQ(run.exit_code, 0);
    // One "{}" for the first send: the unknown word prints nothing on standard output, and the
    // valid send after it never runs.
    EXPECT_EQ(run.out, "{}\n");
    EXPECT_NE(run.err.find("send_direct"), std::string::npos);
    EXPECT_EQ(lines(run_control(radio.port(), {"sent"}).out),
              (std::vector<std::string>{"{\"command\":\"public\",\"channel\":0,\"text\":\"first\"}"}));
    // The argument log holds the whole command line as given, without the program path, even
    // though the run stopped halfway.
    EXPECT_EQ(lines(run_control(radio.port(), {"argv"}).out).back(),
              "[\"-j\",\"-s\",\"" + radio.port() + "\",\"public\",\"first\",\"send_direct\",\"Bob\",\"hi\","
              "\"public\",\"x\"]");
}

// One recv check: the control arguments that queue a message, and the output the tool must then
// give for it.
struct RecvCase {
    const char* name;
    std::vector<std::string> queue;  // meshcore-sim arguments
    std::string printed;             // without a final newline: how the line starts
};

// GoogleTest finds this by the type's namespace and shows the case name in failures instead of the
// struct's raw bytes.
void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

class Recv : public testing::TestWithParam<RecvCase> {};

// The first recv must print the message and the second must print nothing, which proves the
// removal was saved between two processes.
TEST_P(Recv, PrintsTheOldestMessageOnOneLineAndRemovesIt) {
    simtest::TempRadio radio;
    control(radio, GetParam().queue);
    simtest::RunResult run = run_tool(radio.port(), {"recv"});
    EXPECT_EQ(run.exit_code, 0);
    const std::string& printed = GetParam().printed;
    // A final newline in the expected text asks for an exact match; without one, just the
    // beginning is compared and the output must still be a single line. The expected text must not
    // be empty, since its last character is read.
    if (printed.back() == '\n') {
        EXPECT_EQ(run.out, printed);
    } else {
        EXPECT_EQ(run.out.substr(0, printed.size()), printed);
        EXPECT_EQ(lines(run.out).size(), 1u);
    }
    EXPECT_EQ(run_tool(radio.port(), {"recv"}).out, "") << "the message was not removed";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, Recv,
    testing::Values(
        RecvCase{"channel",
                 {"queue-chan", "0", "Bob: hello public", "--snr", "-5.5", "--path-len", "2", "--timestamp",
                  "1766250000"},
                 "{\"type\": \"CHAN\", \"SNR\": -5.5, \"channel_idx\": 0, \"path_hash_mode\": 0, \"path_len\": 2, "
                 "\"txt_type\": 0, \"sender_timestamp\": 1766250000, \"text\": \"Bob: hello public\", \"txt_hash\": "},
        RecvCase{"direct_without_snr",
                 {"queue-priv", "AABBCCDDEEFF", "hi \xf0\x9f\x98\x80", "--no-snr", "--timestamp", "1766250000",
                  "--txt-type", "2"},
                 "{\"type\": \"PRIV\", \"pubkey_prefix\": \"aabbccddeeff\", \"path_hash_mode\": -1, \"path_len\": "
                 "255, \"txt_type\": 2, \"sender_timestamp\": 1766250000, \"text\": \"hi \\ud83d\\ude00\"}\n"},
        RecvCase{"direct_flood_routed",
                 {"queue-priv", "aabbccddeeff", "x", "--snr", "10", "--path-len", "3", "--timestamp", "5"},
                 "{\"type\": \"PRIV\", \"SNR\": 10.0, \"pubkey_prefix\": \"aabbccddeeff\", \"path_hash_mode\": 0, "
                 "\"path_len\": 3, \"txt_type\": 0, \"sender_timestamp\": 5, \"text\": \"x\"}\n"},
        RecvCase{"raw_line_gets_a_newline", {"queue-raw", "not json {"}, "not json {\n"},
        RecvCase{"raw_line_keeps_its_newline", {"queue-raw", "{}\n"}, "{}\n"},
        RecvCase{"raw_bytes_verbatim", {"queue-raw-hex", "7b00ff0a"}, std::string("{\0\xff\n", 4)}),
    [](const testing::TestParamInfo<RecvCase>& info) { return info.param.name; });

// The newline inside the text must be printed as an escape; printed as it is, it would split the
// message over two lines for a reader that works line by line.
TEST(ToolRecv, ChannelLineEndsWithTheHashAndIsOneLine) {
    simtest::TempRadio radio;
    control(radio, {"queue-chan", "0", "a\nb"});
    std::string out = run_tool(radio.port(), {"recv"}).out;
    EXPECT_EQ(lines(out).size(), 1u) << out;
    EXPECT_NE(out.find("\"text\": \"a\\nb\", \"txt_hash\": "), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "}\n");
}

TEST(ToolChannelSend, CutsSoTheNamedTextFitsAndKeepsWholeCharacters) {
    simtest::TempRadio radio;  // node name "SimRadio": "SimRadio: " is 10 bytes, 150 left
    std::string euro = "\xe2\x82\xac";
    // 149 letters and the 3-byte euro sign make 152 bytes, over the 150 left. A cut at exactly 150
    // would keep one byte of the sign, so the whole sign goes and 149 letters remain.
    std::string text = std::string(149, 'a') + euro + "tail";
    control(radio, {"channel", "3", "#test"});
    simtest::RunResult run = run_tool(radio.port(), {"chan", "3", text, "chan", "#test", "short"});
    // The cut is not reported: the shortened send prints the same "{}" as the short one.
    EXPECT_EQ(run.out, "{}\n{}\n");
    EXPECT_EQ(lines(run_control(radio.port(), {"sent"}).out),
              (std::vector<std::string>{"{\"command\":\"chan\",\"channel\":3,\"text\":\"" + std::string(149, 'a') + "\"}",
                                        "{\"command\":\"chan\",\"channel\":3,\"text\":\"short\"}"}));
}

TEST(ToolChannelSend, UnknownChannelIsAnErrorObjectAndNothingIsSent) {
    simtest::TempRadio radio;
    // The channel is looked up once by number and once by name. Both errors repeat the word as it
    // was typed, so 5 comes back as a string, and the first error does not stop the second
    // command.
    simtest::RunResult run = run_tool(radio.port(), {"chan", "5", "hi", "chan", "#nope", "hi"});
    EXPECT_EQ(run.out,
              "{\"error\": \"channel not found\", \"channel\": \"5\"}\n"
              "{\"error\": \"channel not found\", \"channel\": \"#nope\"}\n");
    EXPECT_EQ(run_control(radio.port(), {"sent"}).out, "");
}

// As the real tool: adding takes the first free slot and prints nothing; a
// key that is not 32 hex digits, or a radio with no free slot, prints
// "Error adding channel"; removing empties a slot below the slot count.
TEST(ToolChannels, AddTakesTheFirstFreeSlotAndRemoveEmptiesOne) {
    simtest::TempRadio radio;  // 8 slots, Public on 0
    // Traced through: "#family" is given without a key and takes slot 1, "Priv" brings its 32
    // digits and takes slot 2, "Bad" fails on a key of 4 digits, and slot 1 is then emptied. That
    // leaves a single error line.
    simtest::RunResult run = run_tool(radio.port(), {"add_channel", "#family", "add_channel", "Priv",
                                                     "0123456789abcdef0123456789abcdef", "add_channel",
                                                     "Bad", "0123", "remove_channel", "1"});
    EXPECT_EQ(run.out, "Error adding channel\n");
    std::string listed = run_tool(radio.port(), {"get_channels"}).out;
    EXPECT_EQ(listed.find("#family"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\"channel_idx\": 2,\n        \"channel_name\": \"Priv\""), std::string::npos)
        << listed;
    // Fills slots 1 and 3 to 7. With Public on 0 and Priv on 2 all eight are taken, so the next
    // add has nowhere to go.
    for (int slot = 1; slot < 8; ++slot)
        if (slot != 2) control(radio, {"channel", std::to_string(slot), "C" + std::to_string(slot)});
    EXPECT_EQ(run_tool(radio.port(), {"add_channel", "#more"}).out, "Error adding channel\n");
    // Slot 99 lies past the end and gives the one error line; "C3" is removed by name without
    // printing anything, as the new listing confirms.
    EXPECT_EQ(run_tool(radio.port(), {"remove_channel", "99", "remove_channel", "C3"}).out,
              "Error deleting channel\n");
    listed = run_tool(radio.port(), {"get_channels"}).out;
    EXPECT_EQ(listed.find("\"C3\""), std::string::npos) << listed;
}

TEST(ToolDirectSend, AcksFitsRefusesTooLongAndUnknown) {
    simtest::TempRadio radio;
    control(radio, {"contact", "Bob", kBobKey});
    // 160 bytes is the longest text accepted; the second send adds one more and is refused with
    // error code 3.
    std::string fits(160, 'x');
    // The three sends name their target by the name in another case, by key prefix and by a name
    // that no contact has. The run goes on past both failures.
    simtest::RunResult run = run_tool(radio.port(), {"msg", "bob", fits, "msg", "aabbccddeeff", fits + "y", "msg",
                                                     "Nobody", "hi"});
    std::vector<std::string> out = lines(run.out);
    // Five lines for the indented answer to the first send, then one for each of the two errors.
    ASSERT_EQ(out.size(), 7u) << run.out;
    EXPECT_EQ(out[0], "{");
    EXPECT_EQ(out[1], "    \"type\": 1,");  // Bob has no known path: sent by flood
    EXPECT_EQ(out[2].substr(0, 21), "    \"expected_ack\": \"");
    // 21 characters come before the code, then its 8 digits, then the closing quote and comma: 31
    // in all. The code itself is not compared.
    EXPECT_EQ(out[2].size(), 21u + 8 + 2);
    EXPECT_EQ(out[3], "    \"suggested_timeout\": 3000");
    EXPECT_EQ(out[4], "}");
    EXPECT_EQ(out[5], "Error sending message: {'error_code': 3}");
    EXPECT_EQ(out[6], "{\"error\": \"unknown destination\", \"dest\": \"Nobody\"}");
    // Only the accepted send is logged, under the full key and the stored name "Bob", although it
    // was addressed as "bob".
    EXPECT_EQ(lines(run_control(radio.port(), {"sent"}).out),
              (std::vector<std::string>{"{\"command\":\"msg\",\"dest\":\"" + kBobKey +
                                        "\",\"dest_name\":\"Bob\",\"text\":\"" + fits + "\"}"}));
}

TEST(ToolChannels, NewStyleSkipsEmptySlotsOldStyleListsThemAll) {
    simtest::TempRadio radio;
    // Leaves slot 1 empty between two used ones, so the new listing has to jump from index 0 to 2
    // and keep the real slot numbers.
    control(radio, {"channel", "2", "#test"});
    std::string fresh = run_tool(radio.port(), {"get_channels"}).out;
    EXPECT_EQ(fresh,
              "[\n"
              "    {\n"
              "        \"channel_idx\": 0,\n"
              "        \"channel_name\": \"Public\",\n"
              "        \"channel_secret\": \"8b3f796cb46e7e773cc7a93b0dd6d6af\",\n"
              "        \"channel_hash\": \"11\"\n"
              "    },\n"
              "    {\n"
              "        \"channel_idx\": 2,\n"
              "        \"channel_name\": \"#test\",\n"
              "        \"channel_secret\": \"9ca8c1c06902b17b6fcfd903d00d437c\",\n"
              "        \"channel_hash\": \"d9\"\n"
              "    }\n"
              "]\n");
    // Creating again replaces the radio, so "#test" is gone and slot 2 is empty.
    control(radio, {"create", "--old-style", "--slots", "3"});
    std::string old = run_tool(radio.port(), {"get_channels"}).out;
    // One opening brace for each slot: three slots, of which two are empty, must still give three
    // entries.
    EXPECT_EQ(std::count(old.begin(), old.end(), '{'), 3) << old;
    EXPECT_NE(old.find("\"channel_idx\": 2,\n        \"channel_name\": \"\","), std::string::npos) << old;
}

TEST(ToolContacts, EmptyIsABraceAndEntriesAreKeyedByKey) {
    simtest::TempRadio radio;
    EXPECT_EQ(run_tool(radio.port(), {"contacts"}).out, "{}\n");
    // The literal is split because a hex escape takes in all the hex digits that follow; joined
    // up, the "b" would become part of \xb6.
    control(radio, {"contact", "B\xc3\xb6" "b", kBobKey, "--type", "3"});
    std::string out = run_tool(radio.port(), {"contacts"}).out;
    std::string opening = "{\n    \"" + kBobKey + "\": {\n";
    EXPECT_EQ(out.substr(0, opening.size()), opening);
    EXPECT_NE(out.find("        \"adv_name\": \"B\\u00f6b\",\n"), std::string::npos) << out;
    EXPECT_NE(out.find("        \"type\": 3,\n"), std::string::npos) << out;
}

TEST(ToolInfos, NamesTheNodeAndItsKey) {
    simtest::TempRadio radio;
    control(radio, {"create", "--name", "\xc3\x85sa", "--key", kBobKey});
    std::string out = run_tool(radio.port(), {"infos"}).out;
    EXPECT_EQ(out.substr(0, 2), "{\n");
    EXPECT_NE(out.find("    \"public_key\": \"" + kBobKey + "\",\n"), std::string::npos) << out;
    // The match runs through the closing brace, which also fixes the name as the last member.
    EXPECT_NE(out.find("    \"name\": \"\\u00c5sa\"\n}\n"), std::string::npos) << out;
}

TEST(ToolBots, AnswerChannelAndDirectSends) {
    simtest::TempRadio radio;
    control(radio, {"bot", "0", "Echo"});
    control(radio, {"dm-bot", "Dee", kBobKey});
    // Both sends are made in one run, and the answers are queued in the same order: the channel
    // answer is read first, then the direct one.
    run_tool(radio.port(), {"public", "hello", "msg", "dee", "ping"});
    std::string first = run_tool(radio.port(), {"recv"}).out;
    std::string second = run_tool(radio.port(), {"recv"}).out;
    EXPECT_NE(first.find("\"SNR\": 7.5, \"channel_idx\": 0, \"path_hash_mode\": 0, \"path_len\": 1,"),
              std::string::npos) << first;
    // A channel answer carries the bot's name in front of its text; the direct answer below has no
    // such prefix, because the key prefix tells who sent it.
    EXPECT_NE(first.find("\"text\": \"Echo: echo: hello\""), std::string::npos) << first;
    EXPECT_NE(second.find("\"pubkey_prefix\": \"aabbccddeeff\""), std::string::npos) << second;
    EXPECT_NE(second.find("\"text\": \"echo: ping\""), std::string::npos) << second;
}

TEST(ToolLatency, IsKeptAndStillCountsTheRun) {
    simtest::TempRadio radio;
    control(radio, {"latency", "30"});
    EXPECT_EQ(radio.state().latency_ms, 30);
    control(radio, {"queue-chan", "0", "x"});
    EXPECT_NE(run_tool(radio.port(), {"recv"}).out.find("\"text\": \"x\""), std::string::npos);
    // Just the recv counts as a run: the two control commands before it leave the count alone.
    EXPECT_EQ(radio.state().run_count, 1);
    EXPECT_TRUE(radio.state().inbox.empty());
}

// A control command line that must be refused.
struct MisuseCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class ControlMisuse : public testing::TestWithParam<MisuseCase> {};

// A refused command must leave the radio as it was. The whole state is encoded before and after,
// so a change to any encoded field shows up, not only one the command was aimed at.
TEST_P(ControlMisuse, ExitsNonZeroAndChangesNothing) {
    simtest::TempRadio radio;
    std::string before = sim::encode_state(radio.state());
    simtest::RunResult r = run_control(radio.port(), GetParam().args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(sim::encode_state(radio.state()), before);
}

// Several cases sit right at a limit: a new radio has slots 0 to 7, so 8 is the first slot past
// the end, and a count of 0 is one below the least that makes sense. "odd_hex" has three digits,
// which do not make whole bytes. "snr_and_no_snr" uses two options that exclude each other.
INSTANTIATE_TEST_SUITE_P(
    Forms, ControlMisuse,
    testing::Values(MisuseCase{"no_verb", {}}, MisuseCase{"unknown_verb", {"frobnicate"}},
                    MisuseCase{"short_key", {"contact", "Bob", "abcd"}},
                    MisuseCase{"short_prefix", {"queue-priv", "abc", "x"}},
                    MisuseCase{"missing_text", {"queue-chan", "0"}},
                    MisuseCase{"snr_and_no_snr", {"queue-chan", "0", "x", "--snr", "1", "--no-snr"}},
                    MisuseCase{"slot_past_end", {"channel", "8", "x"}},
                    MisuseCase{"odd_hex", {"queue-raw-hex", "abc"}},
                    MisuseCase{"unknown_fault", {"fault", "melt"}},
                    MisuseCase{"fault_without_arg", {"fault", "delay"}},
                    MisuseCase{"unknown_signal", {"fault", "signal", "NOPE"}},
                    MisuseCase{"zero_count", {"fault", "empty", "--count", "0"}},
                    MisuseCase{"remove_unknown_contact", {"remove-contact", kBobKey}},
                    MisuseCase{"extra_word", {"inbox", "now"}}),
    [](const testing::TestParamInfo<MisuseCase>& info) { return info.param.name; });

TEST(ControlText, TakesAnyWordAsTextEvenOptionLookalikes) {
    simtest::TempRadio radio;
    // The word right after the channel is the text whatever it looks like; options are read only
    // after it. So "--no-snr" becomes the message and "--snr 2" still sets the value.
    control(radio, {"queue-chan", "0", "--no-snr", "--snr", "2"});
    sim::RadioState s = radio.state();
    ASSERT_EQ(s.inbox.size(), 1u);
    EXPECT_EQ(s.inbox[0].text, "--no-snr");
    EXPECT_EQ(s.inbox[0].snr, 2.0);
}

}  // namespace

// wait_ack prints the first ack pushed after the send, whatever its code, as
// the real tool does (indented payload), or its one-line timeout; an ack is
// lost to a run of its own, and to any other command after the send.
struct AckWaitCase {
    // The setup commands run through the control program before the send; the waits list holds one
    // word for each wait_ack in the chain, not for other commands there.
    const char* name;
    std::vector<std::vector<std::string>> setup;
    std::vector<std::string> chain;  // after "msg Bob hi"
    std::vector<std::string> waits;  // "own", "other", "timeout" per wait_ack, in order
    bool separate_run = false;       // the waits run as a run of their own
};

// Eight hex digits, the same length as a real code, so only the value tells a stray ack from the
// send's own.
const std::string kStrayCode = "deadbeef";

// Stands outside the unnamed namespace because its type does; GoogleTest looks for it in the
// type's own namespace.
void PrintTo(const AckWaitCase& c, std::ostream* os) { *os << c.name; }

class AckWaits : public testing::TestWithParam<AckWaitCase> {};

// Builds the expected output from what the send really printed, because the ack code is known only
// after the run, and then compares the whole text. Anything extra between or after the waits fails
// the test.
TEST_P(AckWaits, PrintTheAcksThatCameWhileTheyRan) {
    const AckWaitCase& c = GetParam();
    simtest::TempRadio radio;
    control(radio, {"contact", "Bob", kBobKey});
    control(radio, {"ack-wait", "50"});
    // Runs after Bob was added, so a case can add him again under the same key with other options,
    // as "NoAck" does.
    for (const auto& verb : c.setup) control(radio, verb);
    std::vector<std::string> first = {"msg", "Bob", "hi"};
    // Either the chain follows the send in the same run, or it becomes a second run whose output
    // is appended, so that both kinds are checked alike below.
    if (!c.separate_run) first.insert(first.end(), c.chain.begin(), c.chain.end());
    std::string out = run_tool(radio.port(), first).out;
    if (c.separate_run) out += run_tool(radio.port(), c.chain).out;
    std::size_t at = out.find("\"expected_ack\": \"");
    ASSERT_NE(at, std::string::npos) << out;
    // The searched text is 17 characters long and the code after it has 8 digits.
    std::string own = out.substr(at + 17, 8);
    // The send's answer ends at the first closing brace followed by a newline; the expected acks
    // and time-outs are added after that point.
    std::string expected = out.substr(0, out.find("}\n") + 2);
    for (const std::string& wait : c.waits) {
        if (wait == "timeout")
            expected += "{\"error\": \"Timeout waiting ack\"}\n";
        else
            expected += "{\n    \"code\": \"" + (wait == "own" ? own : kStrayCode) +
                        "\",\n    \"trip_time\": 1200\n}\n";
    }
    EXPECT_EQ(out, expected);
}

// An ack is used up by the wait that prints it, so a second wait times out. In "StrayFirst" the
// stray code comes out ahead of the send's own, and "wa" does the same as wait_ack. The recv in
// "LostToAnotherCommand" finds an empty inbox and prints nothing, yet it costs the ack, so just
// the time-out line follows. The last case sets separate_run, which is false for the others.
const AckWaitCase kAckWaitCases[] = {
    {"Acked", {}, {"wait_ack"}, {"own"}},
    {"AckedOnceOnly", {}, {"wait_ack", "wait_ack"}, {"own", "timeout"}},
    {"NoAck", {{"contact", "Bob", kBobKey, "--no-ack"}}, {"wait_ack"}, {"timeout"}},
    {"StrayFirst", {{"stray-ack", kStrayCode}}, {"wait_ack", "wa"}, {"other", "own"}},
    {"LostToAnotherCommand", {}, {"recv", "wait_ack"}, {"timeout"}},  // an empty recv prints nothing
    {"LostToANewRun", {}, {"wait_ack"}, {"timeout"}, true},
};

INSTANTIATE_TEST_SUITE_P(Tool, AckWaits, testing::ValuesIn(kAckWaitCases),
                         [](const testing::TestParamInfo<AckWaitCase>& info) { return std::string(info.param.name); });
