/* The tool runner: every exchange with the radio goes through here.
 *
 * How a command flows:
 *   caller (login, a poll, a typed message, a /command)
 *     -> queue_run (or queue_radio_read), given the command's words: the
 *        record's serial options are put in front of them and the run
 *        joins the connection's
 *        one queue (what the user does ahead of background polling; the
 *        serial port carries one exchange at a time);
 *     -> the runner starts it from the main loop: one meshcore-cli process
 *        per run (posix_spawn, its own process group, pipes read through
 *        libpurple input watches), or one line written to the connection's
 *        long-running interactive tool when the session is in use;
 *     -> its reply: the whole standard output of a run, or the framed reply
 *        to the session's line; values the session pushes meanwhile go to
 *        the runner's owner (its on_push hook: messaging, as received
 *        messages);
 *     -> the verdict (verdict.h), judged from what the tool printed,
 *        since the tool exits 0 on nearly every failure and hosts that reap
 *        children lose the exit status; the owner is told of every verdict
 *        (its on_verdict hook: a radio lost mid-session ends the
 *        connection);
 *     -> the caller's callback, last, on the main thread, with the verdict.
 * Every run is bounded (30 s): a tool that hangs is ended with its process
 * group, and a complete reply it printed before still counts.
 * The runner owns the processes, pipes, watches and timers; freeing it (at
 * close) cancels every queued run and kills a running tool, and no callback
 * runs after that.  What the callback gets (`output`) is its own.
 *
 * Where each step is: runner.cpp (the queue, which command goes where,
 * the verdicts handed out), tool_run.cpp (one run as a process of its own,
 * its bound), session_driver.cpp (the live session's states: restarts,
 * fallback, renewal, the port watch), process.cpp (starting the tool,
 * reaping it), session.cpp and framing.cpp (the live session's process and
 * how its output splits into replies and pushes), verdict.cpp (how a run
 * ended), run.cpp (what the log says of a run; the replies of a chained
 * run).  Nothing here calls into messaging or the connection: the owner's
 * hooks (RunnerHooks) and the callbacks carry everything up.
 */
#ifndef MESHCORE_TOOL_H
#define MESHCORE_TOOL_H

#include "meshcore.h"

#include <functional>
#include <string>
#include <vector>

namespace meshcore {
namespace tool {

/* Who asked for a tool run decides where it joins the queue: what the user
 * does goes ahead of background polling, in the order the user did it.
 * Next goes ahead of everything queued: a run that must take the port right
 * after the one that just ended (the tool prints a delivery ack only while
 * a wait for it runs; one that comes meanwhile is lost). */
enum class RunPriority { Background, User, Next };

/* How a run ended, judged from its standard output and standard error. */
enum class RunFailure {
    None,          /* carried out; the output is the reply */
    ToolMissing,   /* meshcore-cli could not be started */
    PortMissing,   /* no such serial device */
    PortBusy,      /* another program holds the port */
    PortDenied,    /* no permission to open the port */
    PortUnusable,  /* the path is not a serial port */
    NoAnswer,      /* the port opened, the radio did not answer */
    Refused,       /* the radio or the tool refused the command */
    TimedOut,      /* the run bound fired before a complete reply */
    Killed,        /* the tool died by a signal before a complete reply */
    Exited,        /* the tool exited non-zero */
    Unreadable,    /* more output than any reply, or no reply form at all */
};

struct RunVerdict {
    RunFailure failure = RunFailure::None;
    /* For users, lower case, no final stop: "the radio did not answer". */
    std::string reason;
    /* The run may have been carried out although it is not known to be:
     * a send then "may have been sent". */
    bool outcome_unknown = false;
    /* The radio's port itself went away (unplugged): no later command
     * reaches the radio until it is back. */
    bool radio_gone = false;
};

/* The failures that mean no radio is reachable on the account's port. */
bool run_failure_means_no_radio(RunFailure failure);

/* Called on the main thread when a run ends, with how it ended.  `output`
 * is the tool's standard output on success (possibly empty; a complete
 * reply counts even when the tool then hung and was ended), the tool's JSON
 * refusal ({"error": ...}) as it printed it, or NULL on any other failure.
 * A run that is cancelled (the connection closed) never calls back. */
using RunCallback = std::function<void(meshcore::Connection *conn, GCharPtr output,
                                       const RunVerdict &verdict)>;

/* What the runner tells its owner, who hands them over when making it: the
 * runner judges runs and carries the session, and leaves what they mean to
 * the owner.  Either may be empty. */
struct RunnerHooks {
    /* A value the live session printed unasked (a message the radio
     * received), as the tool printed it. */
    std::function<void(const std::string &value)> on_push;
    /* A line of the live session's log of what the radio heard on air (a
     * packet record, "raw_hex" first), as the tool printed it. */
    std::function<void(const std::string &line)> on_heard;
    /* The live session told of a contact the radio heard advertise
     * ("advert") or found a new route to ("path_update"). */
    std::function<void(const char *kind)> on_contact_news;
    /* Every run's verdict, before the run's own callback; `words` are the
     * run's (command word first), or empty for what ended the session with
     * nothing in hand (its port went away). */
    std::function<void(const std::vector<std::string> &words, const RunVerdict &verdict)>
        on_verdict;
};

/* Queues one run of `words` (command word first).  FALSE, starting nothing
 * and logging nothing, when the record, its runner or the command is
 * missing, or the record is closing.  Never blocks. */
bool queue_run(meshcore::Connection *conn, std::vector<std::string> words, RunPriority priority,
               RunCallback callback);

/* Queues a read of the radio's channel list or contact list (`get_channels`,
 * `contacts`), or a command that picks a slot from the channel list
 * (`add_channel`).  The tool's live session answers these from the lists it
 * read when it started, and has no command that reads a channel slot again
 * (a channel renamed, emptied or moved on the radio, a contact added or
 * removed, a new advert: none of it shows there).  So while a session is in
 * use it is started again first, unless it started just now for the
 * commands still queued: a new session reads both lists from the radio, and
 * the command takes its answer from those.  Other commands queued meanwhile
 * wait for the new session.  Without a session it is a run as any. */
bool queue_radio_read(meshcore::Connection *conn, std::vector<std::string> words,
                      RunPriority priority, RunCallback callback);

/* The record's runner (its deleter cancels every queued run and kills a
 * running tool; no callback runs). */
ToolRunner *new_runner(meshcore::Connection *conn, RunnerHooks hooks);
/* Runs the connection's commands through one long-running interactive
 * tool, started now, instead of one run each.  The runner falls back to
 * one run per command for good when the session cannot start or fails
 * twice in a row; until the session is ready, queued runs wait for it. */
void use_session(ToolRunner *runner, bool on);
/* TRUE while commands go through a session (starting, live or restarting). */
bool session_in_use(const ToolRunner *runner);
/* TRUE while the live session logs what the radio hears (on_heard); its
 * `*since` changes with each session that starts logging, so that a log
 * that ran throughout is told from one that was broken off.  Run by run
 * there is no such log. */
bool hears_packets(const ToolRunner *runner, guint64 *since);
/* TRUE when the live session is ready and nothing runs or waits: a command
 * queued now goes to the radio at once. */
bool session_idle(const ToolRunner *runner);
/* True when `words` (command word first), queued now, would go through the
 * session rather than a run of its own. */
bool session_carries(const ToolRunner *runner, const std::vector<std::string> &words);
/* True while a run of `words` (command word first) waits
 * in the queue: the tool has not been handed it, so nothing it carries has
 * gone out.  A run once handed over never comes back to the queue. */
bool waits_in_queue(const ToolRunner *runner, const std::vector<std::string> &words);
/* Plugin unload: every tool process still given time to quit, or still to
 * be reaped, is let go of now (killed where it still runs), with every
 * watch and timer kept for it, so that none outlives our code. */
void end_watched_children();

/* The JSON values one run printed one after another (a chain of commands
 * such as `infos get_channels contacts`), each as its own text, in order.
 * Text between values that is not JSON is skipped; a value cut off at the
 * end is left out. */
std::vector<std::string> split_replies(const char *output);
/* The form of the one value a command of a chain prints. */
enum class ReplyForm { Object, Array };
/* The replies of a chain whose commands print one value each, one per
 * command in order, each of its command's form (`forms`); empty when the
 * output holds more or fewer values, or one of another form: a command that
 * printed nothing would hand the next command's reply to it, so the chain
 * is refused whole. */
std::vector<std::string> split_chain_replies(const char *output,
                                             const std::vector<ReplyForm> &forms);
/* `text` with every "channel_secret" value replaced: the debug log is
 * shared in bug reports, and a channel's secret lets anyone read it. */
std::string redact_secrets(const char *text);

} // namespace tool
} // namespace meshcore

#endif
