/* The fault matrix: every way the tool can misbehave, during a poll, a
 * discovery pass and a send, in the real libpurple host against the stand-in
 * tool's injected faults.  For each: the host's loop keeps running, the
 * account stays online, the next run after the fault works, no message is
 * delivered twice or lost, no process is left behind, and a failed send's
 * notice says whether the text may be on air and why.  A poll finds a
 * message that waited since before the fault, a pass finds a channel added
 * since the last one, a send sends "first message"; then the same operation
 * runs again without the fault.  Run by run and through the live session. */
#include "connection/connection_probe.h"
#include "reliability_support.h"
#include "tool/session.h"

#include <blist.h>
#include <glib/gstdio.h>

#include <sys/stat.h>

namespace {

using namespace reliability;

enum class PathFault { None, Missing, NotExecutable };
enum class Op { Poll, Discovery, Send };

/* What an operation makes of a fault, as the user and the radio see it:
 * the waiting message arrives, the new channel is added, the message goes
 * out (and the user is told). */
struct Outcome {
    bool poll_works;
    bool discovery_works;
    bool send_reported;
    bool send_reaches_radio;
    /* A send the fault cut short: nobody knows whether the text went on
     * air, and the user is told so instead of "not sent". */
    bool send_outcome_unknown = false;
    /* The reason a failed send's notice gives, where the fault has its own. */
    const char *send_why = nullptr;
    /* The waiting message may come only after the faulty poll. */
    bool message_may_come_later = false;
};

const Outcome kAllWork = {true, true, true, true};

/* One misbehaviour of the tool, and what each operation makes of it, run
 * by run and in the live session. */
struct Fault {
    const char *name;
    std::vector<std::string> injected; /* meshcore-sim fault arguments */
    PathFault path;
    bool slow; /* the faulty run takes seconds */
    Outcome per_run;
    Outcome session;
};

/* What a failed send's notice says, and whether the text may be on air. */
Outcome not_sent(const char *why) {
    return {false, false, false, false, false, why};
}
Outcome may_have_been_sent(const char *why) {
    return {false, false, false, false, true, why};
}
/* In a live session the radio's messages come by themselves, whatever
 * becomes of a poll: before the faulty one, or after it (also from a
 * session started again in place of one the fault ended). */
Outcome pushed_anyway(Outcome outcome) {
    outcome.poll_works = true;
    outcome.message_may_come_later = true;
    return outcome;
}
/* The session ended with the command in it (it is started again). */
const Outcome kSessionEnded = pushed_anyway(may_have_been_sent("the radio tool's session ended"));

/* A discovery pass starts the session again, for the tool answers the
 * channel list inside a session from what it read at its start: with the
 * tool gone, that fails, and the account goes on run by run.  Polls and
 * sends still go through the session started at login. */
const Outcome kSessionCannotRenew = {true, false, true, true};

/* The session was started at login, before the tool went missing: what
 * runs through it still works, but for a pass that needs a new session.
 * Output that is no reply at all (blank, not JSON) is no answer to the
 * session's command. */
const Fault kFaults[] = {
    {"MissingFromPath", {}, PathFault::Missing, false,
     not_sent("meshcore-cli could not be started"), kSessionCannotRenew},
    {"NotExecutable", {}, PathFault::NotExecutable, false,
     not_sent("meshcore-cli could not be started"), kSessionCannotRenew},
    {"Exit1", {"exit", "1"}, PathFault::None, false,
     not_sent("the radio tool failed (exit status 1)"), kSessionEnded},
    {"Exit3", {"exit", "3"}, PathFault::None, false,
     not_sent("the radio tool failed (exit status 3)"), kSessionEnded},
    {"Exit255", {"exit", "255"}, PathFault::None, false,
     not_sent("the radio tool failed (exit status 255)"), kSessionEnded},
    {"KilledBySignal", {"signal", "KILL"}, PathFault::None, false,
     may_have_been_sent("the radio tool was killed by signal 9"), kSessionEnded},
    {"Hang", {"hang"}, PathFault::None, true,
     may_have_been_sent("the radio tool did not finish in time"), kSessionEnded},
    {"Slow10s", {"delay", "10000"}, PathFault::None, true, kAllWork, kAllWork},
    {"EmptyOutput", {"empty"}, PathFault::None, false, not_sent("no answer from the radio"),
     pushed_anyway(not_sent("no answer from the radio"))},
    {"Garbage", {"garbage"}, PathFault::None, false, not_sent("unexpected answer from the radio"),
     pushed_anyway(not_sent("no answer from the radio"))},
    /* The tool had the command before it flooded its output, in a session
     * as run by run: the text may have reached the radio. */
    {"TenMegabytes", {"huge", "10000000"}, PathFault::None, false,
     may_have_been_sent("the radio tool printed more than any reply"),
     pushed_anyway(may_have_been_sent("the radio tool printed more than any reply"))},
    /* A received message with bytes that are not UTF-8, in place of any
     * reply: not JSON at all (JSON is UTF-8), so it is refused whole. */
    {"InvalidUtf8", {"invalid-utf8"}, PathFault::None, false,
     not_sent("unexpected answer from the radio"),
     pushed_anyway(not_sent("unexpected answer from the radio"))},
    {"ErrorLine", {"error-line"}, PathFault::None, false,
     not_sent("the radio's port could not be opened"),
     pushed_anyway(not_sent("the radio's port could not be opened"))},
    {"JsonError", {"json-error"}, PathFault::None, false, not_sent("timeout"),
     pushed_anyway(not_sent("timeout"))},
    /* The tool answers, then does not end.  The radio has already handed a
     * message over, or put a text on air: the complete reply counts, so
     * the message is shown exactly once and the send is reported sent,
     * never "not sent" (which would have the user send it again). */
    {"PrintThenHang", {"print-hang"}, PathFault::None, true, kAllWork, kAllWork},
    {"ChildHoldsThePipe", {"fork-hold"}, PathFault::None, false, kAllWork, kAllWork},
    {"StoppedItself", {"stop"}, PathFault::None, true, kAllWork, kAllWork},
    /* No radio on the port: nothing happened, and the user is told why. */
    {"PortBusy", {"busy"}, PathFault::None, false, not_sent("the radio's port could not be opened"),
     pushed_anyway(not_sent("the radio's port could not be opened"))},
    /* Run by run the tool gives up before the command is written; a
     * session's radio was open, and took the command before it fell
     * silent. */
    {"RadioSilent", {"silent"}, PathFault::None, false, not_sent("the radio did not answer"),
     pushed_anyway(may_have_been_sent("the radio did not answer"))},
};

/* Faults the bound on a run has to end. */
bool bound_ends_it(const Fault &fault) {
    static const std::vector<std::string> kinds = {"hang", "print-hang", "stop"};
    return !fault.injected.empty() &&
           std::find(kinds.begin(), kinds.end(), fault.injected[0]) != kinds.end();
}

/* Faults of how a run of the tool ends after its reply. */
bool ends_a_run_only(const Fault &fault) {
    static const std::vector<std::string> kinds = {"print-hang", "fork-hold", "stop"};
    return !fault.injected.empty() &&
           std::find(kinds.begin(), kinds.end(), fault.injected[0]) != kinds.end();
}

/* Faults that differ from success only in the exit status. */
bool only_the_status_tells(const Fault &fault) {
    return !fault.injected.empty() &&
           (fault.injected[0] == "exit" || fault.injected[0] == "signal");
}

struct MatrixCase {
    Fault fault;
    Op op;
};

const char *op_name(Op op) {
    switch (op) {
    case Op::Poll: return "Poll";
    case Op::Discovery: return "Discovery";
    case Op::Send: return "Send";
    }
    return "?";
}

const char *first_command(Op op) {
    switch (op) {
    case Op::Poll: return "sync_msgs";
    case Op::Discovery: return "get_channels";
    case Op::Send: return "public";
    }
    return "";
}

void PrintTo(const MatrixCase &c, std::ostream *os) {
    *os << c.fault.name << " during " << op_name(c.op);
}

std::vector<MatrixCase> all_cases() {
    std::vector<MatrixCase> cases;
    for (const Fault &fault : kFaults)
        for (Op op : {Op::Poll, Op::Discovery, Op::Send})
            cases.push_back({fault, op});
    return cases;
}

using testhost::writes_containing;

int chats_named(PurpleAccount *account, const char *name) {
    int n = 0;
    for (PurpleBlistNode *node = purple_blist_get_root(); node;
         node = purple_blist_node_next(node, TRUE))
        if (PURPLE_BLIST_NODE_IS_CHAT(node) &&
            purple_chat_get_account(PURPLE_CHAT(node)) == account &&
            g_strcmp0(purple_chat_get_name(PURPLE_CHAT(node)), name) == 0)
            ++n;
    return n;
}

/* The account's channels as the user sees them: its buddy-list chat entries
 * (name and channel number) and its chat conversations, sorted. */
std::vector<std::string> channels_shown(PurpleAccount *account) {
    std::vector<std::string> shown;
    for (PurpleBlistNode *node = purple_blist_get_root(); node;
         node = purple_blist_node_next(node, TRUE))
        if (PURPLE_BLIST_NODE_IS_CHAT(node) &&
            purple_chat_get_account(PURPLE_CHAT(node)) == account) {
            GHashTable *components = purple_chat_get_components(PURPLE_CHAT(node));
            shown.push_back(std::string("entry ") + purple_chat_get_name(PURPLE_CHAT(node)) +
                            " #" +
                            static_cast<const char *>(g_hash_table_lookup(components, "channel_id")
                                                          ?: "-"));
        }
    for (GList *c = purple_get_conversations(); c; c = c->next) {
        auto *conv = static_cast<PurpleConversation *>(c->data);
        if (purple_conversation_get_account(conv) == account &&
            purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_CHAT &&
            !purple_conv_chat_has_left(PURPLE_CONV_CHAT(conv)))
            shown.push_back(std::string("open ") + purple_conversation_get_name(conv));
    }
    std::sort(shown.begin(), shown.end());
    return shown;
}

class FaultMatrix : public HostTest, public testing::WithParamInterface<MatrixCase> {
protected:
    void TearDown() override {
        if (!fake_tool_dir_.empty()) {
            g_unlink((fake_tool_dir_ + "/meshcore-cli").c_str());
            g_rmdir(fake_tool_dir_.c_str());
        }
        HostTest::TearDown();
    }

    void inject(const Fault &fault, Op op) {
        if (fault.path == PathFault::None) {
            std::vector<std::string> args = {"fault"};
            args.insert(args.end(), fault.injected.begin(), fault.injected.end());
            args.insert(args.end(), {"--command", first_command(op)});
            radio().control(args);
            return;
        }
        gchar *dir = g_dir_make_tmp("meshcore-faulty-path-XXXXXX", nullptr);
        fake_tool_dir_ = dir;
        g_free(dir);
        if (fault.path == PathFault::NotExecutable) {
            std::string tool = fake_tool_dir_ + "/meshcore-cli";
            g_file_set_contents(tool.c_str(), "#!/bin/sh\necho '{}'\n", -1, nullptr);
            g_chmod(tool.c_str(), 0644);
        }
        testhost::set_path(fake_tool_dir_, true);
    }

    void clear(const Fault &fault) {
        if (fault.path == PathFault::None)
            radio().control({"clear-faults"});
        else
            testhost::restore_path();
    }

    /* Starts the operation; `text` is what a send sends. */
    void start(Op op, meshcore::Connection *record, const char *text) {
        switch (op) {
        case Op::Poll:
            /* A live session polls only now and then; this is such a time. */
            meshcore::connection::poll_at_next_tick(record);
            meshcore_check_messages(record);
            break;
        case Op::Discovery: meshcore_discover_network(record); break;
        case Op::Send:
            meshcore_chat_send(record->gc(), 0, text, PURPLE_MESSAGE_SEND);
            break;
        }
    }

    std::string fake_tool_dir_;
};

const char *kWaiting = "waiting since before the fault";

/* What the faulty run itself did, and did not do; `channels_before` is what
 * channels_shown() gave before it. */
void expect_during_fault(const Outcome &fault, Op op, PurpleAccount *a,
                         const std::vector<std::string> &channels_before) {
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        EXPECT_TRUE(g_utf8_validate(w.message.c_str(), -1, nullptr)) << w.message;
    switch (op) {
    case Op::Poll:
        if (fault.message_may_come_later) {
            EXPECT_LE(writes_containing(kWaiting, PURPLE_MESSAGE_RECV), 1);
        } else {
            EXPECT_EQ(writes_containing(kWaiting, PURPLE_MESSAGE_RECV), fault.poll_works ? 1 : 0);
        }
        break;
    case Op::Discovery:
        EXPECT_EQ(chats_named(a, "#late"), fault.discovery_works ? 1 : 0);
        /* A failed pass leaves every channel the user has as it was. */
        if (!fault.discovery_works) {
            EXPECT_EQ(channels_shown(a), channels_before);
        }
        break;
    case Op::Send:
        EXPECT_EQ(writes_containing("first message", PURPLE_MESSAGE_SEND),
                  fault.send_reported ? 1 : 0);
        EXPECT_EQ(writes_containing("first message", PURPLE_MESSAGE_ERROR),
                  fault.send_reported ? 0 : 1)
            << "a failed send must tell the user, once";
        if (!fault.send_reported) {
            const char *told = fault.send_outcome_unknown ? "Message may have been sent ("
                                                          : "Message not sent (";
            EXPECT_EQ(writes_containing(told, PURPLE_MESSAGE_ERROR), 1)
                << "the notice must say whether the text may be on air";
            /* The channel's own write, which every host shows. */
            for (const testhost::ConvWrite &w : testhost::captured().writes) {
                if (w.flags & PURPLE_MESSAGE_ERROR) {
                    EXPECT_EQ(w.who, "Meshcore");
                }
            }
            if (fault.send_why) {
                EXPECT_EQ(writes_containing(std::string(told) + fault.send_why,
                                            PURPLE_MESSAGE_ERROR),
                          1)
                    << "the notice does not say why: " << fault.send_why;
            }
        }
        break;
    }
}

int sent_with(const testhost::Radio &radio, const char *text) {
    int n = 0;
    for (const std::string &line : radio.sent())
        n += line.find(text) != std::string::npos;
    return n;
}

/* After the same operation ran again without the fault. */
void expect_after_recovery(const Outcome &fault, Op op, PurpleAccount *a,
                           const testhost::Radio &radio) {
    meshcore::Connection *record = testhost::record_of(a);
    EXPECT_TRUE(purple_account_is_connected(a));
    EXPECT_TRUE(record && record->connected()) << "the connection took itself for gone";
    switch (op) {
    case Op::Poll:
        EXPECT_EQ(writes_containing(kWaiting, PURPLE_MESSAGE_RECV), 1)
            << "the waiting message was lost or delivered twice";
        EXPECT_EQ(radio.inbox(), 0);
        break;
    case Op::Discovery:
        EXPECT_EQ(chats_named(a, "#late"), 1);
        EXPECT_NE(purple_find_chat(record->gc(), 3), nullptr);
        break;
    case Op::Send:
        EXPECT_EQ(sent_with(radio, "first message"), fault.send_reaches_radio ? 1 : 0)
            << "sent again, or reported sent and lost";
        EXPECT_EQ(sent_with(radio, "second message"), 1);
        EXPECT_EQ(writes_containing("second message", PURPLE_MESSAGE_SEND), 1);
        break;
    }
}

TEST_P(FaultMatrix, HostCarriesOnAndTheNextRunWorks) {
    const Fault &fault = GetParam().fault;
    const Op op = GetParam().op;
    const Outcome &expected = in_session() ? fault.session : fault.per_run;
    if (!in_session() && only_the_status_tells(fault) && testhost::host_reaps_children())
        GTEST_SKIP() << "this host reaps the tool itself: the exit status that alone tells "
                        "this fault from success is not seen";
    if (in_session() && ends_a_run_only(fault))
        GTEST_SKIP() << "a fault of how a run of the tool ends; a session does not end "
                        "after its reply";
    /* Channels a failed pass must leave alone, the slots between empty. */
    if (op == Op::Discovery) {
        radio().control({"channel", "2", "Ops"});
        radio().control({"channel", "5", "General"});
    }
    PurpleAccount *a = online();
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    if (bound_ends_it(fault))
        meshcore::tool::set_run_timeout_ms(record->runner(), 1000);
    radio().control({"queue-chan", "0", std::string("Ann: ") + kWaiting});
    radio().control({"channel", "3", "#late"});
    testhost::reset_captured();
    const std::vector<std::string> channels_before = channels_shown(a);
    if (op == Op::Discovery) {
        ASSERT_EQ(channels_before.size(), 6u) << "three entries, three open channels";
    }

    /* The fault, with a ticker that only a running main loop advances. */
    inject(fault, op);
    int ticks = 0;
    guint ticker = g_timeout_add(
        20, [](gpointer n) -> gboolean { ++*static_cast<int *>(n); return TRUE; }, &ticks);
    start(op, record, "first message");
    ASSERT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }, 30000))
        << "the faulty run never ended";
    g_source_remove(ticker);
    clear(fault);
    if (fault.slow) {
        EXPECT_GE(ticks, 25) << "the host's loop stalled while the tool was slow";
    }
    EXPECT_TRUE(testhost::run_until(
        [] { return testhost::child_processes() <= idle_tool_processes(); }, 5000))
        << "the faulty run left a process";
    expect_during_fault(expected, op, a, channels_before);

    /* The next run of the same kind works, and nothing comes twice. */
    start(op, record, "second message");
    ASSERT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }, 30000));
    expect_after_recovery(expected, op, a, radio());
    /* No process is left but a live session (the account may have gone on
     * run by run). */
    EXPECT_TRUE(tool_processes_settle_at(meshcore::tool::session_in_use(record->runner()) ? 1 : 0))
        << testhost::child_processes() << " processes";
    EXPECT_EQ(radio().overlaps(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllFaults, FaultMatrix, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<MatrixCase> &info) {
                             return std::string(info.param.fault.name) + "During" +
                                    op_name(info.param.op);
                         });

/* ---- the same with a live session ----
 *
 * The session's own failures, each during a poll, a discovery pass and a
 * send: the session exits in the middle of the command, prints garbage in
 * place of the reply, hangs, the radio pushes a message between the command
 * and its reply, or the radio stops answering and the tool says so.  For
 * each: the host carries on, the account stays online, the message that was
 * waiting is shown exactly once, a send is reported once (sent or failed)
 * and never repeated, the next command works (in a session started again
 * where the old one broke), and closing leaves no process. */
namespace session_matrix {

struct SessionFault {
    const char *name;
    std::vector<std::string> injected; /* a meshcore-sim fault, or none */
    bool push_inside;                  /* the message arrives with the command */
    bool restarts;                     /* the session is started again */
    bool poll_works;
    bool discovery_works;
    bool send_sent;
};

const SessionFault kSessionFaults[] = {
    {"ExitsMidCommand", {"exit", "1"}, false, true, false, false, false},
    {"PrintsGarbage", {"garbage"}, false, false, false, false, false},
    {"Hangs", {"hang"}, false, true, false, false, false},
    {"PushBetweenCommandAndReply", {}, true, false, true, true, true},
    {"RadioStopsAnswering", {"error-line"}, false, false, false, false, false},
};

struct SessionCase {
    SessionFault fault;
    Op op;
};

void PrintTo(const SessionCase &c, std::ostream *os) {
    *os << c.fault.name << " during " << op_name(c.op);
}

std::vector<SessionCase> all_session_cases() {
    std::vector<SessionCase> cases;
    for (const SessionFault &fault : kSessionFaults)
        for (Op op : {Op::Poll, Op::Discovery, Op::Send})
            cases.push_back({fault, op});
    return cases;
}

class SessionFaultMatrix : public HostTest, public testing::WithParamInterface<SessionCase> {
protected:
    void start(Op op, meshcore::Connection *record, const char *text) {
        switch (op) {
        case Op::Poll: meshcore_check_messages(record); break;
        case Op::Discovery: meshcore_discover_network(record); break;
        case Op::Send: meshcore_chat_send(record->gc(), 0, text, PURPLE_MESSAGE_SEND); break;
        }
    }
};

TEST_P(SessionFaultMatrix, EverythingShownOnceEverySendReportedOnce) {
    const SessionFault &fault = GetParam().fault;
    const Op op = GetParam().op;
    PurpleAccount *a = online("tester", testhost::Transport::Session);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(meshcore::tool::session_in_use(record->runner()));
    testhost::stop_timers(record);
    /* The poll timer's first tick (contacts, then a poll), after which the
     * session's messages go out as they come. */
    ASSERT_TRUE(testhost::poll_once(record));
    meshcore::connection::poll_at_next_tick(record);
    meshcore::tool::set_run_timeout_ms(record->runner(), 1000);
    radio().control({"channel", "3", "#late"});
    int runs_before = radio().runs();
    testhost::reset_captured();

    if (!fault.injected.empty()) {
        std::vector<std::string> args = {"fault"};
        args.insert(args.end(), fault.injected.begin(), fault.injected.end());
        args.insert(args.end(), {"--command", first_command(op)});
        radio().control(args);
    }
    /* Queued with the fault in place: a session pushes what reaches the
     * radio, so only a fault that holds the command holds the message. */
    if (fault.push_inside || !fault.injected.empty())
        radio().control({"queue-chan", "0", std::string("Ann: ") + kWaiting});
    int ticks = 0;
    guint ticker = g_timeout_add(
        20, [](gpointer n) -> gboolean { ++*static_cast<int *>(n); return TRUE; }, &ticks);
    start(op, record, "first message");
    ASSERT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }, 30000))
        << "the faulty command never ended";
    radio().control({"clear-faults"});
    /* A discovery pass starts the session again first: a new session reads
     * the radio's channel list, where the old one would answer from the
     * list it read at its start. */
    const bool renews = op == Op::Discovery;
    if (fault.restarts) {
        EXPECT_TRUE(testhost::log_has("meshcore-cli session failed ("));
    }
    if (op == Op::Send) {
        EXPECT_EQ(writes_containing("first message", PURPLE_MESSAGE_SEND), fault.send_sent ? 1 : 0);
        EXPECT_EQ(writes_containing("first message", PURPLE_MESSAGE_ERROR), fault.send_sent ? 0 : 1)
            << "a failed send must tell the user, once";
    }
    if (op == Op::Discovery && fault.discovery_works) {
        EXPECT_EQ(chats_named(a, "#late"), 1);
    }

    /* The next command of the same kind works; nothing comes twice. */
    start(op, record, "second message");
    ASSERT_TRUE(testhost::run_until([&] { return testhost::runs_done(record); }, 30000));
    ASSERT_TRUE(testhost::run_until(
        [&] { return writes_containing(kWaiting, PURPLE_MESSAGE_RECV) >= 1; }, 10000))
        << "the waiting message was lost";
    testhost::run_until([] { return false; }, 300); /* a double would show by now */
    g_source_remove(ticker);
    EXPECT_GE(ticks, 5) << "the host's loop stalled";
    EXPECT_TRUE(purple_account_is_connected(a));
    EXPECT_EQ(writes_containing(kWaiting, PURPLE_MESSAGE_RECV), 1) << "shown twice";
    EXPECT_EQ(radio().inbox(), 0);
    switch (op) {
    case Op::Poll: break;
    case Op::Discovery: EXPECT_EQ(chats_named(a, "#late"), 1); break;
    case Op::Send:
        EXPECT_EQ(sent_with(radio(), "first message"), fault.send_sent ? 1 : 0)
            << "sent again, or reported sent and lost";
        EXPECT_EQ(sent_with(radio(), "second message"), 1);
        EXPECT_EQ(writes_containing("second message", PURPLE_MESSAGE_SEND), 1);
        break;
    }
    EXPECT_TRUE(meshcore::tool::session_in_use(record->runner())) << "fell back after one failure";
    /* Two discovery passes, each in a new session, and one more where the
     * fault broke a session. */
    int started = (renews ? 2 : 0) + (fault.restarts ? 1 : 0);
    testhost::run_until(
        [&] { return radio().runs() - runs_before == started && testhost::child_processes() == 1; },
        5000);
    EXPECT_EQ(radio().runs() - runs_before, started) << "tool processes started";
    EXPECT_EQ(testhost::child_processes(), 1) << "one session, nothing else";
    EXPECT_EQ(radio().overlaps(), 0);

    testhost::disconnect(a);
    EXPECT_TRUE(testhost::run_until(
        [] { return meshcore::tool::sessions_closing() == 0 && testhost::child_processes() == 0; },
        5000))
        << "closing left a process";
}

INSTANTIATE_TEST_SUITE_P(AllSessionFaults, SessionFaultMatrix,
                         testing::ValuesIn(all_session_cases()),
                         [](const testing::TestParamInfo<SessionCase> &info) {
                             return std::string(info.param.fault.name) + "During" +
                                    op_name(info.param.op);
                         });

} // namespace session_matrix

} // namespace
