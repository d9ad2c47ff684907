/*
 * Checks that the simulator counts a run as overlapping only when another run on the same port is
 * still alive. A first process is kept alive by a fault or by latency, a second runs beside it,
 * and a third runs after the first was killed. The counts are read from the saved state.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Ways a first run can still be alive when a second one starts.
struct BusyCase {
    const char* name;
    std::vector<std::string> setup;   // meshcore-sim arguments before the first run
    std::vector<std::string> after;   // meshcore-sim arguments once it is running
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

class Overlap : public testing::TestWithParam<BusyCase> {};

TEST_P(Overlap, IsCountedOnlyWhileAnotherRunIsAlive) {
    simtest::TempRadio radio;
    ASSERT_EQ(simtest::run_control(radio.port(), GetParam().setup).exit_code, 0);
    simtest::Child first({simtest::tool_path(), "-j", "-s", radio.port(), "infos"});
    // Once the count is 1 the first run has registered itself, so the second is sure to start
    // beside it.
    ASSERT_TRUE(simtest::wait_until([&] { return radio.state().run_count == 1; }));
    if (!GetParam().after.empty()) {
        ASSERT_EQ(simtest::run_control(radio.port(), GetParam().after).exit_code, 0);
    }

    simtest::RunResult second = simtest::run_tool(radio.port(), {"infos"});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_NE(second.out.find("\"public_key\""), std::string::npos) << "an overlapping run still works";
    EXPECT_EQ(radio.state().overlap_count, 1);

    // SIGKILL leaves the first run no chance to tidy up, so the third run must not be misled by
    // anything it left behind. The wait makes sure that the process has ended before that run
    // starts.
    first.kill_with(SIGKILL);
    first.wait();
    simtest::run_tool(radio.port(), {"infos"});
    EXPECT_EQ(radio.state().overlap_count, 1) << "a run after the first ended is no overlap";
    EXPECT_EQ(radio.state().run_count, 3);
}

// A fault is used up by the first run, but latency stays set. It must go back to 0 once the first
// run is under way, or the second would be held up as well.
INSTANTIATE_TEST_SUITE_P(
    Ways, Overlap,
    testing::Values(BusyCase{"hanging", {"fault", "hang"}, {}},
                    BusyCase{"delayed_by_fault", {"fault", "delay", "600000"}, {}},
                    BusyCase{"slowed_by_latency", {"latency", "600000"}, {"latency", "0"}}),
    [](const testing::TestParamInfo<BusyCase>& info) { return info.param.name; });

// Guards against the opposite mistake, where a run that ended normally is still taken for a live
// one.
TEST(OverlapSequential, RunsOneAfterAnotherNeverOverlap) {
    simtest::TempRadio radio;
    for (int i = 0; i < 5; ++i) simtest::run_tool(radio.port(), {"recv"});
    EXPECT_EQ(radio.state().overlap_count, 0);
    EXPECT_EQ(radio.state().run_count, 5);
}

}  // namespace
