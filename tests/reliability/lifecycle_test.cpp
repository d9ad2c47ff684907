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
    std::vector<std::string> lines = testhost::meshcore_lines();
    EXPECT_TRUE(lines.empty()) << "the closed connection still logged: " << lines.front();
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

/* Close while login is at one step, each step held open by a slow or stuck
 * tool run (or, first, before the probe has even started). */
struct CloseCase {
    const char *name;
    std::vector<std::vector<std::string>> radio_setup;
    /* What to do once logged in, before waiting; empty for the login steps. */
    std::function<void(MeshcoreProtocolData *)> after_login;
    std::function<bool()> reached;
};

bool one_tool_running() {
    return testhost::child_processes() == 1;
}

bool nth_run_of(const std::string &command, int n) {
    int started = 0;
    for (const std::string &line : testhost::meshcore_lines())
        started += line.rfind("Executing: ", 0) == 0 &&
                   line.find(" -b 115200 " + command) != std::string::npos;
    return started == n && one_tool_running();
}

void send_to_public(MeshcoreProtocolData *record) {
    meshcore_chat_send(record->gc, 0, "hello while closing", PURPLE_MESSAGE_SEND);
}

const CloseCase kCloseCases[] = {
    {"ProbeNotStarted", {}, nullptr, [] { return true; }},
    {"ProbeRunning", {{"fault", "delay", "5000", "--command", "infos"}}, nullptr,
     [] { return nth_run_of("infos", 1); }},
    {"ProbeHung", {{"fault", "hang", "--command", "infos"}}, nullptr,
     [] { return nth_run_of("infos", 1); }},
    {"DiscoveryRunning", {{"fault", "delay", "5000", "--command", "get_channels"}},
     [](MeshcoreProtocolData *r) { meshcore_discover_network(r); },
     [] { return nth_run_of("get_channels", 1); }},
    {"PollRunning", {{"fault", "delay", "5000", "--command", "sync_msgs"}},
     [](MeshcoreProtocolData *r) { meshcore_check_messages(r); },
     [] { return nth_run_of("sync_msgs", 1); }},
    {"PollOfSeveralRunning",
     {{"queue-chan", "0", "Ann: one"}, {"queue-chan", "0", "Ann: two"},
      {"queue-chan", "0", "Ann: three"},
      {"fault", "delay", "5000", "--command", "sync_msgs"}},
     [](MeshcoreProtocolData *r) { meshcore_check_messages(r); },
     [] { return nth_run_of("sync_msgs", 1); }},
    {"SendRunning", {{"fault", "delay", "5000", "--command", "public"}}, send_to_public,
     [] { return nth_run_of("public", 1); }},
    {"SendQueuedBehindPoll",
     {{"fault", "delay", "5000", "--command", "sync_msgs"}},
     [](MeshcoreProtocolData *r) {
         meshcore_check_messages(r);
         send_to_public(r);
     },
     [] { return nth_run_of("sync_msgs", 1); }},
};

void PrintTo(const CloseCase &c, std::ostream *os) {
    *os << c.name;
}

class CloseDuringWork : public Lifecycle, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringWork, LeavesNothingAndTheNextLoginWorks) {
    const CloseCase &c = GetParam();
    PurpleAccount *a = account();
    int pipes = open_pipes();
    for (const auto &args : c.radio_setup)
        radio().control(args);
    if (c.after_login) {
        ASSERT_TRUE(testhost::connect_and_wait(a));
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
        MeshcoreProtocolData *record = testhost::record_of(a);
        testhost::stop_timers(record);
        c.after_login(record);
    } else {
        testhost::connect(a);
    }
    ASSERT_TRUE(testhost::run_until(c.reached, 10000)) << "the step was never reached";
    testhost::disconnect(a);
    expect_nothing_left(radio(), pipes);

    radio().control({"clear-faults"});
    ASSERT_TRUE(testhost::connect_and_wait(a)) << "no login after the close";
    EXPECT_TRUE(testhost::log_has("meshcore-cli is working\n"));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    EXPECT_EQ(radio().overlaps(), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, CloseDuringWork, testing::ValuesIn(kCloseCases),
                         [](const testing::TestParamInfo<CloseCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
