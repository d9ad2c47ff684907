/* What every part of the Meshcore protocol plugin shares: the RAII holders
 * for what GLib hands out, the per-connection record, and the slots
 * libpurple calls through the protocol descriptor.
 *
 * The plugin talks to a Meshcore mesh radio only through the outside tool
 * meshcore-cli.  Each subsystem has its own header in src/ that opens with
 * how data flows through it: tool/tool.h (runs of the tool),
 * connection/connection.h (login and close), json/json.h (reading replies),
 * channels/channels.h, messaging/messaging.h, contacts_ui/contacts_ui.h,
 * commands/commands.h.  The record below is owned by the PurpleConnection
 * from login to close and borrowed by all.
 */
#ifndef MESHCORE_H
#define MESHCORE_H

#include <glib.h>

#include <account.h>
#include <connection.h>
#include <conversation.h>
#include <plugin.h>
#include <prpl.h>
#include <roomlist.h>
#include <notify.h>
#include <status.h>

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

/* The connection's queue of tool runs (tool/tool.h). */
namespace tool {
class ToolRunner;
}
/* Messaging's per-connection state: contacts, held messages, sends. */
struct MessagingState;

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

    /* The serial port takes one tool run at a time; the runner queues them. */
    meshcore::tool::ToolRunner *runner;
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
 * Plugin registration.
 */
/* Everything libpurple or GLib calls is noexcept: an exception must never
 * unwind through their C frames, so one that escapes ends the process at
 * once (as GLib's own out-of-memory policy does) instead of corrupting it. */
extern "C" {
G_MODULE_EXPORT gboolean purple_init_plugin(PurplePlugin *plugin) noexcept;
const char *meshcore_list_icon(PurpleAccount *account, PurpleBuddy *buddy) noexcept;
GList *meshcore_status_types(PurpleAccount *account) noexcept;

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


#endif /* MESHCORE_H */
