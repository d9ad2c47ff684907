/*
 * Checks the faults that can be planted in the simulated radio: which run uses one up, and what
 * that run then prints, returns or leaves behind. The first tests call the fault functions
 * directly on a state in memory. Most of the others plant a fault through run_control, start the
 * tool as a separate process against the same port, and then read the saved state back. That state
 * shows whether the command really ran, as a recv that ran has emptied the inbox.
 */
#include "faults.h"
#include "radio_state.h"
#include "support.h"
#include "text_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace {

using sim::Fault;
using sim::FaultKind;

// An empty command means that the fault applies to a run of any first word.
Fault fault(FaultKind kind, int count = 1, std::string command = "") {
    Fault f;
    f.kind = kind;
    f.remaining = count;
    f.command = std::move(command);
    return f;
}

// Traced through: the first recv skips garbage and takes one of the two empties, infos takes
// garbage, the next recv takes the last empty, then comes hang, and the fifth run finds the list
// bare. A fault with no hits left is removed, so the list ends up empty.
TEST(FaultConsumption, EachRunUsesUpOneHitOfTheFirstFaultThatApplies) {
    sim::RadioState state = sim::new_radio({});
    state.faults = {fault(FaultKind::Garbage, 1, "infos"), fault(FaultKind::Empty, 2), fault(FaultKind::Hang)};
    // A recv run skips the infos-only fault.
    std::vector<std::string> seen;
    for (const char* first : {"recv", "infos", "recv", "recv", "recv"}) {
        auto taken = sim::take_fault(state, first);
        seen.push_back(taken ? sim::fault_kind_name(taken->kind) : "none");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"empty", "garbage", "empty", "hang", "none"}));
    EXPECT_TRUE(state.faults.empty());
}

// Neither a longer word that starts with "chan" nor an empty one matches. These misses must not
// cost a hit, or the third call would find the single hit already gone.
TEST(FaultConsumption, CommandFilterMatchesTheWholeFirstWord) {
    sim::RadioState state = sim::new_radio({});
    state.faults = {fault(FaultKind::Empty, 1, "chan")};
    EXPECT_FALSE(sim::take_fault(state, "channel"));
    EXPECT_FALSE(sim::take_fault(state, ""));
    EXPECT_TRUE(sim::take_fault(state, "chan"));
    EXPECT_FALSE(sim::take_fault(state, "chan"));
}

// Names work with or without SIG and in lower case. 0 is refused because sending signal 0 delivers
// nothing, so it could not end a run.
TEST(FaultNames, ParseSignalsByNumberOrName) {
    EXPECT_EQ(sim::parse_signal("9"), SIGKILL);
    EXPECT_EQ(sim::parse_signal("TERM"), SIGTERM);
    EXPECT_EQ(sim::parse_signal("SIGSEGV"), SIGSEGV);
    EXPECT_EQ(sim::parse_signal("usr1"), SIGUSR1);
    EXPECT_FALSE(sim::parse_signal("0"));
    EXPECT_FALSE(sim::parse_signal("NOPE"));
}

// ---- through the real stand-in ----

struct FaultRunCase {
    const char* name;
    std::vector<std::string> fault;   // meshcore-sim fault arguments
    bool exited;
    // Holds the exit code when `exited` is true and the signal number when it is false.
    int exit_code_or_signal;
    std::string out_starts_with;      // "" with out_empty: nothing at all
    bool out_empty;
    bool state_changes;               // recv consumed the queued message
};

void PrintTo(const FaultRunCase& c, std::ostream* os) { *os << c.name; }

class FaultRun : public testing::TestWithParam<FaultRunCase> {};

TEST_P(FaultRun, ReplacesTheRunAndIsUsedUp) {
    const FaultRunCase& c = GetParam();
    simtest::TempRadio radio;
    // The queued message is what makes a skipped command visible: it is gone after a recv that ran
    // and still there after one that a fault replaced.
    ASSERT_EQ(simtest::run_control(radio.port(), {"queue-chan", "0", "Bob: hi"}).exit_code, 0);
    std::vector<std::string> fault_args = {"fault"};
    fault_args.insert(fault_args.end(), c.fault.begin(), c.fault.end());
    ASSERT_EQ(simtest::run_control(radio.port(), fault_args).exit_code, 0);

    simtest::RunResult run = simtest::run_tool(radio.port(), {"recv"});
    EXPECT_EQ(run.exited, c.exited);
    // Only one of the two result fields has a meaning for a given run, so the row's `exited`
    // decides which one is compared.
    EXPECT_EQ(c.exited ? run.exit_code : run.signal, c.exit_code_or_signal);
    if (c.out_empty) {
        EXPECT_EQ(run.out, "");
    } else {
        EXPECT_EQ(run.out.substr(0, c.out_starts_with.size()), c.out_starts_with);
    }

    // Read before the second run, which raises the count itself and can empty the inbox.
    sim::RadioState after = radio.state();
    EXPECT_EQ(after.inbox.size(), c.state_changes ? 0u : 1u);
    // A run counts even when a signal ended it, and the two control calls above do not count.
    EXPECT_EQ(after.run_count, 1);
    EXPECT_TRUE(after.faults.empty());
    // The next run is normal again.
    simtest::RunResult next = simtest::run_tool(radio.port(), {"recv"});
    EXPECT_EQ(next.exit_code, 0);
    // After a delay the first run has already taken the message, so its text can be expected only
    // in the other rows.
    if (!c.state_changes) {
        EXPECT_NE(next.out.find("\"text\": \"Bob: hi\""), std::string::npos) << next.out;
    }
}

// Stops before the port, which is not known when the table is built.
const std::string kBusy = "Error: [Errno 16] could not open port ";

// delay is the one kind here that still runs the command, so it alone empties the inbox. The exit
// and invalid_utf8 rows also print what begins like a message line, yet the message stays queued
// and the next recv delivers it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultRun,
    testing::Values(
        FaultRunCase{"delay", {"delay", "50"}, true, 0, "{\"type\": \"CHAN\"", false, true},
        FaultRunCase{"exit", {"exit", "3"}, true, 3, "{\"type\": \"CHAN\"", false, false},
        FaultRunCase{"signal_kill", {"signal", "KILL"}, false, SIGKILL, "", true, false},
        FaultRunCase{"signal_term", {"signal", "15"}, false, SIGTERM, "", true, false},
        FaultRunCase{"signal_segv", {"signal", "SIGSEGV"}, false, SIGSEGV, "", true, false},
        FaultRunCase{"empty", {"empty"}, true, 0, "", true, false},
        FaultRunCase{"garbage", {"garbage"}, true, 0, "garbage", false, false},
        FaultRunCase{"error_line", {"error-line"}, true, 0, kBusy, false, false},
        FaultRunCase{"json_error", {"json-error"}, true, 0, "{\"error\": \"timeout\", \"command\": \"recv\"}\n",
                     false, false},
        FaultRunCase{"invalid_utf8", {"invalid-utf8"}, true, 0, "{\"type\": \"CHAN\"", false, false}),
    [](const testing::TestParamInfo<FaultRunCase>& info) { return info.param.name; });

TEST(FaultOutput, HugeIsExactlyThatManyBytesOfNonJson) {
    simtest::TempRadio radio;
    ASSERT_EQ(simtest::run_control(radio.port(), {"fault", "huge", "200000"}).exit_code, 0);
    simtest::RunResult run = simtest::run_tool(radio.port(), {"infos"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.size(), 200000u);
    // Without an opening brace, no part of the output can be taken for a JSON object.
    EXPECT_EQ(run.out.find('{'), std::string::npos);
}

// The output function is called directly here, with no process. The first callback collects the
// text under test, and whatever goes to the second is dropped.
TEST(FaultOutput, InvalidUtf8LineHoldsBytesThatAreNotUtf8) {
    std::string out;
    sim::write_fault_output(fault(FaultKind::InvalidUtf8), "/p", "recv", [&](std::string_view s) { out += s; }, [](std::string_view) {});
    EXPECT_FALSE(sim::is_valid_utf8(out));
    EXPECT_EQ(out.back(), '\n');
    // The single newline is the last byte, so the bad bytes sit inside one complete line and a
    // reader that splits on newlines meets them as one record.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(FaultOutput, ErrorLineNamesThePort) {
    std::string out;
    sim::write_fault_output(fault(FaultKind::ErrorLine), "/dev/ttyACM0", "recv", [&](std::string_view s) { out += s; }, [](std::string_view) {});
    // The port appears twice, once bare and once in quotes, and both must be the one passed in.
    EXPECT_EQ(out,
              "Error: [Errno 16] could not open port /dev/ttyACM0: [Errno 16] Device or resource busy: "
              "'/dev/ttyACM0'\n");
}

/* What meshcore-cli 1.6.1 prints when there is no radio, as run against a
 * missing path, a path without permission, a busy port and the fake radio
 * with its fault "silent": standard output and the last line of standard
 * error, exit status 0. */
struct NoRadioCase {
    const char* name;
    std::vector<std::string> fault;  // empty: the port's file is missing
    const char* out;                 // %s: the port
    const char* last_error_line;     // %s: the port
};

// Fills in each %s, since the error texts name the port twice.
std::string with_port(const char* form, const std::string& port) {
    std::string text = form;
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, port);
    return text;
}

// Drops the newlines at the end first, so "a\nb\n" gives "b" and not an empty line. For a text
// that is empty or only newlines, the failed search plus one wraps to 0 and the result is empty. A
// text of one line comes back whole.
std::string last_line(const std::string& text) {
    std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    size_t at = trimmed.rfind('\n');
    return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

class NoRadio : public testing::TestWithParam<NoRadioCase> {};

TEST_P(NoRadio, PrintsWhatTheRealToolPrints) {
    const NoRadioCase& c = GetParam();
    simtest::TempRadio radio;
    std::string port = radio.port();
    // A missing port needs no planted fault: the suffix makes a path at which no file exists.
    if (c.fault.empty()) {
        port += ".unplugged";
    } else {
        std::vector<std::string> args = {"fault"};
        args.insert(args.end(), c.fault.begin(), c.fault.end());
        ASSERT_EQ(simtest::run_control(radio.port(), args).exit_code, 0);
    }
    // Two commands are given but the expected output holds at most one error line, so the failure
    // must be reported once for the run and not once for each command.
    simtest::RunResult run = simtest::run_tool(port, {"infos", "get_channels"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, with_port(c.out, port));
    EXPECT_EQ(last_line(run.err), with_port(c.last_error_line, port));
}

// Every row exits with 0, so the status cannot tell a caller that the radio was unreachable. With
// a silent radio standard output is empty too, and only standard error says anything.
INSTANTIATE_TEST_SUITE_P(
    Forms, NoRadio,
    testing::Values(
        NoRadioCase{"PortMissing", {},
                    "Error: [Errno 2] could not open port %s: [Errno 2] No such file or directory: '%s'\n",
                    "serial.serialutil.SerialException: [Errno 2] could not open port %s: [Errno 2] No such "
                    "file or directory: '%s'"},
        NoRadioCase{"PortDenied", {"denied"},
                    "Error: [Errno 13] could not open port %s: [Errno 13] Permission denied: '%s'\n",
                    "serial.serialutil.SerialException: [Errno 13] could not open port %s: [Errno 13] "
                    "Permission denied: '%s'"},
        NoRadioCase{"PortBusy", {"busy"},
                    "Error: [Errno 16] could not open port %s: [Errno 16] Device or resource busy: '%s'\n",
                    "serial.serialutil.SerialException: [Errno 16] could not open port %s: [Errno 16] "
                    "Device or resource busy: '%s'"},
        NoRadioCase{"RadioSilent", {"silent"}, "", "ERROR:meshcore:To connect to a repeater, use -r option."}),
    [](const testing::TestParamInfo<NoRadioCase>& info) { return info.param.name; });

// The message is queued first so that the last check can show that the hanging recv never took it.
TEST(FaultRunHang, HangsWithoutOutputUntilKilled) {
    simtest::TempRadio radio;
    ASSERT_EQ(simtest::run_control(radio.port(), {"queue-chan", "0", "Bob: hi"}).exit_code, 0);
    ASSERT_EQ(simtest::run_control(radio.port(), {"fault", "hang"}).exit_code, 0);
    simtest::Child child({simtest::tool_path(), "-j", "-s", radio.port(), "recv"});
    // Waits until the run is recorded in the state. A child killed before that would also end by
    // SIGTERM and would prove nothing about the hang.
    ASSERT_TRUE(simtest::wait_until([&] { return radio.state().run_count == 1; }));
    child.kill_with(SIGTERM);
    simtest::RunResult result = child.wait();
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(radio.state().inbox.size(), 1u);
}

// The filter looks at the first command of a run only. "contacts infos" is therefore untouched and
// costs no hit, the next two runs use up both hits, and the last infos is normal again.
TEST(FaultRunFilter, OnlyHitsRunsStartingWithTheCommand) {
    simtest::TempRadio radio;
    ASSERT_EQ(simtest::run_control(radio.port(), {"fault", "empty", "--command", "infos", "--count", "2"}).exit_code,
              0);
    std::vector<std::string> outputs;
    for (auto chain : {std::vector<std::string>{"contacts", "infos"}, {"infos"}, {"infos", "recv"}, {"infos"}})
        outputs.push_back(simtest::run_tool(radio.port(), chain).out);
    // contacts prints an empty object on its own line, and infos then opens its own.
    EXPECT_EQ(outputs[0].substr(0, 4), "{}\n{");
    EXPECT_EQ(outputs[1], "");
    // The fault silences the whole run, including the recv that follows infos.
    EXPECT_EQ(outputs[2], "");
    EXPECT_EQ(outputs[3].substr(0, 2), "{\n");
    EXPECT_EQ(radio.state().run_count, 4);
}

}  // namespace
