/* A headless libpurple host for the tests.
 *
 * It starts the real libpurple core with GLib main-loop ui ops, a private
 * user directory and capturing debug, conversation and request ui ops, and
 * registers the plugin's real code as a protocol.  Tests create accounts on
 * a simulated radio (the stand-in meshcore-cli) and run the main loop until
 * what they expect has happened. */
#ifndef MESHCORE_TEST_PURPLE_HOST_H
#define MESHCORE_TEST_PURPLE_HOST_H

#include "meshcore.h"
#include "tool/runner_probe.h"

#include <debug.h>
#include <notify.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace testhost {

struct DebugLine {
    PurpleDebugLevel level;
    std::string category;
    std::string text;
};

struct ConvWrite {
    std::string conversation; /* conversation name */
    PurpleConversationType type;
    std::string who;
    std::string message;
    PurpleMessageFlags flags;
    time_t when;
    /* It came through the IM's or the chat's own write operation, as
     * bitlbee needs: bitlbee shows nothing else of a conversation.  Then
     * `own_op_who` is the sender as that operation got it, which is what
     * bitlbee goes by; libpurple fills in a missing one only for `who`. */
    bool own_op = false;
    std::string own_op_who;
};

struct Request {
    std::string kind; /* "input", "action", "fields", ... */
    std::string title;
    std::string primary;
    std::string secondary;
    /* Action requests: the buttons offered, and whether the request is
     * still open (answered or closed by libpurple otherwise). */
    std::vector<std::string> actions;
    bool open = false;
};

/* A notice the plugin put up (purple_notify_message). */
struct Notice {
    PurpleNotifyMsgType type;
    std::string title;
    std::string primary;
    std::string secondary;
};

/* An info window the plugin filled (purple_notify_userinfo): whom it is
 * about and its lines, label and value (markup as the window gets it). */
struct UserInfo {
    std::string who;
    std::vector<std::pair<std::string, std::string>> pairs;
    /* The value of the line labelled `label`; empty when there is none. */
    std::string value(const std::string &label) const {
        for (const auto &pair : pairs)
            if (pair.first == label)
                return pair.second;
        return "";
    }
};

/* Names added to a chat's member list, as the ui's chat_add_users saw them:
 * `new_arrivals` FALSE is the member list of a join, which Finch prints. */
struct MemberAdd {
    std::string conversation;
    std::vector<std::string> names;
    bool new_arrivals;
};

/* A connection error as the host is told of it (what its UI shows). */
struct ConnectionError {
    std::string account; /* the account's username */
    PurpleConnectionError reason;
    std::string text;
};

/* What the ui ops saw since the last reset. */
struct Captured {
    std::vector<DebugLine> debug;
    std::vector<ConvWrite> writes;
    std::vector<Request> requests;
    std::vector<MemberAdd> member_adds;
    std::vector<Notice> notices;
    std::vector<UserInfo> user_infos;
    std::vector<ConnectionError> errors;
    std::vector<std::string> progress; /* connection progress steps */
    /* Accounts (usernames) whose connection the host was told is online. */
    std::vector<std::string> signed_on;
};

Captured &captured();
void reset_captured();
/* Conversation writes captured with `flag` whose text contains `needle`. */
int writes_containing(const std::string &needle, PurpleMessageFlags flag);

/* Answers the open action request `index` (into captured().requests) with
 * its button `action`, the way a ui does: the callback, then the close.
 * False when there is no such open request or button. */
bool answer_request(size_t index, int action);
/* Fills in the open fields request `index` (string and bool fields by id)
 * and presses OK (or Cancel), the way a ui does.  False when there is no
 * such open request or field. */
bool answer_fields(size_t index, const std::map<std::string, std::string> &strings,
                   const std::map<std::string, bool> &bools, bool ok = true);
/* Whether the open fields request `index` shows its field `id` masked. */
bool field_is_masked(size_t index, const std::string &id);

/* Starts the core once per process (idempotent). */
void start();
const std::string &user_dir();
PurplePlugin *plugin();

/* Runs the main loop until `done` holds or `timeout_ms` passes; true when
 * `done` held. */
bool run_until(const std::function<bool()> &done, int timeout_ms = 10000);
/* Runs the main loop for a while, for "nothing else happens" checks. */
void run_for(int ms);

/* Debug lines of the "meshcore" category. */
std::vector<std::string> meshcore_lines();
bool log_has(const std::string &needle);
int log_count(const std::string &needle);
/* Index of the first meshcore line containing `needle` at or after `from`;
 * -1 when none. */
int log_find(const std::string &needle, int from = 0);

/* How an account reaches the tool.  Default is what users get, a live
 * session, unless MESHCORE_TEST_TRANSPORT=per-run makes every test account
 * run the tool once per command (each behaviour test runs both ways). */
enum class Transport { Default, PerRun, Session };
/* How a test parameter of this type is printed (`GetParam() = Session`). */
void PrintTo(Transport transport, std::ostream *out);
/* What Default means in this process: Session or PerRun. */
Transport default_transport();

/* An account of the protocol on `device`, added to libpurple's list. */
PurpleAccount *new_account(const std::string &device, const std::string &user = "tester",
                           Transport transport = Transport::Default);
void connect(PurpleAccount *account);
/* Connects and waits until the host is told the account is online (login
 * then has applied the radio's lists and started its timers). */
bool connect_and_wait(PurpleAccount *account, int timeout_ms = 10000);
void disconnect(PurpleAccount *account);
void remove_account(PurpleAccount *account);
/* Removes the buddy-list groups that hold nothing (libpurple keeps a group
 * when the accounts whose entries it held are deleted), so that the next
 * test in the process starts from a list as empty as a fresh host's. */
void remove_empty_groups();
meshcore::Connection *record_of(PurpleAccount *account);

/* Timers and fd watches the plugin's code holds through libpurple's event
 * loop now (libpurple's own are not counted). */
int plugin_sources();

/* Child processes of this process that still exist (zombies included). */
int child_processes();
/* Runs the main loop until no child is left; false when one stays. */
bool no_children_left(int timeout_ms = 5000);

/* How the host treats its children, as the real hosts do: chosen by the
 * environment variable MESHCORE_TEST_REAPER at start.
 *   "finch" (or "pidgin"): a SIGCHLD handler that calls waitpid(-1), so a
 *   child's exit status is usually taken before the plugin sees it;
 *   "bitlbee": SIGCHLD ignored, so the kernel reaps every child at once;
 *   unset or "none": children are left to whoever started them. */
enum class Reaper { None, Finch, Bitlbee };
Reaper reaper();
/* True when exit statuses may be lost to the host. */
bool host_reaps_children();

/* How the host's helpers report that the world they set up is broken (a
 * control command of the simulated radio failed): a test records it as a
 * failure; without one set, the process says so and aborts, as a benchmark
 * or a fuzzer must not carry on in a broken world. */
using FailureReporter = void (*)(const std::string &what);
void set_failure_reporter(FailureReporter reporter);
void report_failure(const std::string &what);

/* Runs a helper program (looked up on PATH) to its end; true when it exited
 * with status 0, its standard output in `out` if given.  Whatever host the
 * test plays, the host's reaper is held back for this one call, so that the
 * helper's own status reaches the caller. */
bool run_sync(const std::vector<std::string> &argv, std::string *out = nullptr);

/* Puts `dir` in front of PATH, or makes PATH exactly `dir` when `only`. */
void set_path(const std::string &dir, bool only = false);
const std::string &sim_bin_dir();
void restore_path();

/* A file's whole text; empty when it cannot be read. */
std::string file_text(const std::string &path);

/* Everything the client logged under the chat `name`, read back. */
std::string chat_logs(PurpleAccount *account, const char *name);

/* The Public channel (slot 0) of `gc`, joined first when it is not open;
 * null when joining did not open it. */
PurpleConversation *public_chat(PurpleConnection *gc);

} // namespace testhost

#endif
