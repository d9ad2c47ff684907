/* Shared declarations of the Meshcore protocol plugin.
 *
 * The plugin talks to a Meshcore mesh radio only through the outside tool
 * meshcore-cli, one run per operation.  Every subsystem reaches the others
 * through the functions declared here; the per-connection record below is
 * owned by the PurpleConnection from login to close and borrowed by all.
 */
#ifndef MESHCORE_H
#define MESHCORE_H

#include <glib.h>
#include <json-glib/json-glib.h>

#include <account.h>
#include <connection.h>
#include <conversation.h>
#include <plugin.h>
#include <prpl.h>
#include <roomlist.h>
#include <notify.h>
#include <status.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#define MESHCORE_DEBUG_CATEGORY "meshcore"
#define MESHCORE_PLUGIN_ID "prpl-meshcore"
#define MESHCORE_DEFAULT_DEVICE "/dev/ttyUSB0"
#define MESHCORE_DEFAULT_BAUDRATE 115200
/* Account setting: one long-running tool per connection (TRUE, the default)
 * or one run of the tool per command. */
#define MESHCORE_KEEP_TOOL_RUNNING "keep_tool_running"
#define MESHCORE_BUDDY_GROUP "Meshcore"
#define MESHCORE_CHANNELS_GROUP "Meshcore Channels"

/* ---------------------------------------------------------------------------
 * RAII holders for what GLib and json-glib hand out.
 */
namespace meshcore {

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GStrvDeleter {
    void operator()(char **v) const { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<char *, GStrvDeleter>;

struct GErrorDeleter {
    void operator()(GError *e) const { if (e) g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GObjectDeleter {
    void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct GHashTableDeleter {
    void operator()(GHashTable *t) const { if (t) g_hash_table_destroy(t); }
};
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableDeleter>;

class ToolRunner;
/* Messaging's per-connection state: contacts, held messages, sends. */
struct MessagingState;

/* Who asked for a tool run decides where it joins the queue: what the user
 * does goes ahead of background polling, in the order the user did it. */
enum class RunPriority { Background, User };

} // namespace meshcore

/* ---------------------------------------------------------------------------
 * The per-connection record.  Allocated zero-filled at login, freed at close.
 */
struct MeshcoreProtocolData {
    PurpleConnection *gc;
    char *device_path;
    int baudrate;
    gboolean connected;
    guint poll_timer;
    guint discovery_timer;
    /* The radio's channel slots as its last channel list gave them: slot
     * number -> owned name.  The only source of what a channel is. */
    GHashTable *channel_names;
    /* Joined channel conversations: chat id -> slot number. */
    GHashTable *chat_channels;

    /* The serial port takes one tool run at a time; the runner queues them. */
    meshcore::ToolRunner *runner;
    /* The radio's own node name from the login probe, NULL until known. */
    char *node_name;
    /* A poll or discovery run is queued or running: do not queue another. */
    gboolean poll_pending;
    gboolean discovery_pending;
    /* When the last poll that a live session made needless went out (monotonic
     * microseconds); 0 after a failed one, so the next tick tries again. */
    gint64 session_polled_at;
    /* Messaging: the contact list, direct messages waiting for it, and typed
     * messages going out part by part.  NULL until first used. */
    meshcore::MessagingState *messaging;

    /* Channels: the radio's channel list has been read on this connection
     * (until then `channel_names` says nothing, and joins wait). */
    gboolean channels_known;
    /* Joins waiting for the channel list: owned components tables. */
    GSList *pending_joins;
    /* Offers to add a hashtag channel to the radio that await the user's
     * answer (owned; the channels subsystem frees them). */
    GSList *add_offers;
    /* The client is quitting: conversations closing now are not left. */
    gboolean quitting;
    /* What kind each listed slot is (slot -> static text: "public",
     * "hashtag", "private"), from its key in the channel list. */
    GHashTable *channel_kinds;
    /* Runs in a row that found no radio (port missing, busy, denied, no
     * answer, tool missing): a few in a row end the connection. */
    guint radio_missing_runs;
};

/* ---------------------------------------------------------------------------
 * Tool bridge.
 */

namespace meshcore {

/* How a run ended, judged from its standard output and standard error (the
 * tool exits 0 on nearly every failure, and hosts that reap children lose
 * the exit status anyway). */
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
};

/* The failures that mean no radio is reachable on the account's port. */
bool run_failure_means_no_radio(RunFailure failure);

} // namespace meshcore

/* Called on the main thread when a run ends.  `output` is the tool's standard
 * output on success (possibly empty; a complete reply counts even when the
 * tool then hung and was ended), the tool's JSON refusal ({"error": ...}) as
 * it printed it, or NULL on any other failure.  A run that is cancelled (the
 * connection closed) never calls back. */
using MeshcoreToolCallback =
    std::function<void(MeshcoreProtocolData *record, meshcore::GCharPtr output)>;

/* Queues one run of meshcore-cli with the record's serial settings in front
 * of `command` (a NULL-terminated argument list, command word first).  Returns
 * FALSE, starting nothing and logging nothing, when the record or the command
 * is missing.  Never blocks: the run happens through the main loop. */
gboolean execute_meshcore_cli(MeshcoreProtocolData *record,
                              const char *const *command,
                              meshcore::RunPriority priority,
                              MeshcoreToolCallback callback);

/* The same, for callers that act on why a run failed: the callback also gets
 * the run's verdict; `output` is the reply as for the form above. */
using MeshcoreToolVerdictCallback = std::function<void(
    MeshcoreProtocolData *record, meshcore::GCharPtr output, const meshcore::RunVerdict &verdict)>;
gboolean execute_meshcore_cli_judged(MeshcoreProtocolData *record,
                                     const char *const *command,
                                     meshcore::RunPriority priority,
                                     MeshcoreToolVerdictCallback callback);
/* The verdict of the run that ended last on this runner (valid inside its
 * callback and until the next run ends); a verdict of success before any. */
const meshcore::RunVerdict &meshcore_runner_last_verdict(const meshcore::ToolRunner *runner);

/* The JSON values one run printed one after another (a chain of commands
 * such as `infos get_channels contacts`), each as its own text, in order.
 * Text between values that is not JSON is skipped; a value cut off at the
 * end is left out. */
std::vector<std::string> meshcore_split_replies(const char *output);
/* `text` with every "channel_secret" value replaced: the debug log is
 * shared in bug reports, and a channel's secret lets anyone read it. */
std::string meshcore_redact_secrets(const char *text);

/* Connection: told of every run of a connected account, so that a radio
 * lost mid-session ends the connection after a few failed runs in a row. */
void meshcore_connection_note_run(MeshcoreProtocolData *record,
                                  const meshcore::RunVerdict &verdict);

meshcore::ToolRunner *meshcore_runner_new(MeshcoreProtocolData *record);
/* Cancels every queued run and kills a running tool; no callback runs. */
void meshcore_runner_free(meshcore::ToolRunner *runner);
/* Runs queued or running. */
guint meshcore_runner_pending(const meshcore::ToolRunner *runner);
/* The bound on one run, 30 s unless changed (tests shorten it).  In a live
 * session it bounds the first prompt and each reply. */
void meshcore_runner_set_timeout_ms(meshcore::ToolRunner *runner, guint ms);
/* Runs the connection's commands through one long-running interactive
 * tool, started now, instead of one run each.  The runner falls back to
 * one run per command for good when the session cannot start or fails
 * twice in a row; until the session is ready, queued runs wait for it. */
void meshcore_runner_use_session(meshcore::ToolRunner *runner, gboolean on);
/* TRUE while commands go through a session (starting, live or restarting). */
gboolean meshcore_runner_session_live(const meshcore::ToolRunner *runner);

/* Tool output helpers shared by the readers of the tool's replies. */
/* Parses `text` as JSON; NULL (and the parser's message in *error) on failure. */
JsonParser *meshcore_parse_json(const char *text, GError **error);
/* The root object of a parsed reply; NULL for no parser or another root. */
JsonObject *meshcore_root_object(JsonParser *parser);
/* TRUE when `text` is a JSON object without an "error" member: the only form
 * in which the tool reports that a command was carried out. */
gboolean meshcore_reply_is_success(const char *text);

/* ---------------------------------------------------------------------------
 * Plugin registration.
 */
/* Everything libpurple or GLib calls is noexcept: an exception must never
 * unwind through their C frames, so one that escapes ends the process at
 * once (as GLib's own out-of-memory policy does) instead of corrupting it. */
extern "C" {
G_MODULE_EXPORT gboolean purple_init_plugin(PurplePlugin *plugin) noexcept;
const char *meshcore_list_icon(PurpleAccount *account, PurpleBuddy *buddy) noexcept;
GList *meshcore_status_types(PurpleAccount *account) noexcept;
void meshcore_set_status(PurpleAccount *account, PurpleStatus *status) noexcept;

/* Connection lifecycle. */
void meshcore_login(PurpleAccount *account) noexcept;
void meshcore_close(PurpleConnection *gc) noexcept;

/* Channels. */
GList *meshcore_chat_info(PurpleConnection *gc) noexcept;
GHashTable *meshcore_chat_info_defaults(PurpleConnection *gc, const char *chat_name) noexcept;
void meshcore_join_chat(PurpleConnection *gc, GHashTable *components) noexcept;
void meshcore_chat_leave(PurpleConnection *gc, int id) noexcept;
PurpleRoomlist *meshcore_roomlist_get_list(PurpleConnection *gc) noexcept;
gboolean meshcore_discover_network(gpointer data) noexcept;

/* Messaging. */
gboolean meshcore_check_messages(gpointer data) noexcept;
int meshcore_chat_send(PurpleConnection *gc, int id, const char *message,
                       PurpleMessageFlags flags) noexcept;
int meshcore_send_im(PurpleConnection *gc, const char *who, const char *message,
                     PurpleMessageFlags flags) noexcept;

/* Contacts: what is known of one (Get Info, the buddy list's tooltip). */
void meshcore_get_info(PurpleConnection *gc, const char *who) noexcept;
void meshcore_tooltip_text(PurpleBuddy *buddy, PurpleNotifyUserInfo *info,
                           gboolean full) noexcept;
}

/* A chat components table as the host stores it: "channel" and, when
 * `channel_id` is not NULL, "channel_id".  Values are owned copies. */
GHashTable *meshcore_components_new(const char *channel, const char *channel_id);

void create_default_buddies(MeshcoreProtocolData *record);

/* Channels: the channel list the radio reports (`text`, borrowed, may be NULL
 * or anything at all) into buddy-list chat entries and joined conversations. */
void parse_and_add_channels(MeshcoreProtocolData *record, const char *text);
/* Channels: the slot that text typed into chat `chat_id` goes out on.  Only
 * a joined conversation of a channel the radio lists has one. */
gboolean meshcore_channel_of_chat(MeshcoreProtocolData *record, int chat_id, gint32 *slot);
/* Channels: tells the user, in the conversation typed into, that `typed`
 * (libpurple's HTML) was not sent since the conversation has no channel. */
void meshcore_refuse_channel_send(MeshcoreProtocolData *record, int chat_id, const char *typed);
/* Channels: the conversation a message received on `channel` is shown in,
 * opened when needed; NULL when it is not to be shown (the user left the
 * channel, or the number is no slot), which the log then says. */
PurpleConversation *meshcore_conversation_for_message(MeshcoreProtocolData *record,
                                                      gint64 channel);
/* Channels: frees what the channel side keeps in the record (close calls it). */
void meshcore_channels_free(MeshcoreProtocolData *record);
/* Channels: from plugin load on, notes when the client starts quitting. */
void meshcore_channels_watch_quitting(PurplePlugin *plugin);

#endif /* MESHCORE_H */
