/* What every part of the Meshcore protocol plugin shares: the RAII holders
 * for what GLib hands out, the per-connection record, and the slots
 * libpurple calls through the protocol descriptor.
 *
 * The plugin talks to a Meshcore mesh radio only through the outside tool
 * meshcore-cli.  Each subsystem has its own header in src/ that opens with
 * how data flows through it: tool/tool.h (runs of the tool),
 * connection/connection.h (login and close), json/json.h (reading replies),
 * channels/channels.h, messaging/messaging.h, contacts_ui/contacts_ui.h,
 * commands/commands.h.  The per-connection record below (meshcore::Connection)
 * is the PurpleConnection's protocol data from login to close, owns what the
 * connection holds, and is borrowed by all.
 */
#ifndef MESHCORE_H
#define MESHCORE_H

#include <glib.h>

#include <account.h>
#include <connection.h>
#include <conversation.h>
#include <eventloop.h>
#include <notify.h>
#include <plugin.h>
#include <prpl.h>
#include <roomlist.h>
#include <status.h>

#include <unistd.h>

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
/* Repeaters, room servers and sensors: nodes, not people. */
#define MESHCORE_NODE_GROUP "Meshcore nodes"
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

/* A libpurple timeout owned by one object: removed when it is started
 * again, stopped, or its owner goes.  Through libpurple's event loop, so
 * that hosts whose loop is not GLib's run it too. */
class Timeout {
public:
    Timeout() = default;
    Timeout(const Timeout &) = delete;
    Timeout &operator=(const Timeout &) = delete;
    ~Timeout() { stop(); }
    void start_seconds(guint seconds, GSourceFunc tick, gpointer data) {
        stop();
        id_ = purple_timeout_add_seconds(seconds, tick, data);
    }
    /* To the millisecond (0: from the loop's next turn). */
    void start_ms(guint ms, GSourceFunc tick, gpointer data) {
        stop();
        id_ = purple_timeout_add(ms, tick, data);
    }
    void stop() {
        if (id_)
            purple_timeout_remove(id_);
        id_ = 0;
    }
    /* A tick that returns FALSE has removed its own source: the holder is
     * told first, so that it removes nothing another source now owns. */
    void fired() { id_ = 0; }
    bool running() const { return id_ != 0; }

private:
    guint id_ = 0;
};

/* When the main loop's current turn began: the clock GLib gives every
 * source it dispatches in one turn, taken as the turn's poll returned.  A
 * slice of work counted from there bounds what the whole turn does, other
 * sources' work before it included.  Outside a GLib dispatch (a host whose
 * loop is not GLib's, a caller's own stack), now. */
inline gint64 loop_turn_began() {
    GSource *source = g_main_current_source();
    return source ? g_source_get_time(source) : g_get_monotonic_time();
}

/* A libpurple input watch owned by one object: removed when it is stopped
 * or its owner goes. */
class InputWatch {
public:
    InputWatch() = default;
    InputWatch(const InputWatch &) = delete;
    InputWatch &operator=(const InputWatch &) = delete;
    ~InputWatch() { stop(); }
    void start(int fd, PurpleInputCondition condition, PurpleInputFunction ready, gpointer data) {
        stop();
        id_ = purple_input_add(fd, condition, ready, data);
    }
    void stop() {
        if (id_)
            purple_input_remove(id_);
        id_ = 0;
    }
    bool running() const { return id_ != 0; }

private:
    guint id_ = 0;
};

/* A file descriptor owned by one object: closed when it is reset or its
 * owner goes; release() hands it on. */
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

/* The connection's queue of tool runs (tool/tool.h). */
namespace tool {
class ToolRunner;
struct RunnerHooks;
}
/* Deletes a runner: cancels its queued runs and kills a running tool. */
struct ToolRunnerDeleter {
    void operator()(tool::ToolRunner *runner) const;
};
/* Messaging's per-connection state: contacts, held messages, sends. */
struct MessagingState;
namespace channels {
/* The channel side's per-connection state: the slot table, waiting joins,
 * open add offers (channels/channels.h). */
struct ChannelState;
} // namespace channels
namespace connection {
struct Probe;
} // namespace connection

} // namespace meshcore

/* ---------------------------------------------------------------------------
 * The per-connection record: one per PurpleConnection, made at login (its
 * protocol data from then on) and destroyed at close.  It owns everything
 * the connection holds; its destructor is the close, in the order that
 * matters: the timers (no tick queues a run), the runner (queued runs are
 * cancelled, a running tool is killed, no callback runs), what messaging
 * still holds (shown or reported to the user), then the channel side.
 * The subsystems borrow it for the length of a call or a run.
 */
namespace meshcore {

class Connection {
public:
    /* The account's port and speed from its settings. */
    Connection(PurpleConnection *gc, PurpleAccount *account);
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection();

    PurpleConnection *gc() const { return gc_; }
    const char *device_path() const { return device_path_.c_str(); }
    int baudrate() const { return baudrate_; }
    /* Online: the radio answered at login and has not gone since. */
    bool connected() const { return connected_ && !closing_; }
    /* The destructor is running: nothing may queue work or call back. */
    bool closing() const { return closing_; }
    /* The radio's own node name from the login probe, NULL until known
     * (an empty name is known: the radio has none). */
    const char *node_name() const { return node_name_known_ ? node_name_.c_str() : nullptr; }
    /* NULL forgets it. */
    void set_node_name(const char *name) {
        node_name_known_ = name != nullptr;
        node_name_ = name ? name : "";
    }
    /* The serial port takes one tool run at a time; the runner queues them. */
    tool::ToolRunner *runner() const { return runner_.get(); }

    /* Online from now on: the poll and discovery timers run. */
    void go_online();
    /* What one run showed of the radio: it answered (carried the command
     * out or refused it), it is missing (no radio on the port), its port
     * went away (unplugged), or neither. */
    enum class RadioSign { Answered, Missing, Gone, Unsure };
    /* Told of every run while online; true when this run is the last of a
     * few in a row that found no radio, or its port went away: the
     * connection is then no longer online and its timers are stopped, and
     * the caller ends it. */
    bool radio_gone_after(RadioSign sign);
    /* No timer starts another run (the connection is ending, or a test
     * drives polls itself). */
    void stop_timers();
    /* Polls and discovery passes come by themselves again. */
    void start_timers();
    /* The next poll comes in `ms` rather than at the timer's next tick
     * (messages are flowing); the ticks go on every 2 s after it.  Stopped
     * timers stay stopped. */
    void poll_soon(guint ms);
    /* That early tick, from the main loop. */
    void poll_soon_ticked();

    channels::ChannelState &channels() { return *channels_; }
    const channels::ChannelState &channels() const { return *channels_; }
    /* Messaging's state, made with the record at login; NULL once close
     * has settled it. */
    MessagingState *messaging() const { return messaging_.get(); }
    void set_messaging(std::unique_ptr<MessagingState> state);

private:
    /* The test host's, the benchmarks' and the fuzz host's look inside
     * (connection/connection_probe.h). */
    friend struct connection::Probe;

    /* What the runner tells the connection (tool/tool.h). */
    tool::RunnerHooks runner_hooks();

    PurpleConnection *gc_;
    std::string device_path_;
    int baudrate_;
    bool connected_ = false;
    bool closing_ = false;
    std::string node_name_;
    bool node_name_known_ = false;
    /* Runs in a row that found no radio (port missing, busy, denied, no
     * answer, tool missing): a few in a row end the connection. */
    guint radio_missing_runs_ = 0;
    /* Declared so that, should the body of the destructor not have done
     * it, members still go in the order of the close: timers first. */
    std::unique_ptr<channels::ChannelState> channels_;
    std::unique_ptr<MessagingState> messaging_;
    std::unique_ptr<tool::ToolRunner, ToolRunnerDeleter> runner_;
    Timeout poll_timer_;
    Timeout discovery_timer_;
};

} // namespace meshcore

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
/* Once a process: says which copy of the plugin is in use when a per-user
 * one hides the installed one (plugin.cpp). */
void meshcore_tell_copy_in_use(PurpleConnection *gc) noexcept;
/* From the first login to unload: an account of ours the user deletes
 * takes what the process kept of it along (plugin.cpp). */
void meshcore_watch_account_deletion(void) noexcept;

/* Connection lifecycle. */
void meshcore_login(PurpleAccount *account) noexcept;
void meshcore_close(PurpleConnection *gc) noexcept;

/* Channels. */
GList *meshcore_chat_info(PurpleConnection *gc) noexcept;
GHashTable *meshcore_chat_info_defaults(PurpleConnection *gc, const char *chat_name) noexcept;
void meshcore_join_chat(PurpleConnection *gc, GHashTable *components) noexcept;
void meshcore_chat_leave(PurpleConnection *gc, int id) noexcept;
PurpleRoomlist *meshcore_roomlist_get_list(PurpleConnection *gc) noexcept;
PurpleChat *meshcore_find_blist_chat(PurpleAccount *account, const char *name) noexcept;
gboolean meshcore_discover_network(gpointer data) noexcept;
/* The discovery timer's tick: a pass, unless a live session read the lists
 * lately and nothing says they changed. */
gboolean meshcore_discovery_tick(gpointer data) noexcept;

/* Messaging. */
gboolean meshcore_check_messages(gpointer data) noexcept;
gboolean meshcore_poll_soon_tick(gpointer data) noexcept;
int meshcore_chat_send(PurpleConnection *gc, int id, const char *message,
                       PurpleMessageFlags flags) noexcept;
int meshcore_send_im(PurpleConnection *gc, const char *who, const char *message,
                     PurpleMessageFlags flags) noexcept;

/* Contacts: what is known of one (Get Info, the buddy list's tooltip). */
void meshcore_get_info(PurpleConnection *gc, const char *who) noexcept;
void meshcore_tooltip_text(PurpleBuddy *buddy, PurpleNotifyUserInfo *info,
                           gboolean full) noexcept;
/* The line under a buddy (Pidgin): when it was last heard. */
char *meshcore_status_text(PurpleBuddy *buddy) noexcept;
}


#endif /* MESHCORE_H */
