#include "radio_state.h"
#include "state_codec.h"
#include "support.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

TEST(StateFile, KeepsEveryByteOfTextsThroughSaveAndLoad) {
    simtest::TempRadio radio;
    const std::string invalid = std::string("bad \xff\xfe \xc3", 8);
    const std::string with_nul = std::string("a\0b\n", 4);
    radio.change([&](sim::RadioState& s) {
        s.node_name = "N\xc3\xb6" + invalid;
        sim::queue_message(s, sim::channel_message(1, invalid, 7));
        sim::InboxMessage direct = sim::direct_message("aabbccddeeff", "\xf0\x9f\x98\x80", 8);
        direct.snr.reset();
        sim::queue_message(s, direct);
        sim::queue_message(s, sim::raw_message(with_nul));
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
    EXPECT_EQ(s.argv_log.back(), (std::vector<std::string>{"-j", invalid, ""}));
    EXPECT_EQ(s.sent.back().text, invalid);
}

TEST(StateFile, AppendingLeavesEarlierLogEntriesIntactAndInOrder) {
    sim::RadioState full = sim::new_radio({});
    std::string encoded = sim::encode_state(full);
    for (int round = 0; round < 3; ++round) {
        sim::RadioState appending = sim::decode_state(encoded, sim::LogLoading::AppendOnly);
        EXPECT_TRUE(appending.argv_log.empty());
        appending.argv_log.push_back({"run", std::to_string(round), "\xff"});
        appending.argv_log.push_back({});
        appending.sent.push_back({"chan", round, "", "", "t" + std::to_string(round)});
        encoded = sim::encode_state(appending);
    }
    sim::RadioState loaded = sim::decode_state(encoded);
    ASSERT_EQ(loaded.argv_log.size(), 6u);
    ASSERT_EQ(loaded.sent.size(), 3u);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(loaded.argv_log[std::size_t(2 * round)],
                  (std::vector<std::string>{"run", std::to_string(round), "\xff"}));
        EXPECT_TRUE(loaded.argv_log[std::size_t(2 * round + 1)].empty());
        EXPECT_EQ(loaded.sent[std::size_t(round)].text, "t" + std::to_string(round));
    }
}

TEST(StateFile, ConcurrentRunsNeitherLoseNorRepeatAMessage) {
    constexpr int kRuns = 12;
    simtest::TempRadio radio;
    radio.change([&](sim::RadioState& s) {
        for (int i = 0; i < kRuns; ++i) sim::queue_message(s, sim::direct_message("aabbccddeeff", "m" + std::to_string(i), i));
    });
    std::vector<std::string> outputs(kRuns);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i)
        threads.emplace_back([&, i] { outputs[std::size_t(i)] = simtest::run_tool(radio.port(), {"recv"}).out; });
    for (auto& t : threads) t.join();

    std::set<std::string> received;
    for (const auto& out : outputs) {
        auto at = out.find("\"text\": \"");
        ASSERT_NE(at, std::string::npos) << out;
        received.insert(out.substr(at + 9, out.find('"', at + 9) - at - 9));
    }
    EXPECT_EQ(received.size(), std::size_t(kRuns));
    sim::RadioState after = radio.state();
    EXPECT_TRUE(after.inbox.empty());
    EXPECT_EQ(after.run_count, kRuns);
    EXPECT_EQ(after.argv_log.size(), std::size_t(kRuns));
}

TEST(StateFile, BrokenStateFileIsReportedNotTreatedAsARadio) {
    simtest::TempRadio radio;
    ASSERT_TRUE(g_file_set_contents(radio.port().c_str(), "{\"not\": \"a radio\"}", -1, nullptr));
    simtest::RunResult run = simtest::run_tool(radio.port(), {"recv"});
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("not a simulated radio"), std::string::npos) << run.err;
    EXPECT_NE(simtest::run_control(radio.port(), {"inbox"}).exit_code, 0);
}

}  // namespace
