/* What the user types as a command: an action's on-air form, and the
 * protocol's own commands. */
#include "commands/commands.h"
#include "contacts_ui/contacts_ui.h"
#include "json/json.h"
#include "messaging/contacts.h"
#include "messaging/messaging.h"

#include <cmds.h>
#include <debug.h>
#include <glib.h>
#include <notify.h>
#include <plugin.h>

/* Actions ("/me waves") in the form people on the mesh read.
 *
 * The radio carries plain text and meshcore-cli has no action form of its
 * own, so the literal "/me" would reach peers as it was typed.  An action
 * goes out as "* NODE waves", the convention of plain-text chat, with the
 * name peers know this node by; a channel message then carries the
 * radio's own "NODE: " in front as every message does. */
namespace meshcore {
namespace commands {
namespace {

constexpr char kAction[] = "/me ";
constexpr size_t kActionLength = sizeof kAction - 1;

} // namespace

std::string as_sent_on_air(meshcore::Connection *conn, const std::string &text) {
    if (text.compare(0, kActionLength, kAction) != 0)
        return text;
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    const char *name = conn->node_name() && *conn->node_name()
                           ? conn->node_name()
                           : purple_account_get_username(account);
    return std::string("* ") + (name ? name : "") + " " + text.substr(kActionLength);
}

} // namespace commands
} // namespace meshcore

/* /advert: announces this node on the mesh (the tool's `advert`).
 *
 * The radio answers the tool with a bare "{}" once the advert went out;
 * anything else (the tool's "Error sending advert: ..." when the radio
 * refuses, a radio that is not there) is a failure, said so in the
 * conversation the command was typed in.  The conversation may be closed
 * by then: it is looked up again by name when the answer comes. */
namespace meshcore {
namespace commands {
namespace {

using tool::RunFailure;
using tool::RunPriority;
using tool::RunVerdict;

meshcore::Connection *connection_of(PurpleConversation *conv) {
    PurpleConnection *gc = purple_conversation_get_gc(conv);
    return gc ? static_cast<meshcore::Connection *>(purple_connection_get_protocol_data(gc))
              : nullptr;
}

void tell(meshcore::Connection *conn, PurpleConversationType type, const std::string &name,
          const char *notice, PurpleMessageFlags flags) {
    PurpleConversation *conv = purple_find_conversation_with_account(
        type, name.c_str(), purple_connection_get_account(conn->gc()));
    if (!conv)
        return;
    meshcore::messaging::write_notice(conv, notice, flags);
}

void report_advert(meshcore::Connection *conn, PurpleConversationType type,
                   const std::string &name, const char *output, const RunVerdict &verdict) {
    if (output && verdict.failure == RunFailure::None && meshcore::json::reply_is_success(output)) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Advert sent\n");
        tell(conn, type, name, "Advert sent", PURPLE_MESSAGE_SYSTEM);
        return;
    }
    std::string reason = verdict.reason.empty() ? "the tool's answer was not understood"
                                                : verdict.reason;
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Advert not sent: %s\n", reason.c_str());
    GCharPtr escaped(g_markup_escape_text(reason.c_str(), -1));
    GCharPtr notice(g_strdup_printf("Advert not sent: %s", escaped.get()));
    tell(conn, type, name, notice.get(), PURPLE_MESSAGE_ERROR);
}

extern "C" PurpleCmdRet meshcore_cmd_advert(PurpleConversation *conv, const gchar *, gchar **,
                                            gchar **error, void *) noexcept {
    meshcore::Connection *conn = connection_of(conv);
    if (!conn) {
        *error = g_strdup("Not connected");
        return PURPLE_CMD_RET_FAILED;
    }
    try {
        PurpleConversationType type = purple_conversation_get_type(conv);
        std::string name = purple_conversation_get_name(conv);
        meshcore::tool::queue_run(
            conn, {"advert"}, RunPriority::User,
            [type, name](meshcore::Connection *r, GCharPtr output, const RunVerdict &verdict) {
                report_advert(r, type, name, output.get(), verdict);
            });
        return PURPLE_CMD_RET_OK;
    } catch (...) {
        *error = g_strdup("The advert could not be queued");
        return PURPLE_CMD_RET_FAILED;
    }
}

/* /topic: what the channel's topic says (its slot and kind).  Pidgin shows
 * it above the conversation; Finch and bitlbee show a chat's topic nowhere
 * of their own, and without this command another protocol's /topic would
 * answer that it does not work here.  The radio keeps no topic, so none
 * can be set: a text after /topic is answered with the topic as it is. */
extern "C" PurpleCmdRet meshcore_cmd_topic(PurpleConversation *conv, const gchar *,
                                           gchar **args, gchar **, void *) noexcept {
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    const char *topic = chat ? purple_conv_chat_get_topic(chat) : nullptr;
    bool wants_to_set = args && args[0] && *args[0];
    GCharPtr shown(g_markup_escape_text(topic && *topic ? topic : "", -1));
    GCharPtr notice(g_strdup_printf(
        "%s%s%s", *shown ? "Topic: " : "This channel has no topic", shown.get(),
        wants_to_set ? " (the radio keeps no topic of its own: it cannot be set)" : ""));
    meshcore::messaging::write_notice(conv, notice.get(), PURPLE_MESSAGE_SYSTEM);
    return PURPLE_CMD_RET_OK;
}

/* The account's actions (Pidgin's Accounts menu, Finch's account actions):
 * what can be done with the radio itself.  Without any, both hosts say "No
 * actions available".  An action has no conversation to answer in, so it
 * answers in a notice, which the user asked for by choosing it.  Actions of
 * a route (trace, reset path) go into kAccountActions below when there are
 * any: one line each. */
void report_advert_action(meshcore::Connection *conn, const char *output,
                          const RunVerdict &verdict) {
    if (output && verdict.failure == RunFailure::None && meshcore::json::reply_is_success(output)) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Advert sent\n");
        purple_notify_info(conn->gc(), "Advert", "Advert sent",
                           "Other radios in reach now know this node.");
        return;
    }
    std::string reason = verdict.reason.empty() ? "the tool's answer was not understood"
                                                : verdict.reason;
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Advert not sent: %s\n", reason.c_str());
    GCharPtr shown(g_utf8_make_valid(reason.c_str(), -1));
    purple_notify_error(conn->gc(), "Advert", "Advert not sent", shown.get());
}

meshcore::Connection *action_connection(PurplePluginAction *action) {
    auto *gc = static_cast<PurpleConnection *>(action ? action->context : nullptr);
    if (!gc || !PURPLE_CONNECTION_IS_CONNECTED(gc))
        return nullptr;
    return static_cast<meshcore::Connection *>(purple_connection_get_protocol_data(gc));
}

extern "C" void meshcore_action_advert(PurplePluginAction *action) noexcept {
    meshcore::Connection *conn = action_connection(action);
    if (!conn)
        return;
    try {
        meshcore::tool::queue_run(
            conn, {"advert"}, RunPriority::User,
            [](meshcore::Connection *r, GCharPtr output, const RunVerdict &verdict) {
                report_advert_action(r, output.get(), verdict);
            });
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "The advert could not be queued\n");
    }
}

/* What the plugin knows of the radio it is attached to, as Get Info shows
 * a contact: nothing is asked of the radio for it. */
extern "C" void meshcore_action_radio_info(PurplePluginAction *action) noexcept {
    meshcore::Connection *conn = action_connection(action);
    if (!conn)
        return;
    try {
        const meshcore::MessagingState &state = meshcore::messaging::state_of(conn);
        PurpleNotifyUserInfo *info = purple_notify_user_info_new();
        const char *name = conn->node_name() ? conn->node_name() : "";
        purple_notify_user_info_add_pair_plaintext(info, "Node name", name);
        purple_notify_user_info_add_pair_plaintext(info, "Device", conn->device_path());
        size_t people = 0;
        for (const meshcore::messaging::Contact &contact : state.contacts.contacts())
            people += contact.is_person();
        GCharPtr contacts(g_strdup_printf("%u (%u people)", unsigned(state.contacts.size()),
                                          unsigned(people)));
        purple_notify_user_info_add_pair_plaintext(info, "Contacts", contacts.get());
        if (state.own_latitude != 0.0 || state.own_longitude != 0.0) {
            char lat[G_ASCII_DTOSTR_BUF_SIZE], lon[G_ASCII_DTOSTR_BUF_SIZE];
            GCharPtr position(g_strdup_printf(
                "%s, %s", g_ascii_formatd(lat, sizeof lat, "%.5f", state.own_latitude),
                g_ascii_formatd(lon, sizeof lon, "%.5f", state.own_longitude)));
            purple_notify_user_info_add_pair_plaintext(info, "Advertised position",
                                                       position.get());
        }
        purple_notify_userinfo(conn->gc(), name, info, nullptr, nullptr);
        purple_notify_user_info_destroy(info);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not show the radio's info\n");
    }
}

struct AccountAction {
    const char *label;
    void (*run)(PurplePluginAction *);
};

const AccountAction kAccountActions[] = {
    {"Send an advert", meshcore_action_advert},
    {"About this radio", meshcore_action_radio_info},
};

/* The protocol's commands, as libpurple's /help lists them: each is
 * registered at plugin load and unregistered at unload, so that no command
 * points into unloaded code.  A new command is one line here. */
struct CommandEntry {
    const char *name;
    const char *args; /* libpurple's argument spec: "" none, "s" one word */
    PurpleCmdFunc run;
    const char *help;
    PurpleCmdFlag where = PurpleCmdFlag(PURPLE_CMD_FLAG_IM | PURPLE_CMD_FLAG_CHAT);
};

const CommandEntry kCommands[] = {
    {"advert", "", meshcore_cmd_advert,
     "advert: announce this node on the mesh, so that others "
     "find it and can reach it"},
    {"whois", "s", meshcore_cmd_whois,
     "whois &lt;name&gt;: what is known of a contact (name, key, "
     "route, last heard)."},
    {"contacts", "", meshcore_cmd_contacts,
     "contacts: read the radio's contact list now and say how "
     "many people it holds."},
    {"topic", "s", meshcore_cmd_topic, "topic: what this channel is (its slot and kind).",
     PurpleCmdFlag(PURPLE_CMD_FLAG_CHAT | PURPLE_CMD_FLAG_ALLOW_WRONG_ARGS)},
    {"floodadv", "", meshcore_cmd_floodadv,
     "floodadv: announce this node across the whole mesh (every repeater passes it on); "
     "/advert reaches the nodes in range only."},
    {"path", "s", meshcore_cmd_path,
     "path &lt;name&gt;: the route the radio keeps to a contact, hop by hop."},
    {"trace", "s", meshcore_cmd_trace,
     "trace &lt;name&gt;: trace the route to a contact and back, with each hop's SNR."},
    {"resetpath", "s", meshcore_cmd_resetpath,
     "resetpath &lt;name&gt;: forget the route to a contact; messages flood until a new "
     "one is learnt."},
    {"status", "s", meshcore_cmd_status,
     "status &lt;name&gt;: a repeater's or sensor's status (battery, uptime, air time, "
     "queue, last SNR and RSSI); log in first."},
    {"telemetry", "s", meshcore_cmd_telemetry,
     "telemetry &lt;name&gt;: a node's telemetry (voltage, temperature, ...); log in first."},
    {"neighbours", "s", meshcore_cmd_neighbours,
     "neighbours &lt;name&gt;: the repeaters a repeater hears; log in first."},
    {"login", "s", meshcore_cmd_login,
     "login &lt;name&gt;: log in to a repeater, sensor or room server (the password is "
     "asked)."},
};

PurpleCmdId command_ids[G_N_ELEMENTS(kCommands)] = {};

} // namespace

void register_all() {
    for (size_t i = 0; i < G_N_ELEMENTS(kCommands); ++i)
        command_ids[i] = purple_cmd_register(kCommands[i].name, kCommands[i].args,
                                             PURPLE_CMD_P_PRPL,
                                             PurpleCmdFlag(kCommands[i].where |
                                                           PURPLE_CMD_FLAG_PRPL_ONLY),
                                             MESHCORE_PLUGIN_ID,
                                             kCommands[i].run, kCommands[i].help, nullptr);
}

GList *account_actions() {
    GList *actions = nullptr;
    for (const AccountAction &entry : kAccountActions)
        actions = g_list_append(actions, purple_plugin_action_new(entry.label, entry.run));
    return actions;
}

void unregister_all() {
    for (PurpleCmdId &id : command_ids) {
        if (id)
            purple_cmd_unregister(id);
        id = 0;
    }
}

} // namespace commands
} // namespace meshcore
