/* The plugin's face to libpurple: descriptors, account settings, status types.
 *
 * purple_init_plugin is the library's only exported symbol; every other call
 * into the plugin comes through the slots of prpl_info. */
#include "channels/channels.h"
#include "commands/commands.h"
#include "contacts_ui/contacts_ui.h"
#include "meshcore.h"
#include "messaging/messaging.h"
#include "requests/dismissal.h"
#include "tool/radio_link.h"
#include "tool/tool.h"

#include <accountopt.h>
#include <connection.h>
#include <debug.h>
#include <notify.h>
#include <signals.h>
#include <util.h>
#include <version.h>

#include <cstring>
#include <string>

namespace {

PurplePluginProtocolInfo make_protocol_info() {
    PurplePluginProtocolInfo p;
    std::memset(&p, 0, sizeof p);
    /* The plugin never reads a password: without NO_PASSWORD, Pidgin would
     * ask for one at every connect.  CHAT_TOPIC: each channel's topic says
     * what it is (slot, kind), and hosts show a topic only with this flag
     * (Pidgin's topic bar and its buddy-list tooltip of a joined channel).
     * There is no set_chat_topic, as the radio keeps no topic: the bar is
     * read-only. */
    p.options = PurpleProtocolOptions(OPT_PROTO_NO_PASSWORD | OPT_PROTO_CHAT_TOPIC);
    p.user_splits = nullptr;
    p.protocol_options = nullptr; /* filled at load */
    /* icon_spec stays empty: the radio carries no buddy icons. */
    p.list_icon = meshcore_list_icon;
    p.status_types = meshcore_status_types;
    p.chat_info = meshcore_chat_info;
    p.chat_info_defaults = meshcore_chat_info_defaults;
    p.login = meshcore_login;
    p.close = meshcore_close;
    p.send_im = meshcore_send_im;
    /* No set_status: the radio has no presence of its own to tell, and
     * libpurple skips a slot left empty. */
    p.join_chat = meshcore_join_chat;
    p.chat_leave = meshcore_chat_leave;
    p.roomlist_get_list = meshcore_roomlist_get_list;
    p.find_blist_chat = meshcore_find_blist_chat;
    p.chat_send = meshcore_chat_send;
    p.get_info = meshcore_get_info;
    p.tooltip_text = meshcore_tooltip_text;
    p.status_text = meshcore_status_text;
    p.blist_node_menu = meshcore_blist_node_menu;
    p.struct_size = sizeof(PurplePluginProtocolInfo);
    return p;
}

PurplePluginProtocolInfo prpl_info = make_protocol_info();

/* A session told to quit at sign-off is given half a second on a main-loop
 * timer, and a killed tool is reaped through the main loop; when the client
 * quits and unloads us first, both end now so that no timer or watch of ours
 * outlives our code.  The commands go too: libpurple keeps a
 * command, and the pointer into our code, until it is unregistered. */
/* What the process keeps of an account between its connections (the
 * channels it left, what came on them meanwhile) goes by the account's
 * name, since bitlbee removes the account at every sign-off and makes a
 * new one to sign on again; it never destroys one.  libpurple destroys an
 * account when the user deletes it: a new account of the same name is
 * another account and starts afresh.  Accounts come up after libpurple
 * has probed the protocols, so the first login starts the watch.  The
 * flag is the watch's handle too. */
bool account_deletion_watched = false;

extern "C" void meshcore_account_destroying(PurpleAccount *account) noexcept {
    if (g_strcmp0(purple_account_get_protocol_id(account), MESHCORE_PLUGIN_ID) != 0)
        return;
    try {
        meshcore::channels::forget_left_in_process(account);
        meshcore::messaging::forget_closed_channels_of(account);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not forget a deleted account\n");
    }
}

/* By handle: at quit libpurple has unregistered the accounts' signals
 * before it unloads the plugins. */
void stop_watching_account_deletion() {
    purple_signals_disconnect_by_handle(&account_deletion_watched);
    account_deletion_watched = false;
}

extern "C" gboolean meshcore_unload_plugin(PurplePlugin *) noexcept {
    meshcore::commands::unregister_all();
    meshcore::tool::end_watched_children();
    stop_watching_account_deletion();
    meshcore::requests::stop_watching();
    return TRUE;
}

/* libpurple loads the first plugin of an id it finds, the user's folder
 * before its own, and says so only in its debug log: a per-user copy left
 * behind would hide every update of the installed one.  The description in
 * the client's plugin list names the copy in use, and the first login says
 * it once (at load the client cannot show a notice yet). */
using meshcore::GCharPtr;

std::string copy_in_use_note;
std::string plugin_description = "Connect to Meshcore mesh networks via meshcore-cli";
bool copy_in_use_told = false;

void note_copy_in_use(const char *path) {
#ifdef MESHCORE_SYSTEM_PLUGIN_DIR
    if (!path)
        return;
    GCharPtr folder(g_path_get_dirname(path));
    GCharPtr name(g_path_get_basename(path));
    GCharPtr installed(g_build_filename(MESHCORE_SYSTEM_PLUGIN_DIR, name.get(), nullptr));
    if (g_strcmp0(folder.get(), MESHCORE_SYSTEM_PLUGIN_DIR) == 0 ||
        !g_file_test(installed.get(), G_FILE_TEST_EXISTS))
        return;
    copy_in_use_note = std::string("The Meshcore plugin in use is ") + path +
                       ", not the installed one (" + installed.get() +
                       "). Remove the other copy to use the installed plugin.";
    plugin_description += std::string(". ") + copy_in_use_note;
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "%s\n", copy_in_use_note.c_str());
#else
    (void)path;
#endif
}

extern "C" void meshcore_action_serial_devices(PurplePluginAction *action) noexcept;

/* The account's actions, and the serial devices the system has (for a
 * radio plugged in after the account was set up). */
extern "C" GList *meshcore_account_actions(PurplePlugin *, gpointer) noexcept {
    try {
        return g_list_append(meshcore::commands::account_actions(),
                             purple_plugin_action_new("Serial devices...",
                                                      meshcore_action_serial_devices));
    } catch (...) {
        return nullptr;
    }
}

extern "C" gboolean meshcore_load_plugin(PurplePlugin *) noexcept {
    meshcore::commands::register_all();
    return TRUE;
}

PurplePluginInfo make_plugin_info() {
    PurplePluginInfo i;
    std::memset(&i, 0, sizeof i);
    i.magic = PURPLE_PLUGIN_MAGIC;
    i.major_version = PURPLE_MAJOR_VERSION;
    i.minor_version = PURPLE_MINOR_VERSION;
    i.type = PURPLE_PLUGIN_PROTOCOL;
    i.ui_requirement = nullptr;
    i.flags = 0;
    i.dependencies = nullptr;
    i.priority = PURPLE_PRIORITY_DEFAULT;
    i.id = const_cast<char *>(MESHCORE_PLUGIN_ID);
    i.name = const_cast<char *>("Meshcore");
    i.version = const_cast<char *>("1.0");
    i.summary = const_cast<char *>("Meshcore mesh network protocol");
    i.description = const_cast<char *>("Connect to Meshcore mesh networks via meshcore-cli");
    /* A placeholder address of the project's own (.invalid reaches no one),
     * and no homepage until the project has one: an address on a public
     * code host that nobody here controls would send users to a stranger. */
    i.author = const_cast<char *>(
        "Meshcore for libpurple developers <maintainers@purple-meshcore.invalid>");
    i.homepage = nullptr;
    i.extra_info = &prpl_info;
    i.actions = meshcore_account_actions;
    i.load = meshcore_load_plugin;
    i.unload = meshcore_unload_plugin;
    return i;
}

PurplePluginInfo info = make_plugin_info();

/* The radio setting says every form it takes, and names the serial
 * devices the system has where the user picks one (also an account
 * action, for one plugged in later). */
std::string device_label() {
    std::string label = "Device Path (serial device, HOST:PORT for TCP, or ble:ADDRESS)";
    std::vector<std::string> found = meshcore::tool::serial_devices();
    for (size_t i = 0; i < found.size() && i < 4; ++i)
        label += (i ? ", " : "; found: ") + found[i];
    return label;
}

extern "C" void meshcore_action_serial_devices(PurplePluginAction *action) noexcept {
    try {
        std::vector<std::string> found = meshcore::tool::serial_devices();
        std::string text;
        for (const std::string &device : found) {
            GCharPtr escaped(g_markup_escape_text(device.c_str(), -1));
            text += std::string(escaped.get()) + "<br>";
        }
        if (found.empty())
            text = "No serial device under /dev/serial/by-id. Plug the radio in, or name a radio "
                   "on the network as HOST:PORT.";
        auto *gc = static_cast<PurpleConnection *>(action ? action->context : nullptr);
        purple_notify_formatted(gc, "Serial devices", "Serial devices on this system",
                                "Use one as the account's Device Path", text.c_str(), nullptr,
                                nullptr);
    } catch (...) {
    }
}

void init_plugin(PurplePlugin *) {
    PurpleAccountOption *device = purple_account_option_string_new(
        device_label().c_str(), "device_path", MESHCORE_DEFAULT_DEVICE);
    prpl_info.protocol_options = g_list_append(prpl_info.protocol_options, device);
    PurpleAccountOption *baud = purple_account_option_int_new(
        "Baudrate", "baudrate", MESHCORE_DEFAULT_BAUDRATE);
    prpl_info.protocol_options = g_list_append(prpl_info.protocol_options, baud);
    PurpleAccountOption *session = purple_account_option_bool_new(
        "Keep the radio tool running", MESHCORE_KEEP_TOOL_RUNNING, TRUE);
    prpl_info.protocol_options = g_list_append(prpl_info.protocol_options, session);
}

} // namespace

extern "C" {

G_MODULE_EXPORT gboolean purple_init_plugin(PurplePlugin *plugin) noexcept {
    note_copy_in_use(plugin->path);
    info.description = const_cast<char *>(plugin_description.c_str());
    plugin->info = &info;
    init_plugin(plugin);
    meshcore::channels::watch_quitting(plugin);
    return purple_plugin_register(plugin);
}

void meshcore_tell_copy_in_use(PurpleConnection *gc) noexcept {
    if (copy_in_use_note.empty() || copy_in_use_told)
        return;
    copy_in_use_told = true;
    purple_notify_warning(gc, "Meshcore", "Another copy of the Meshcore plugin is in use",
                          copy_in_use_note.c_str());
}

void meshcore_watch_account_deletion() noexcept {
    if (account_deletion_watched)
        return;
    account_deletion_watched =
        purple_signal_connect(purple_accounts_get_handle(), "account-destroying",
                              &account_deletion_watched,
                              PURPLE_CALLBACK(meshcore_account_destroying), nullptr) != 0;
}

const char *meshcore_list_icon(PurpleAccount *, PurpleBuddy *) noexcept {
    return "meshcore";
}

GList *meshcore_status_types(PurpleAccount *) noexcept {
    GList *types = nullptr;
    types = g_list_append(types, purple_status_type_new_full(PURPLE_STATUS_AVAILABLE, nullptr,
                                                             nullptr, TRUE, TRUE, FALSE));
    types = g_list_append(types, purple_status_type_new_full(PURPLE_STATUS_OFFLINE, nullptr,
                                                             nullptr, TRUE, TRUE, FALSE));
    /* Contacts not heard for a while; the radio has no away of its own, so
     * the account cannot be set to it. */
    types = g_list_append(types, purple_status_type_new_full(PURPLE_STATUS_AWAY, nullptr,
                                                             nullptr, TRUE, FALSE, FALSE));
    return types;
}

} // extern "C"
