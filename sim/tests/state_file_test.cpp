/*
 * Checks what a radio's state file and its two logs, argv and sent, keep across saves and across
 * runs. Some tests edit the state in-process through TempRadio's change and read it back with
 * state; others start the tool and the control program as child processes on the same port. Log
 * entries put into a state reach log files of their own on saving, and a freshly loaded state has
 * none, so the tests read them with read_argv_log and read_sent_log. The threaded tests start
 * twelve tool processes on one radio, join the threads and then compare totals, because the order
 * in which the runs finish is not fixed.
 */
#include "radio_state.h"
#include "run_logs.h"
#include "stored_values.h"
#include "support.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

TEST(StateFile, KeepsEveryByteOfTextsThroughSaveAndLoad) {
    simtest::TempRadio radio;
    // The eight bytes are "bad ", two bytes that never occur in UTF-8, a space and a lead byte
    // with nothing after it. A save that repaired or replaced bad UTF-8 would change them.
    const std::string invalid = std::string("bad \xff\xfe \xc3", 8);
    // The length of 4 is needed: built from the literal alone, the string would end at the NUL and
    // hold just "a".
    const std::string with_nul = std::string("a\0b\n", 4);
    radio.change([&](sim::RadioState& s) {
        s.node_name = "N\xc3\xb6" + invalid;
        sim::queue_message(s, sim::channel_message(1, invalid, 7));
        sim::InboxMessage direct = sim::direct_message("aabbccddeeff", "\xf0\x9f\x98\x80", 8);
        // A message without a signal value must come back without one, not with zero, so this one
        // is cleared before it is queued.
        direct.snr.reset();
        sim::queue_message(s, direct);
        sim::queue_message(s, sim::raw_message(with_nul));
        // The empty last word checks that an argument of no length is kept as an element and not
        // dropped from the list.
        s.argv_log.push_back({"-j", invalid, ""});
        s.sent.push_back({"chan", 1, "", "", invalid});
    });
    sim::RadioState s = radio.state();
    EXPECT_EQ(s.node_name, "N\xc3\xb6" + invalid);
    ASSERT_EQ(s.inbox.size(), 3u);
    EXPECT_EQ(s.inbox[0].text, invalid);
    EXPECT_EQ(s.inbox[0].channel_idx, 1);
    EXPECT_EQ(s.inbox[1].text, "\xf0\x9f\x98\x80");
    EXPECT_FALSE(s.inbox[1].snr.has_value());
    EXPECT_EQ(s.inbox[2].raw, with_nul);
    // The logs are read by port, not from the loaded state, which carries no old entries.
    EXPECT_EQ(sim::read_argv_log(radio.port()).back(), (std::vector<std::string>{"-j", invalid, ""}));
    EXPECT_EQ(sim::read_sent_log(radio.port()).back().text, invalid);
}

TEST(StateFile, EachSaveAddsToTheLogsAndKeepsEarlierEntriesInOrder) {
    simtest::TempRadio radio;
    for (int round = 0; round < 3; ++round) {
        radio.change([&](sim::RadioState& s) {
            EXPECT_TRUE(s.argv_log.empty() && s.sent.empty()) << "a loaded state carries no old log entries";
            s.argv_log.push_back({"run", std::to_string(round), "\xff"});
            // A run with no arguments is still one entry, so three rounds of two must give six
            // entries and not three.
            s.argv_log.push_back({});
            sim::record_send(s, {"chan", round, "", "", "t" + std::to_string(round)});
        });
    }
    auto argv = sim::read_argv_log(radio.port());
    auto sent = sim::read_sent_log(radio.port());
    ASSERT_EQ(argv.size(), 6u);
    ASSERT_EQ(sent.size(), 3u);
    for (int round = 0; round < 3; ++round) {
        // Round r wrote entries 2r and 2r + 1, so the last round, 2, is found at 4 and 5.
        EXPECT_EQ(argv[std::size_t(2 * round)], (std::vector<std::string>{"run", std::to_string(round), "\xff"}));
        EXPECT_TRUE(argv[std::size_t(2 * round + 1)].empty());
        EXPECT_EQ(sent[std::size_t(round)].text, "t" + std::to_string(round));
        EXPECT_EQ(sent[std::size_t(round)].channel, round);
    }
    // The send count stays in the state while the sent entries leave it: one record_send in each
    // of three separate saves adds up to 3.
    EXPECT_EQ(radio.state().send_count, 3);
}

// The state file is rewritten by every run: what runs log goes elsewhere,
// so that file does not grow with them.
TEST(StateFile, RunsAddToTheLogFilesNotToTheStateFile) {
    simtest::TempRadio radio;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(simtest::run_tool(radio.port(), {"public", "logged-text"}).exit_code, 0);
    gchar* state = nullptr;
    ASSERT_TRUE(g_file_get_contents(radio.port().c_str(), &state, nullptr, nullptr));
    std::string state_text(state);
    g_free(state);
    // The texts must be missing here and yet counted five times in the logs below; either check
    // alone would pass if sends were recorded nowhere or in both places.
    EXPECT_EQ(state_text.find("logged-text"), std::string::npos) << state_text;
    EXPECT_EQ(sim::read_sent_log(radio.port()).size(), 5u);
    EXPECT_EQ(sim::read_argv_log(radio.port()).size(), 5u);
    EXPECT_EQ(radio.state().run_count, 5);
}

TEST(StateFile, ARadioCreatedAnewStartsWithEmptyLogs) {
    simtest::TempRadio radio;
    ASSERT_EQ(simtest::run_tool(radio.port(), {"public", "hello"}).exit_code, 0);
    ASSERT_EQ(sim::read_sent_log(radio.port()).size(), 1u);
    // Creating on a port that already has a radio must clear that radio's logs too, or a new radio
    // would seem to have sent the old one's messages.
    ASSERT_EQ(simtest::run_control(radio.port(), {"create"}).exit_code, 0);
    EXPECT_TRUE(sim::read_sent_log(radio.port()).empty());
    EXPECT_TRUE(sim::read_argv_log(radio.port()).empty());
    EXPECT_EQ(simtest::run_control(radio.port(), {"sent"}).out, "");
}

// The logs are JSON lines any reader can take one line at a time: runs that
// log at the same moment leave whole lines, none lost.
TEST(StateFile, ConcurrentSendsLeaveOneWholeLogLineEach) {
    constexpr int kRuns = 12;
    simtest::TempRadio radio;
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i)
        threads.emplace_back([&, i] {
            // Run i repeats its own letter, "a" for 0 up to "l" for 11, so two lines mixed
            // together would fail to parse or give a text that matches no other run's. The
            // two-byte character at the end puts non-ASCII text through the log as well.
            simtest::run_tool(radio.port(), {"public", std::string(100, char('a' + i)) + " \xc3\xa9"});
        });
    for (auto& t : threads) t.join();

    gchar* contents = nullptr;
    ASSERT_TRUE(g_file_get_contents(sim::sent_log_path(radio.port()).c_str(), &contents, nullptr, nullptr));
    // The file is read raw and split here, without read_sent_log, to show that the lines stand on
    // their own for a plain reader.
    gchar** lines = g_strsplit(contents, "\n", -1);
    g_free(contents);
    std::set<std::string> texts;
    int count = 0;
    for (gchar** line = lines; *line; ++line) {
        // Splitting after the final newline gives an empty last piece, which is not an entry.
        if (!**line) continue;
        ++count;
        sim::ParserPtr parser = sim::parse_document(*line, nullptr);
        JsonNode* root = sim::document_root(parser);
        ASSERT_TRUE(root && JSON_NODE_HOLDS_OBJECT(root)) << *line;
        texts.insert(sim::bytes_member(json_node_get_object(root), "text"));
    }
    g_strfreev(lines);
    EXPECT_EQ(count, kRuns);
    // The count finds lost or broken lines; the set finds a text written twice in place of
    // another.
    EXPECT_EQ(texts.size(), std::size_t(kRuns));
    EXPECT_EQ(sim::read_argv_log(radio.port()).size(), std::size_t(kRuns));
}

TEST(StateFile, StateFileOfTheOlderFormatIsRefusedNotReadWithoutItsLogs) {
    simtest::TempRadio radio;
    const char* older = "{\"format\": 1, \"node_name\": \"Old\", \"channels\": [\"Public\"], "
                        "\"sent\": [{\"command\": \"public\", \"channel\": 0, \"text\": \"hi\"}], \"argv\": []}";
    // This replaces the valid state file that TempRadio wrote; -1 lets GLib measure the text up to
    // its NUL.
    ASSERT_TRUE(g_file_set_contents(radio.port().c_str(), older, -1, nullptr));
    simtest::RunResult run = simtest::run_tool(radio.port(), {"infos"});
    // The refusal has to leave standard output empty, since a caller reads that as the tool's
    // answer.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("older format"), std::string::npos) << run.err;
}

TEST(StateFile, ConcurrentRunsNeitherLoseNorRepeatAMessage) {
    constexpr int kRuns = 12;
    simtest::TempRadio radio;
    radio.change([&](sim::RadioState& s) {
        for (int i = 0; i < kRuns; ++i) sim::queue_message(s, sim::direct_message("aabbccddeeff", "m" + std::to_string(i), i));
    });
    // Sized before the threads start, so each thread writes its own element and nothing is moved
    // or locked.
    std::vector<std::string> outputs(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i)
        threads.emplace_back([&, i] { outputs[std::size_t(i)] = simtest::run_tool(radio.port(), {"recv"}).out; });
    for (auto& t : threads) t.join();

    std::set<std::string> received;
    for (const auto& out : outputs) {
        auto at = out.find("\"text\": \"");
        ASSERT_NE(at, std::string::npos) << out;
        // The searched text is 9 characters long, so the value starts at at + 9 and runs to the
        // next quote. The queued texts, "m0" to "m11", hold no quotes or escapes that could end it
        // early.
        received.insert(out.substr(at + 9, out.find('"', at + 9) - at - 9));
    }
    // Twelve outputs with twelve different texts mean that no message came twice, and so none of
    // the twelve was missed.
    EXPECT_EQ(received.size(), std::size_t(kRuns));
    sim::RadioState after = radio.state();
    EXPECT_TRUE(after.inbox.empty());
    EXPECT_EQ(after.run_count, kRuns);
    EXPECT_EQ(sim::read_argv_log(radio.port()).size(), std::size_t(kRuns));
}

TEST(StateFile, BrokenStateFileIsReportedNotTreatedAsARadio) {
    simtest::TempRadio radio;
    // Valid JSON on purpose: the file has to be refused for what it holds, not for a parse error.
    ASSERT_TRUE(g_file_set_contents(radio.port().c_str(), "{\"not\": \"a radio\"}", -1, nullptr));
    simtest::RunResult run = simtest::run_tool(radio.port(), {"recv"});
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("not a simulated radio"), std::string::npos) << run.err;
    EXPECT_NE(simtest::run_control(radio.port(), {"inbox"}).exit_code, 0);
}

}  // namespace
