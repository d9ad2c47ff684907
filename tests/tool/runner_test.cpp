/* The tool runner: one meshcore-cli process at a time, never blocking the
 * host, every argument passed as it is, every failure form recognised. */
#include "host_test.h"

#include <json-glib/json-glib.h>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>

namespace {

using testhost::log_count;
using testhost::log_find;
using testhost::log_has;

/* The outcome of one run: unset while it runs, then the output or NULL. */
struct Outcome {
    // Kept apart from the output because an unset output also means a finished run that gave none.
    bool done = false;
    std::optional<std::string> output;
};

// Makes a callback that writes through the bare pointer, so the Outcome must outlive the run. A
// NULL output leaves the optional unset, while an empty text sets it to "". The verdict is
// dropped, so tests that need it pass a callback of their own.
meshcore::tool::RunCallback collect(Outcome *outcome) {
    return [outcome](meshcore::Connection *, meshcore::GCharPtr output,
                     const meshcore::tool::RunVerdict &) {
        outcome->done = true;
        if (output)
            outcome->output = std::string(output.get());
    };
}

// Queues one run and turns the main loop until its callback has fired, for at most 20 seconds. A
// refused or unfinished run is recorded as a test failure but does not end the calling test, which
// goes on with whatever the outcome holds.
Outcome run_tool(meshcore::Connection *record, std::vector<std::string> command,
                 meshcore::tool::RunPriority priority = meshcore::tool::RunPriority::Background) {
    Outcome outcome;
    EXPECT_TRUE(meshcore::tool::queue_run(record, std::move(command), priority, collect(&outcome)));
    EXPECT_TRUE(testhost::run_until([&] { return outcome.done; }, 20000));
    return outcome;
}

// Turns one logged argument vector, a JSON array of strings, into a vector. Text that does not
// parse, or whose root is not an array, gives an empty vector, so callers see a size or content
// mismatch.
std::vector<std::string> json_strings(const std::string &array_text) {
    std::vector<std::string> out;
    JsonParser *parser = json_parser_new();
    if (json_parser_load_from_data(parser, array_text.c_str(), -1, nullptr)) {
        JsonNode *root = json_parser_get_root(parser);
        if (root && JSON_NODE_HOLDS_ARRAY(root)) {
            JsonArray *array = json_node_get_array(root);
            for (guint i = 0; i < json_array_get_length(array); ++i)
                out.emplace_back(json_array_get_string_element(array, i));
        }
    }
    // The parser owns the nodes, so it is released only after the strings have been copied out.
    g_object_unref(parser);
    return out;
}

/* The runner of an account that runs the tool once per command, online
 * and done with login, its timers stopped: only the test queues runs. */
class Runner : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        account_ = testhost::log_in_quietly(radio().device(), "tester",
                                            testhost::Transport::PerRun);
        ASSERT_NE(account_, nullptr);
        accounts_.push_back(account_);
        // Drops what the login logged, so the exact line counts in the tests start from nothing.
        testhost::reset_captured();
    }
    // The children are counted only after the base class has torn down, so a process that outlives
    // that is reported against the test that started it.
    void TearDown() override {
        HostTest::TearDown();
        EXPECT_EQ(testhost::child_processes(), 0) << "a tool process was left behind";
    }
    meshcore::Connection *record() { return testhost::record_of(account_); }
    PurpleAccount *account_ = nullptr;
};

// Pins the whole command line: JSON output, the device, the speed, then the command. The log is
// read from its end because the login has already added runs of its own.
TEST_F(Runner, BuildsTheArgumentVectorAndReturnsOutput) {
    Outcome outcome = run_tool(record(), {"infos"});
    ASSERT_TRUE(outcome.output.has_value());
    EXPECT_NE(outcome.output->find("\"public_key\""), std::string::npos);
    std::vector<std::string> argv = json_strings(radio().argv_log().back());
    EXPECT_EQ(argv, (std::vector<std::string>{"-j", "-s", radio().device(), "-b", "115200",
                                              "infos"}));
}

// Sends texts that a shell, a word splitter or an option parser would change, and compares what
// the tool received byte for byte.
TEST_F(Runner, EveryArgumentReachesTheToolAsOneElement) {
    const std::vector<std::string> texts = {
        "hello world",  "it's \"quoted\"", "$(touch /tmp/meshcore-pwned)", "a; rm -rf ~",
        "-starts-with-dash", "back`tick`", "tab\there", "two\nlines", "star * ? [x]",
        "\xF0\x9F\x98\x80 emoji", "", "   "};
    for (const std::string &text : texts) {
        Outcome outcome = run_tool(record(), {"chan", "7", text});
        EXPECT_TRUE(outcome.done);
        std::vector<std::string> argv = json_strings(radio().argv_log().back());
        // Five fixed arguments (-j, -s, the device, -b, 115200) and three of the command make 8,
        // so the text is at index 7. The count also catches an empty text being dropped or a text
        // with blanks being split.
        ASSERT_EQ(argv.size(), 8u) << text;
        EXPECT_EQ(argv[6], "7");
        EXPECT_EQ(argv[7], text);
    }
    // The file would exist only if a shell had expanded the $(touch ...) text.
    EXPECT_FALSE(g_file_test("/tmp/meshcore-pwned", G_FILE_TEST_EXISTS));
}

// Stands outside the Runner fixture because it needs a radio whose file name holds blanks, quotes
// and shell syntax. It therefore logs in and removes its account by itself.
TEST(RunnerDevice, DevicePathWithBlanksAndPunctuationIsOneArgument) {
    testhost::reset_captured();
    testhost::Radio radio({}, "my radio; $(id) 'x'.json");
    PurpleAccount *account =
        testhost::log_in_quietly(radio.device(), "tester", testhost::Transport::PerRun);
    ASSERT_NE(account, nullptr) << "the stand-in did not find its radio";
    Outcome outcome = run_tool(testhost::record_of(account), {"infos"});
    // Removed before the assertion below, which returns from the test at once when it fails and
    // would leave the account behind.
    testhost::remove_account(account);
    ASSERT_TRUE(outcome.output.has_value()) << "the stand-in did not find its radio";
    // Index 2 is the element after -j and -s.
    EXPECT_EQ(json_strings(radio.argv_log().back())[2], radio.device());
}

TEST_F(Runner, MissingToolIsOneErrorLineAndNoResult) {
    gchar *empty = g_dir_make_tmp("meshcore-nopath-XXXXXX", nullptr);
    // The folder was just made and holds nothing, so no meshcore-cli can be found in it. The path
    // is put back before any check.
    testhost::set_path(empty, true);
    Outcome outcome = run_tool(record(), {"infos"});
    testhost::restore_path();
    g_rmdir(empty);
    g_free(empty);
    EXPECT_TRUE(outcome.done);
    EXPECT_FALSE(outcome.output.has_value());
    EXPECT_EQ(log_count("Failed to execute command: "), 1);
    // The one error line is all the user should get: no line of the plugin's own category may be a
    // warning. Other categories are not looked at.
    for (const testhost::DebugLine &line : testhost::captured().debug) {
        if (line.category == MESHCORE_DEBUG_CATEGORY) {
            EXPECT_NE(line.level, PURPLE_DEBUG_WARNING) << line.text;
        }
    }
}

/* Each way a run can end, judged from what the tool printed on standard
 * output and standard error: the verdict callers act on, whether the old
 * style of callback gets the output, and the next run working again. */
struct VerdictCase {
    const char *name;
    // The words that follow "fault" in the control message, so {"exit", "3"} is sent as fault exit
    // 3. Empty means no fault is set.
    std::vector<std::string> fault;
    meshcore::tool::RunFailure failure;
    const char *reason;   /* the verdict's reason; NULL for success */
    // Not the same as success: the JsonRefusal case fails and still hands its output over.
    bool output_given;
    // Set where the run was cut short and the command may or may not have taken effect: killed by
    // a signal, timed out, or stopped for printing too much. A busy port or a silent radio leaves
    // it false.
    bool outcome_unknown;
    bool needs_exit_status; /* only an exit status tells this from success */
};

// Lets googletest print a failing case by its name instead of dumping the bytes of the struct.
std::ostream &operator<<(std::ostream &out, const VerdictCase &c) {
    return out << c.name;
}

using meshcore::tool::RunFailure;

// Exit3 and KilledBySignal are the only rows that need an exit status; the others must be told
// apart by output or time alone, also on a host that reaps the tool. The last three rows expect
// success although the tool does not end normally after its reply.
const VerdictCase kVerdicts[] = {
    {"Works", {}, RunFailure::None, nullptr, true, false, false},
    {"Exit3", {"exit", "3"}, RunFailure::Exited, "the radio tool failed (exit status 3)", false,
     false, true},
    {"KilledBySignal", {"signal", "9"}, RunFailure::Killed,
     "the radio tool was killed by signal 9", false, true, true},
    {"PortBusy", {"busy"}, RunFailure::PortBusy, "the radio's port could not be opened", false,
     false, false},
    {"PortDenied", {"denied"}, RunFailure::PortDenied, "the radio's port could not be opened",
     false, false, false},
    {"RadioSilent", {"silent"}, RunFailure::NoAnswer, "the radio did not answer", false, false,
     false},
    {"JsonRefusal", {"json-error"}, RunFailure::Refused, "timeout", true, false, false},
    {"Hang", {"hang"}, RunFailure::TimedOut, "the radio tool did not finish in time", false,
     true, false},
    {"Huge", {"huge", "6000000"}, RunFailure::Unreadable,
     "the radio tool printed more than any reply", false, true, false},
    /* The tool answered, then did not end: the reply counts. */
    {"PrintThenHang", {"print-hang"}, RunFailure::None, nullptr, true, false, false},
    {"ChildKeepsThePipe", {"fork-hold"}, RunFailure::None, nullptr, true, false, false},
    {"StoppedItself", {"stop"}, RunFailure::None, nullptr, true, false, false},
};

class RunVerdicts : public Runner, public testing::WithParamInterface<VerdictCase> {};

TEST_P(RunVerdicts, JudgeTheRunFromItsOutput) {
    const VerdictCase &c = GetParam();
    if (c.needs_exit_status && testhost::host_reaps_children())
        GTEST_SKIP() << "this host reaps the tool itself: the exit status that alone tells "
                        "this fault from success is not seen";
    if (!c.fault.empty()) {
        std::vector<std::string> fault = {"fault"};
        fault.insert(fault.end(), c.fault.begin(), c.fault.end());
        radio().control(fault);
    }
    // Shortens the time limit so that the rows that hang end after 1.5 seconds, well inside the 20
    // seconds waited below. It is set before the run is queued.
    meshcore::tool::set_run_timeout_ms(record()->runner(), 1500);
    bool done = false, given = false;
    std::string output;
    meshcore::tool::RunVerdict verdict;
    // Uses its own callback because collect() drops the verdict. Whether output came is noted
    // apart from its text, since NULL and "" would otherwise look the same.
    ASSERT_TRUE(meshcore::tool::queue_run(
        record(), {"infos"}, meshcore::tool::RunPriority::User,
        [&](meshcore::Connection *, meshcore::GCharPtr out, const meshcore::tool::RunVerdict &v) {
            done = true;
            given = out != nullptr;
            output = out ? out.get() : "";
            verdict = v;
        }));
    ASSERT_TRUE(testhost::run_until([&] { return done; }, 20000));
    // Compared as numbers so that a mismatch prints readable values.
    EXPECT_EQ(int(verdict.failure), int(c.failure));
    // A successful run must leave the reason empty.
    EXPECT_EQ(verdict.reason, c.reason ? c.reason : "");
    EXPECT_EQ(verdict.outcome_unknown, c.outcome_unknown);
    EXPECT_EQ(given, c.output_given);
    if (c.failure == RunFailure::None) {
        EXPECT_NE(output.find("\"public_key\""), std::string::npos) << output;
    }
    EXPECT_TRUE(testhost::no_children_left()) << "the run left a process of its group";

    Outcome next = run_tool(record(), {"infos"});
    EXPECT_TRUE(next.output.has_value()) << "the next run did not work";
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, RunVerdicts, testing::ValuesIn(kVerdicts),
                         [](const testing::TestParamInfo<VerdictCase> &info) {
                             return info.param.name;
                         });

/* The log is what users share: each run's result once, the command line as
 * a shell would take it, the decoded end, the tool's reason, and no
 * channel's secret. */
TEST_F(Runner, TheLogSaysHowEachRunEndedAndHidesSecrets) {
    radio().control({"fault", "busy"});
    run_tool(record(), {"chan", "1", "it's me"});
    EXPECT_EQ(log_count("Executing: "), 1);
    // A single quote cannot stand inside single quotes, so it's me is logged as 'it', an escaped
    // quote, then 's me'. Words without special characters stay bare.
    EXPECT_TRUE(log_has("Executing: meshcore-cli -j -s " + radio().device() +
                        " -b 115200 chan 1 'it'\\''s me'\n"));
    std::vector<std::string> lines = testhost::meshcore_lines();
    // The index found is used on the lines fetched just above, so nothing may be logged between
    // the two calls. A negative index means no such line.
    int failed = log_find("Command failed: the radio's port could not be opened");
    ASSERT_GE(failed, 0);
    const std::string &line = lines[failed];
    // The busy port ends with status 0, so the failure was judged from the output. Where the host
    // reaps children the status may be lost, and the log must then say so.
    bool status_said = line.find("exited with status 0") != std::string::npos;
    bool status_lost = line.find("exit status not seen") != std::string::npos;
    if (testhost::host_reaps_children())
        EXPECT_TRUE(status_said || status_lost) << line;
    else
        EXPECT_TRUE(status_said) << line;
    EXPECT_NE(line.find("serial.serialutil.SerialException: [Errno 16]"), std::string::npos)
        << "the tool's reason from its standard error is missing: " << line;
    EXPECT_EQ(log_count("could not open port"), 1) << "the output was logged more than once";

    // Starts the second half with an empty log, so the lines checked for the secret are those of
    // get_channels.
    testhost::reset_captured();
    Outcome channels = run_tool(record(), {"get_channels"});
    ASSERT_TRUE(channels.output.has_value());
    EXPECT_NE(channels.output->find("8b3387e9c5cdea6ac9e5edbaa115cd72"), std::string::npos)
        << "the caller must still get the list whole";
    EXPECT_TRUE(log_has("\"channel_secret\": \"(hidden)\""));
    for (const std::string &l : testhost::meshcore_lines())
        EXPECT_EQ(l.find("8b3387e9c5cdea6ac9e5edbaa115cd72"), std::string::npos) << l;
}

/* The tool starts clean: standard input from the null device, none of the
 * host's descriptors (libpurple's sockets, the UI's files), and default
 * signal dispositions whatever the host ignores. */
TEST_F(Runner, TheToolGetsNothingOfTheHostsButItsStandardError) {
    gchar *dir = g_dir_make_tmp("meshcore-probe-XXXXXX", nullptr);
    std::string folder = dir;
    g_free(dir);
    std::string marker = folder + "/host-private-file";
    std::string script = folder + "/meshcore-cli";
    // Takes the tool's place and reports on its own process through /proc: where its descriptors
    // point, its standard input and its mask of ignored signals. It prints them as JSON, so the
    // runner takes it for a normal reply.
    g_file_set_contents(script.c_str(),
                        "#!/bin/sh\n"
                        "fds=$(ls -l /proc/$$/fd | sed -n 's/.*-> //p' | tr '\\n' '|')\n"
                        "stdin=$(readlink /proc/$$/fd/0)\n"
                        "ign=$(grep SigIgn /proc/$$/status | cut -f2)\n"
                        "printf '{\"fds\": \"%s\", \"stdin\": \"%s\", \"ignored\": \"%s\"}' "
                        "\"$fds\" \"$stdin\" \"$ign\"\n",
                        -1, nullptr);
    g_chmod(script.c_str(), 0755);
    // Without that flag the descriptor survives an exec, so the marker's path would show up in the
    // script's list unless the runner closes it.
    int leaked = open(marker.c_str(), O_CREAT | O_RDWR, 0600); /* no O_CLOEXEC */
    ASSERT_GE(leaked, 0);
    struct sigaction ignore = {}, previous = {};
    // An ignored signal stays ignored across exec, while a handler is reset to the default.
    // Ignoring SIGPIPE here therefore reaches the tool unless the runner restores it.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    testhost::set_path(folder);

    Outcome outcome = run_tool(record(), {"infos"});

    // The path, the signal and the descriptor are put back before the first assertion that can end
    // the test early.
    testhost::restore_path();
    sigaction(SIGPIPE, &previous, nullptr);
    close(leaked);
    ASSERT_TRUE(outcome.output.has_value());
    EXPECT_EQ(outcome.output->find(marker), std::string::npos) << *outcome.output;
    EXPECT_NE(outcome.output->find("\"stdin\": \"/dev/null\""), std::string::npos)
        << *outcome.output;
    /* Signals 1 to 31; glibc keeps its own real-time ones for itself. */
    size_t at = outcome.output->find("\"ignored\": \"");
    ASSERT_NE(at, std::string::npos);
    guint64 ignored = g_ascii_strtoull(outcome.output->c_str() + at + 13, nullptr, 16);
    // Signal n is bit n-1 of the mask, so an inherited SIGPIPE, number 13, would show as 0x1000.
    EXPECT_EQ(ignored & 0x7fffffffu, 0u) << *outcome.output;
    for (const char *file : {"host-private-file", "meshcore-cli"})
        g_unlink((folder + "/" + file).c_str());
    g_rmdir(folder.c_str());
}

// A command such as recv may have nothing to say. The callback must then get an empty string, as
// NULL is kept for runs that gave no result.
TEST_F(Runner, EmptyOutputIsAnEmptyResultNotAFailure) {
    radio().control({"fault", "empty"});
    Outcome outcome = run_tool(record(), {"recv"});
    ASSERT_TRUE(outcome.output.has_value());
    EXPECT_EQ(*outcome.output, "");
}

// A NULL record and an empty command are both refused by the return value, and the callback is not
// called. Turning the loop for 100 ms gives a wrongly queued run time to show itself.
TEST_F(Runner, MissingRecordOrCommandStartsNothing) {
    int runs = radio().runs();
    bool called = false;
    auto cb = [&](meshcore::Connection *, meshcore::GCharPtr, const meshcore::tool::RunVerdict &) {
        called = true;
    };
    const auto user = meshcore::tool::RunPriority::User;
    EXPECT_FALSE(meshcore::tool::queue_run(nullptr, {"infos"}, user, cb));
    EXPECT_FALSE(meshcore::tool::queue_run(record(), {}, user, cb));
    testhost::run_for(100);
    EXPECT_FALSE(called);
    EXPECT_EQ(radio().runs(), runs);
    EXPECT_EQ(testhost::child_processes(), 0);
}

TEST_F(Runner, RunsOneAtATimeUserRunsFirstInOrder) {
    radio().control({"latency", "40"});
    std::vector<std::string> finished;
    int most_children = 0;
    // GLib takes a plain function pointer, so the lambda captures nothing and gets the counter
    // through its data argument.
    auto watch_children = [](gpointer data) -> gboolean {
        int *most = static_cast<int *>(data);
        *most = std::max(*most, testhost::child_processes());
        return G_SOURCE_CONTINUE;
    };
    // Sampling every 5 ms against a latency of 40 ms per run gives several looks at each process.
    guint sampler = g_timeout_add(5, watch_children, &most_children);

    using meshcore::tool::RunPriority;
    std::vector<std::pair<std::string, RunPriority>> asked = {
        {"bg1", RunPriority::Background}, {"user1", RunPriority::User},
        {"bg2", RunPriority::Background}, {"user2", RunPriority::User},
        {"bg3", RunPriority::Background}, {"user3", RunPriority::User}};
    // The log already holds the login's runs; only entries from this index on belong to the six
    // queued here.
    size_t earlier_runs = radio().argv_log().size();
    for (auto &[label, priority] : asked) {
        // A structured binding cannot be captured by name before C++20, so the label is copied
        // into the callback.
        meshcore::tool::queue_run(record(), {"chan", "1", label}, priority,
                             [&finished, label = label](meshcore::Connection *,
                                                        meshcore::GCharPtr,
                                                        const meshcore::tool::RunVerdict &) {
                                 finished.push_back(label);
                             });
    }
    // The loop has not turned since the first request, so all six still count as pending. Since
    // bg1 was asked first but must finish fourth, queueing may not start a run on the spot.
    EXPECT_EQ(meshcore::tool::pending_runs(record()->runner()), 6u);
    ASSERT_TRUE(testhost::run_until([&] { return finished.size() == 6; }, 20000));
    g_source_remove(sampler);

    std::vector<std::string> expected = {"user1", "user2", "user3", "bg1", "bg2", "bg3"};
    EXPECT_EQ(finished, expected);
    // The callbacks' order alone would not prove the order of the runs, so the label, the last
    // argument of each, is also read from the tool's log.
    std::vector<std::string> order;
    std::vector<std::string> argv_log = radio().argv_log();
    for (size_t i = earlier_runs; i < argv_log.size(); ++i)
        order.push_back(json_strings(argv_log[i]).back());
    EXPECT_EQ(order, expected) << "the tool saw the runs in another order";
    EXPECT_EQ(radio().overlaps(), 0);
    EXPECT_LE(most_children, 1);
    EXPECT_EQ(meshcore::tool::pending_runs(record()->runner()), 0u);
}

// Three runs are queued but the first hangs, so one is running and two are waiting when the
// account is disconnected. None of the three callbacks may fire.
TEST_F(Runner, FreeingTheRunnerKillsTheToolAndCallsNobodyBack) {
    radio().control({"fault", "hang"});
    bool called = false;
    auto cb = [&](meshcore::Connection *, meshcore::GCharPtr, const meshcore::tool::RunVerdict &) {
        called = true;
    };
    for (int i = 0; i < 3; ++i)
        meshcore::tool::queue_run(record(), {"recv"}, meshcore::tool::RunPriority::Background, cb);
    // Waits for the process to exist, so that the disconnect meets a running tool and not just a
    // queue.
    ASSERT_TRUE(testhost::run_until([] { return testhost::child_processes() == 1; }));
    int runs = radio().runs();
    testhost::disconnect(account_);
    /* Whether the killed tool is gone already when the runner is freed is
     * the kernel's race (a sleeping process dies at once); what counts is
     * that it does not stay. */
    EXPECT_TRUE(testhost::no_children_left());
    // Gives a surviving timer or queued run the chance to fire before the two checks.
    testhost::run_for(300);
    EXPECT_FALSE(called);
    EXPECT_EQ(radio().runs(), runs) << "a queued run started after the runner was freed";
}

TEST_F(Runner, TheMainLoopKeepsRunningWhileTheToolWorks) {
    radio().control({"fault", "delay", "2000"});
    int ticks = 0;
    // A tick every 50 ms allows about 40 in the two seconds the tool takes; asking for 15 leaves
    // room for a slow machine.
    guint ticker = g_timeout_add(
        50, [](gpointer data) -> gboolean { ++*static_cast<int *>(data); return TRUE; }, &ticks);
    Outcome outcome = run_tool(record(), {"infos"});
    g_source_remove(ticker);
    EXPECT_TRUE(outcome.output.has_value());
    /* A blocked loop would have ticked at most once in those two seconds. */
    EXPECT_GE(ticks, 15);
}

/* Hosts reap children themselves: Pidgin and Finch call waitpid(-1) when
 * SIGCHLD comes, bitlbee ignores SIGCHLD.  Runs must still end, with their
 * output, whichever reaper wins. */
void reap_everything(int) {
    // The handler can interrupt code that is about to read errno, and waitpid sets it, so the
    // value is kept and put back.
    int saved = errno;
    // Signals that arrive together may be merged into one, so it loops until nothing is left.
    // WNOHANG keeps it from waiting on a child that still runs.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// The parameter is the SIGCHLD disposition itself: a handler that reaps, or SIG_IGN, with which
// the kernel discards exit statuses and leaves no zombie to wait for.
class RunnerUnderReapingHost : public Runner,
                               public testing::WithParamInterface<void (*)(int)> {};

TEST_P(RunnerUnderReapingHost, RunsEndWithTheirOutput) {
    radio().control({"latency", "20"});
    struct sigaction action = {}, previous = {};
    action.sa_handler = GetParam();
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, &previous);
    // Repeated because who reaps first is a race that can go either way in each run. The loop uses
    // no fatal assertion, so the old disposition is always put back after it.
    for (int i = 0; i < 5; ++i) {
        Outcome outcome = run_tool(record(), {"infos"});
        EXPECT_TRUE(outcome.output.has_value()) << "run " << i;
    }
    sigaction(SIGCHLD, &previous, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Reapers, RunnerUnderReapingHost,
                         testing::Values(&reap_everything, SIG_IGN),
                         [](const testing::TestParamInfo<void (*)(int)> &info) {
                             return std::string(info.param == SIG_IGN ? "Ignored" : "WaitAny");
                         });

} // namespace
