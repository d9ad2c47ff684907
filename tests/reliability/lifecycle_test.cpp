/* Logging in and out over and over, and closing at every point of login:
 * a closed connection leaves no process, descriptor, timer or queued run
 * behind, and holds no memory (the sanitizer build checks for leaks when
 * each case's process exits). */
#include "reliability_support.h"

#include <blist.h>
#include <server.h>

namespace {

using namespace reliability;

/* What a closed connection must not leave: the tool killed and reaped, its
 * pipe closed, and nothing of ours running afterwards. */
void expect_nothing_left(const testhost::Radio &radio, int pipes_before) {
    /* A killed tool is reaped through the main loop, never waited for. */
    EXPECT_TRUE(testhost::no_children_left()) << "a tool process outlived the close";
    EXPECT_EQ(open_pipes(), pipes_before) << "a pipe of a run was left open";
    testhost::reset_captured();
    int runs = radio.runs();
    testhost::run_for(2500); /* past the poll interval */
    EXPECT_EQ(radio.runs(), runs) << "a timer or a queued run survived the close";
    /* Nothing of the closed connection reaches the user either. */
    EXPECT_TRUE(testhost::captured().writes.empty()) << testhost::captured().writes[0].message;
    EXPECT_TRUE(testhost::captured().notices.empty());
    EXPECT_TRUE(testhost::captured().errors.empty());
    EXPECT_TRUE(testhost::captured().member_adds.empty());
}

int blist_nodes() {
    int n = 0;
    for (PurpleBlistNode *node = purple_blist_get_root(); node;
         node = purple_blist_node_next(node, TRUE))
        ++n;
    return n;
}

class Lifecycle : public HostTest {
protected:
    /* One login to its end, then close. */
    void cycle(PurpleAccount *a) {
        ASSERT_TRUE(testhost::connect_and_wait(a));
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
        testhost::disconnect(a);
        ASSERT_TRUE(testhost::no_children_left());
        testhost::reset_captured();
    }
};

/* A connection record with its tables, runner and strings is well over
 * this; libpurple's own tables (it indexes every live object for D-Bus)
 * grow in steps as they resize, which averages far below it.  Unreachable
 * leaks, however small, are the sanitizer build's to find. */
constexpr long kHeapBytesPerCycle = 1024;
/* libpurple's own pending sources (its delayed saves of accounts, buddy
 * list and statuses) exist once, whatever the number of cycles. */
constexpr int kLibpurpleSources = 6;

TEST_F(Lifecycle, LoginCloseCyclesLeaveNothingAndHoldNoMemory) {
    const int cycles = run_length(100, 1000);
    PurpleAccount *a = account();
    for (int i = 0; i < 5; ++i) /* libpurple's first logins set up its caches */
        cycle(a);
    int pipes = open_pipes();
    guint first_source = next_source_id();
    int nodes = blist_nodes();
    guint conversations = g_list_length(purple_get_conversations());
    long heap_before = heap_in_use();
    for (int i = 0; i < cycles; ++i) {
        cycle(a);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "at cycle " << i;
            return;
        }
    }
    clear_conversation_histories();
    long growth = heap_in_use() - heap_before;
    EXPECT_LT(growth, cycles * kHeapBytesPerCycle) << growth << " bytes over " << cycles;
    EXPECT_EQ(blist_nodes(), nodes) << "logins added to the buddy list again and again";
    EXPECT_EQ(g_list_length(purple_get_conversations()), conversations);
    EXPECT_LE(live_sources_since(first_source), kLibpurpleSources);
    expect_nothing_left(radio(), pipes);
    EXPECT_EQ(radio().overlaps(), 0);
}

/* Close while login is at one step, or while a poll, a pass or a send is
 * under way, each step held open by a slow or stuck tool run (or, first,
 * before the probe has even started). */
struct CloseCase {
    const char *name;
    std::vector<std::vector<std::string>> radio_setup;
    /* What to do once logged in, before waiting; empty for the login steps. */
    std::function<void(meshcore::Connection *)> after_login;
    /* Whether the step is under way, judged by the runs from index `from`
     * on (the ones the case started, not sign-on's own). */
    std::function<bool(const testhost::Radio &, size_t from)> reached;
    /* What the close tells the user (the start of its one error write in
     * a conversation), or NULL when it must write nothing. */
    const char *told_at_close = nullptr;
    testhost::Transport transport = testhost::Transport::PerRun;
};

bool one_tool_running() {
    return testhost::child_processes() == 1;
}

/* The radio's latest run, one of those from index `from` on, begins with
 * `command` (the word after the tool's options), and the tool is still on
 * it. */
bool first_run_of(const testhost::Radio &radio, size_t from, const std::string &command) {
    std::vector<std::string> runs = radio.argv_log();
    return runs.size() > from &&
           runs.back().find("\"-b\",\"115200\",\"" + command + "\"") != std::string::npos &&
           one_tool_running();
}

/* A session's tool runs from login on: it has been handed `command`. */
bool session_was_handed(const testhost::Radio &radio, size_t from, const std::string &command) {
    std::vector<std::string> runs = radio.argv_log();
    for (size_t i = from; i < runs.size(); ++i)
        if (runs[i].find("\"" + command + "\"") != std::string::npos)
            return true;
    return false;
}

void send_to_public(meshcore::Connection *record) {
    meshcore_chat_send(record->gc(), 0, "hello while closing", PURPLE_MESSAGE_SEND);
}

constexpr const char *kMaybeSent = "Message may have been sent";

const CloseCase kCloseCases[] = {
    {"ProbeNotStarted", {}, nullptr, [](const testhost::Radio &, size_t) { return true; }},
    {"ProbeRunning", {{"fault", "delay", "5000", "--command", "infos"}}, nullptr,
     [](const testhost::Radio &r, size_t from) { return first_run_of(r, from, "infos"); }},
    {"ProbeHung", {{"fault", "hang", "--command", "infos"}}, nullptr,
     [](const testhost::Radio &r, size_t from) { return first_run_of(r, from, "infos"); }},
    {"DiscoveryRunning",
     {{"channel", "3", "#late"}, {"fault", "delay", "5000", "--command", "get_channels"}},
     [](meshcore::Connection *r) { meshcore_discover_network(r); },
     [](const testhost::Radio &r, size_t from) { return first_run_of(r, from, "get_channels"); }},
    {"PollRunning", {{"fault", "delay", "5000", "--command", "sync_msgs"}},
     [](meshcore::Connection *r) { meshcore_check_messages(r); },
     [](const testhost::Radio &r, size_t from) { return first_run_of(r, from, "sync_msgs"); }},
    {"PollOfSeveralRunning",
     {{"queue-chan", "0", "Ann: one"}, {"queue-chan", "0", "Ann: two"},
      {"queue-chan", "0", "Ann: three"},
      {"fault", "delay", "5000", "--command", "sync_msgs"}},
     [](meshcore::Connection *r) { meshcore_check_messages(r); },
     [](const testhost::Radio &r, size_t from) { return first_run_of(r, from, "sync_msgs"); }},
    /* The text is with the tool: nobody knows whether it went on air. */
    {"SendRunning", {{"fault", "delay", "5000", "--command", "public"}}, send_to_public,
     [](const testhost::Radio &r, size_t from) { return first_run_of(r, from, "public"); }, kMaybeSent},
    /* Typed as the poll is queued, the text goes first and is sent before
     * the close: nothing is left to tell. */
    {"SendAheadOfAQueuedPoll",
     {{"fault", "delay", "5000", "--command", "sync_msgs"}},
     [](meshcore::Connection *r) {
         meshcore_check_messages(r);
         send_to_public(r);
     },
     [](const testhost::Radio &r, size_t from) { return first_run_of(r, from, "sync_msgs"); }},
    /* Typed while the poll is with the tool, the text waits behind it and
     * never reaches the radio: not "may have been sent", which would leave
     * the user unsure whether to send it again. */
    {"SendQueuedBehindPoll",
     {{"fault", "delay", "5000", "--command", "sync_msgs"}},
     [](meshcore::Connection *r) {
         meshcore_check_messages(r);
         testhost::run_until(one_tool_running);
         send_to_public(r);
     },
     [](const testhost::Radio &r, size_t from) { return first_run_of(r, from, "sync_msgs"); }, "Message not sent"},
    {"SendRunningInASession", {{"fault", "delay", "3000", "--command", "public"}},
     send_to_public, [](const testhost::Radio &r, size_t from) { return session_was_handed(r, from, "public"); },
     kMaybeSent, testhost::Transport::Session},
};

void PrintTo(const CloseCase &c, std::ostream *os) {
    *os << c.name;
}

class CloseDuringWork : public Lifecycle, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringWork, LeavesNothingAndTheNextLoginWorks) {
    const CloseCase &c = GetParam();
    PurpleAccount *a = account("tester", c.transport);
    int pipes = open_pipes();
    size_t from = 0;
    auto set_up_radio = [&] {
        for (const auto &args : c.radio_setup)
            radio().control(args);
    };
    if (c.after_login) {
        /* Set up once sign-on (and its fetch of what waits) is done, so
         * that the step is the one the case starts. */
        ASSERT_TRUE(testhost::connect_and_wait(a));
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
        meshcore::Connection *record = testhost::record_of(a);
        testhost::stop_timers(record);
        /* A host that ignores SIGCHLD (bitlbee) lets the runner see a run's
         * end before its process has gone: let sign-on's last run go first,
         * so that the running tool the steps look for is theirs. */
        ASSERT_TRUE(tool_processes_settle_at(c.transport == testhost::Transport::Session));
        from = radio().argv_log().size();
        set_up_radio();
        c.after_login(record);
    } else {
        set_up_radio();
        testhost::connect(a);
    }
    ASSERT_TRUE(testhost::run_until([&] { return c.reached(radio(), from); }, 10000))
        << "the step was never reached";
    int entries = blist_nodes();
    testhost::reset_captured();
    testhost::disconnect(a);
    ASSERT_TRUE(testhost::no_children_left()) << "a tool process outlived the close";
    const std::vector<testhost::ConvWrite> told = testhost::captured().writes;
    if (c.told_at_close) {
        ASSERT_EQ(told.size(), 1u) << "the user must be told once what became of the text";
        EXPECT_TRUE(told[0].flags & PURPLE_MESSAGE_ERROR);
        EXPECT_EQ(told[0].message.rfind(c.told_at_close, 0), 0u) << told[0].message;
    } else {
        for (const testhost::ConvWrite &w : told)
            ADD_FAILURE() << "the close wrote: " << w.message;
    }
    expect_nothing_left(radio(), pipes);
    EXPECT_EQ(blist_nodes(), entries) << "the closed connection's work changed the buddy list";

    radio().control({"clear-faults"});
    ASSERT_TRUE(testhost::connect_and_wait(a)) << "no login after the close";
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_TRUE(purple_account_is_connected(a));
    EXPECT_EQ(radio().overlaps(), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, CloseDuringWork, testing::ValuesIn(kCloseCases),
                         [](const testing::TestParamInfo<CloseCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
