/*
 * Runs libpurple inside the test process without a screen. start() must come first: it makes a
 * temporary user folder, installs tables of UI callbacks, starts the core and registers the
 * linked-in plugin. From then on libpurple's calls to its UI end in one shared record, which the
 * tests read through captured() and the log functions. Nothing happens by itself: the GLib main
 * loop turns only while run_until() or run_for() is at work. Action and fields requests are also
 * kept open, so that a test can answer them later as a user would.
 */
#include "purple_host.h"

#include <core.h>
#include <debug.h>
#include <eventloop.h>
#include <log.h>
#include <request.h>
#include <savedstatuses.h>
#include <util.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MESHCORE_SIM_BIN_DIR
#error "MESHCORE_SIM_BIN_DIR must name the folder of the stand-in tool"
#endif

namespace testhost {
namespace {

// libpurple keeps an account's enabled state per UI id, so connect() and disconnect() must pass
// the same id that purple_core_init got.
constexpr const char *kUiId = "meshcore-test";

Captured captured_state;
std::string user_dir_path;
// PATH as it was when start() ran. set_path() builds each new value from this one, so repeated
// calls do not pile up folders.
std::string original_path;
PurplePlugin *registered_plugin = nullptr;
Reaper chosen_reaper = Reaper::None;
bool started = false;
bool verbose = false;

/* ---- event loop: libpurple's sources are plain GLib sources ---- */

/* Sources added through libpurple's event loop whose callback is the
 * plugin's (not libpurple's own): what must not outlive a close or an
 * unload.  Kept by id, and pruned when counted: a source's user data stays
 * the caller's, which tests look sources up by. */
std::vector<guint> plugin_source_ids;

// Tells whose code a callback is by where it was loaded: dladdr gives the base address of the
// object holding it, and libpurple's is known from purple_core_init, looked up once. A function
// that dladdr cannot place counts as the plugin's, so that it is counted rather than missed.
bool plugin_code(const void *function) {
    static const void *libpurple_base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void *>(&purple_core_init), &info) ? info.dli_fbase
                                                                           : nullptr;
    }();
    Dl_info info{};
    return !dladdr(function, &info) || info.dli_fbase != libpurple_base;
}

void forget_ended_sources() {
    auto gone = [](guint id) {
        GSource *source = g_main_context_find_source_by_id(nullptr, id);
        return !source || g_source_is_destroyed(source);
    };
    plugin_source_ids.erase(
        std::remove_if(plugin_source_ids.begin(), plugin_source_ids.end(), gone),
        plugin_source_ids.end());
}

/* Pruned as it fills, in room taken once: the long runs measure the host's
 * heap too. */
constexpr std::size_t kSourceIdRoom = 1024;

// Hands the id back unchanged, so that the functions below can return its result directly. An id
// of 0 means no source was made and is not kept.
guint noted(guint id, const void *function) {
    if (!id || !plugin_code(function))
        return id;
    if (plugin_source_ids.capacity() < kSourceIdRoom)
        plugin_source_ids.reserve(kSourceIdRoom);
    if (plugin_source_ids.size() == kSourceIdRoom)
        forget_ended_sources();
    plugin_source_ids.push_back(id);
    return id;
}

guint timeout_add(guint ms, GSourceFunc function, gpointer data) {
    return noted(g_timeout_add(ms, function, data), reinterpret_cast<const void *>(function));
}

guint timeout_add_seconds(guint seconds, GSourceFunc function, gpointer data) {
    return noted(g_timeout_add_seconds(seconds, function, data),
                 reinterpret_cast<const void *>(function));
}

struct InputClosure {
    PurpleInputFunction function;
    gpointer data;
};

// Translates GLib's conditions into libpurple's two bits. A hang-up or an error sets both,
// whichever the caller asked for: G_IO_HUP alone arrives as PURPLE_INPUT_READ |
// PURPLE_INPUT_WRITE, so a reader wakes up and finds the end of file by reading.
gboolean input_dispatch(GIOChannel *source, GIOCondition condition, gpointer data) {
    auto *closure = static_cast<InputClosure *>(data);
    int condition_mask = 0;
    if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL))
        condition_mask |= PURPLE_INPUT_READ;
    if (condition & (G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL))
        condition_mask |= PURPLE_INPUT_WRITE;
    closure->function(closure->data, g_io_channel_unix_get_fd(source),
                      PurpleInputCondition(condition_mask));
    // TRUE keeps the watch: libpurple's inputs go on until they are removed by id, unlike a
    // timeout that ends itself by returning FALSE.
    return TRUE;
}

guint input_add(gint fd, PurpleInputCondition condition, PurpleInputFunction function,
                gpointer data) {
    auto *closure = g_new0(InputClosure, 1);
    closure->function = function;
    closure->data = data;
    int watch = 0;
    if (condition & PURPLE_INPUT_READ)
        watch |= G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL;
    if (condition & PURPLE_INPUT_WRITE)
        watch |= G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL;
    // The watch takes its own reference on the channel, so the one from the constructor can be
    // dropped below. The channel does not close the descriptor when it goes; that stays with the
    // caller. The closure is freed by g_free when the source is destroyed.
    GIOChannel *channel = g_io_channel_unix_new(fd);
    guint id = g_io_add_watch_full(channel, G_PRIORITY_DEFAULT, GIOCondition(watch),
                                   input_dispatch, closure, g_free);
    g_io_channel_unref(channel);
    // GLib itself calls input_dispatch, which is the host's. The caller's function is passed here
    // instead, or libpurple's own inputs would count as the plugin's.
    return noted(id, reinterpret_cast<const void *>(function));
}

// Filled by position. Timeouts and inputs are both plain GLib sources here, so g_source_remove
// serves as the remover of either.
PurpleEventLoopUiOps eventloop_ops = {
    timeout_add, g_source_remove, input_add, g_source_remove, nullptr,
    timeout_add_seconds, nullptr, nullptr, nullptr};

/* ---- debug: everything captured, printed when MESHCORE_TEST_VERBOSE ---- */

void debug_print(PurpleDebugLevel level, const char *category, const char *text) {
    captured_state.debug.push_back({level, category ? category : "", text ? text : ""});
    if (verbose)
        fprintf(stderr, "[%s] %s", category ? category : "", text ? text : "");
}

// start() turns libpurple's own debug printing off, and libpurple then asks here whether the UI
// wants a line. TRUE for every level and category is what brings the lines to debug_print.
gboolean debug_enabled(PurpleDebugLevel, const char *) {
    return TRUE;
}

PurpleDebugUiOps debug_ops = {debug_print, debug_enabled, nullptr, nullptr, nullptr, nullptr};

/* ---- conversations ---- */

/* Set while the IM's or the chat's own write operation runs, with the
 * sender's name as that operation got it. */
bool in_own_op = false;
// Borrowed from the caller of the operation and valid only while it runs; write_conv copies it
// into the record.
const char *own_op_who = nullptr;

// Where shown messages end up, directly or by way of write_through_own_op. A record holds the
// sender as the generic write passed it and, inside an own operation, the sender which that
// operation got, so a test can compare the two.
void write_conv(PurpleConversation *conv, const char *who, const char *, const char *message,
                PurpleMessageFlags flags, time_t mtime) {
    captured_state.writes.push_back({purple_conversation_get_name(conv),
                                     purple_conversation_get_type(conv), who ? who : "",
                                     message ? message : "", flags, mtime, in_own_op,
                                     in_own_op && own_op_who ? own_op_who : ""});
}

/* The type's own operations, as Pidgin's and Finch's: they end in the
 * generic write, so that what is recorded stays the same; the mark tells a
 * write bitlbee shows from one it loses. */
void write_through_own_op(PurpleConversation *conv, const char *who, const char *message,
                          PurpleMessageFlags flags, time_t mtime) {
    // Writes can nest, when showing one message makes another be written. Putting the outer values
    // back, rather than false and null, keeps the rest of the outer operation marked as its own.
    bool outer = in_own_op;
    const char *outer_who = own_op_who;
    in_own_op = true;
    own_op_who = who;
    purple_conversation_write(conv, who, message, flags, mtime);
    in_own_op = outer;
    own_op_who = outer_who;
}

void chat_add_users(PurpleConversation *conv, GList *cbuddies, gboolean new_arrivals) {
    MemberAdd add{purple_conversation_get_name(conv), {}, new_arrivals != FALSE};
    for (GList *l = cbuddies; l; l = l->next)
        add.names.emplace_back(
            purple_conv_chat_cb_get_name(static_cast<PurpleConvChatBuddy *>(l->data)));
    captured_state.member_adds.push_back(std::move(add));
}

PurpleConversationUiOps conversation_ops = {};

/* ---- requests: recorded and left unanswered ---- */

/* libpurple closes what was opened under a request's ui handle when the
 * request closes, and complains about a NULL one. */
int open_request_marker;

// Requests that only pass through here cannot be answered, as their callbacks are dropped. They
// share one marker as ui handle, which close_request finds in neither of its lists and so ignores.
void *record_request(const char *kind, const char *title, const char *primary) {
    Request request;
    request.kind = kind;
    request.title = title ? title : "";
    request.primary = primary ? primary : "";
    captured_state.requests.push_back(request);
    return &open_request_marker;
}

void *request_input(const char *title, const char *primary, const char *, const char *,
                    gboolean, gboolean, gchar *, const char *, GCallback, const char *,
                    GCallback, PurpleAccount *, const char *, PurpleConversation *, void *) {
    return record_request("input", title, primary);
}

void *request_choice(const char *title, const char *primary, const char *, int, const char *,
                     GCallback, const char *, GCallback, PurpleAccount *, const char *,
                     PurpleConversation *, void *, va_list) {
    return record_request("choice", title, primary);
}

/* An action request stays answerable until a test answers it or libpurple
 * closes it; its ui handle is its token here. */
struct OpenAction {
    size_t index; /* into captured_state.requests */
    std::vector<PurpleRequestActionCb> callbacks;
    void *user_data;
};
// Held by pointer because the address of each entry is the ui handle libpurple keeps: it must not
// move when the vector grows or an earlier entry is erased.
std::vector<std::unique_ptr<OpenAction>> open_actions;

void *request_action(const char *title, const char *primary, const char *secondary, int,
                     PurpleAccount *, const char *, PurpleConversation *, void *user_data,
                     size_t action_count, va_list actions) {
    record_request("action", title, primary);
    auto open = std::make_unique<OpenAction>();
    open->index = captured_state.requests.size() - 1;
    open->user_data = user_data;
    // This reference stays good to the end of the function because nothing below adds to the
    // captured requests.
    Request &request = captured_state.requests.back();
    request.secondary = secondary ? secondary : "";
    // The variable arguments come in pairs, a label and then its callback, so an action_count of 2
    // means four values. Both must be read on each round, even if the label is NULL, or the later
    // pairs would be read out of step. A callback's place here is the action number that
    // answer_request takes.
    for (size_t i = 0; i < action_count; ++i) {
        const char *label = va_arg(actions, const char *);
        request.actions.emplace_back(label ? label : "");
        GCallback callback = va_arg(actions, GCallback);
        open->callbacks.push_back(reinterpret_cast<PurpleRequestActionCb>(callback));
    }
    request.open = true;
    open_actions.push_back(std::move(open));
    return open_actions.back().get();
}

/* A fields request stays answerable, as an action one does, until a test
 * fills it in (answer_fields) or libpurple closes it. */
struct OpenFields {
    size_t index;
    PurpleRequestFields *fields;
    PurpleRequestFieldsCb ok;
    PurpleRequestFieldsCb cancel;
    void *user_data;
};
std::vector<std::unique_ptr<OpenFields>> open_fields;

// The handle alone decides which request closes; the type is not looked at. Erasing destroys the
// entry and makes the iterator invalid, hence the return straight after it.
void close_request(PurpleRequestType, void *ui_handle) {
    for (auto it = open_fields.begin(); it != open_fields.end(); ++it) {
        if (it->get() != ui_handle)
            continue;
        if ((*it)->index < captured_state.requests.size())
            captured_state.requests[(*it)->index].open = false;
        open_fields.erase(it);
        return;
    }
    for (auto it = open_actions.begin(); it != open_actions.end(); ++it) {
        if (it->get() != ui_handle)
            continue;
        // After reset_captured() an open action has the index size_t(-1), which is beyond any
        // size, so closing it touches no captured entry.
        if ((*it)->index < captured_state.requests.size())
            captured_state.requests[(*it)->index].open = false;
        open_actions.erase(it);
        return;
    }
}

void *notify_message(PurpleNotifyMsgType type, const char *title, const char *primary,
                     const char *secondary) {
    captured_state.notices.push_back(
        {type, title ? title : "", primary ? primary : "", secondary ? secondary : ""});
    // NULL tells libpurple that no window was opened, so there is nothing for it to close later.
    return nullptr;
}

// Copies labels and values into strings, as the entries belong to `info` and not to the record. A
// missing label or value becomes an empty string: a section header has no value, and a section
// break has neither.
void *notify_userinfo(PurpleConnection *, const char *who, PurpleNotifyUserInfo *info) {
    UserInfo shown{who ? who : "", {}};
    for (GList *l = purple_notify_user_info_get_entries(info); l; l = l->next) {
        auto *entry = static_cast<PurpleNotifyUserInfoEntry *>(l->data);
        const char *label = purple_notify_user_info_entry_get_label(entry);
        const char *value = purple_notify_user_info_entry_get_value(entry);
        shown.pairs.emplace_back(label ? label : "", value ? value : "");
    }
    captured_state.user_infos.push_back(std::move(shown));
    return nullptr;
}

PurpleNotifyUiOps notify_ops = {};

void *request_fields(const char *title, const char *primary, const char *secondary,
                     PurpleRequestFields *fields, const char *, GCallback ok, const char *,
                     GCallback cancel, PurpleAccount *, const char *, PurpleConversation *,
                     void *user_data) {
    record_request("fields", title, primary);
    captured_state.requests.back().secondary = secondary ? secondary : "";
    captured_state.requests.back().open = true;
    auto open = std::make_unique<OpenFields>();
    open->index = captured_state.requests.size() - 1;
    open->fields = fields;
    // The callbacks come as the untyped GCallback; answer_fields needs them in their real form,
    // which takes the user data and the fields.
    open->ok = reinterpret_cast<PurpleRequestFieldsCb>(ok);
    open->cancel = reinterpret_cast<PurpleRequestFieldsCb>(cancel);
    open->user_data = user_data;
    open_fields.push_back(std::move(open));
    return open_fields.back().get();
}

PurpleRequestUiOps request_ops = {};

/* ---- connections: errors and progress, as a UI shows them ---- */

void report_disconnect_reason(PurpleConnection *gc, PurpleConnectionError reason,
                              const char *text) {
    captured_state.errors.push_back(
        {purple_account_get_username(purple_connection_get_account(gc)), reason,
         text ? text : ""});
}

void connect_progress(PurpleConnection *, const char *text, size_t, size_t) {
    captured_state.progress.push_back(text ? text : "");
}

// connect_and_wait() counts these entries to learn that a login has finished.
void connected(PurpleConnection *gc) {
    captured_state.signed_on.push_back(
        purple_account_get_username(purple_connection_get_account(gc)));
}

PurpleConnectionUiOps connection_ops = {};

// The tables filled here start out all NULL, and an operation left NULL is one this UI does not
// offer. It has to run before purple_core_init, which already needs the event loop's operations.
void init_ui_ops() {
    conversation_ops.write_conv = write_conv;
    conversation_ops.write_chat = write_through_own_op;
    conversation_ops.write_im = write_through_own_op;
    conversation_ops.chat_add_users = chat_add_users;
    request_ops.request_input = request_input;
    request_ops.request_choice = request_choice;
    request_ops.request_action = request_action;
    request_ops.request_fields = request_fields;
    request_ops.close_request = close_request;
    notify_ops.notify_message = notify_message;
    notify_ops.notify_userinfo = notify_userinfo;
    purple_notify_set_ui_ops(&notify_ops);
    purple_eventloop_set_ui_ops(&eventloop_ops);
    purple_debug_set_ui_ops(&debug_ops);
    purple_conversations_set_ui_ops(&conversation_ops);
    purple_request_set_ui_ops(&request_ops);
    connection_ops.connect_progress = connect_progress;
    connection_ops.connected = connected;
    connection_ops.report_disconnect_reason = report_disconnect_reason;
    purple_connections_set_ui_ops(&connection_ops);
}

// Deletes depth first, since g_rmdir removes only an empty folder. A symlink to a folder is
// unlinked and not entered, or the files it points to, outside the tree, would be deleted as well.
void remove_tree(const std::string &path) {
    GDir *dir = g_dir_open(path.c_str(), 0, nullptr);
    if (dir) {
        while (const char *name = g_dir_read_name(dir)) {
            std::string child = path + "/" + name;
            if (g_file_test(child.c_str(), G_FILE_TEST_IS_DIR) &&
                !g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK))
                remove_tree(child);
            else
                g_unlink(child.c_str());
        }
        g_dir_close(dir);
    }
    g_rmdir(path.c_str());
}

/* What Finch (and Pidgin) install: every exited child is reaped at once,
 * whoever started it. */
void reap_like_finch(int) {
    // The handler can interrupt any code between a system call and its look at errno, so waitpid
    // must not leave its own value there.
    int saved = errno;
    // Several exits can be merged into one SIGCHLD, so one signal may stand for many children. The
    // loop goes on until waitpid returns 0 (the others still run) or -1 (there are none).
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// Chooses from the environment how exited children are treated. An unknown name aborts, so that a
// misspelt setting cannot pass as a run with the default.
void install_reaper() {
    const char *wanted = getenv("MESHCORE_TEST_REAPER");
    if (!wanted || !*wanted || g_str_equal(wanted, "none"))
        chosen_reaper = Reaper::None;
    else if (g_str_equal(wanted, "finch") || g_str_equal(wanted, "pidgin"))
        chosen_reaper = Reaper::Finch;
    else if (g_str_equal(wanted, "bitlbee"))
        chosen_reaper = Reaper::Bitlbee;
    else {
        fprintf(stderr, "MESHCORE_TEST_REAPER must be none, finch, pidgin or bitlbee\n");
        abort();
    }
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // The two kinds lose a child's exit status in different ways: the handler collects it before
    // anyone else may, while with SIG_IGN the kernel never keeps it. Either way a later waitpid
    // for that child fails with ECHILD. With no reaper the function returns before sigaction and
    // leaves SIGCHLD as it was.
    if (chosen_reaper == Reaper::Finch)
        action.sa_handler = reap_like_finch;
    else if (chosen_reaper == Reaper::Bitlbee)
        action.sa_handler = SIG_IGN;
    else
        return;
    sigaction(SIGCHLD, &action, nullptr);
}

void shut_down() {
    if (!started)
        return;
    // The core quits first, since it may still write to the user folder while it shuts down.
    // Setting MESHCORE_TEST_KEEP leaves the folder in place to be looked at.
    purple_core_quit();
    if (!getenv("MESHCORE_TEST_KEEP"))
        remove_tree(user_dir_path);
}

} // namespace

Captured &captured() {
    return captured_state;
}

// A write counts when it has at least one of the bits in `flag`: PURPLE_MESSAGE_SEND |
// PURPLE_MESSAGE_RECV counts messages of both directions.
int writes_containing(const std::string &needle, PurpleMessageFlags flag) {
    int n = 0;
    for (const ConvWrite &w : captured_state.writes)
        if ((w.flags & flag) && w.message.find(needle) != std::string::npos)
            ++n;
    return n;
}

void reset_captured() {
    // Assigned in place, so a reference got from captured() stays valid, but references to entries
    // inside it do not.
    captured_state = Captured();
    /* Open requests stay open, but their captured entries are gone. */
    for (const std::unique_ptr<OpenAction> &open : open_actions)
        open->index = size_t(-1);
}

// Answers the open action request recorded at `index` in the captured requests. False means that
// no open action has that index or that `action` is not one of its buttons; nothing was called
// then.
bool answer_request(size_t index, int action) {
    for (const std::unique_ptr<OpenAction> &open : open_actions) {
        if (open->index != index)
            continue;
        if (action < 0 || size_t(action) >= open->callbacks.size())
            return false;
        // Taken out before the call: the callback may open another action request, which can make
        // the vector grow and leave `open` dangling. The heap address in `handle` stays the same.
        PurpleRequestActionCb callback = open->callbacks[size_t(action)];
        void *user_data = open->user_data;
        void *handle = open.get();
        if (callback)
            callback(user_data, action);
        /* As a ui does once the callback returned; libpurple calls back
         * close_request, which forgets the request. */
        purple_request_close(PURPLE_REQUEST_ACTION, handle);
        // Closing has erased the entry from the vector being walked, so the loop must not go on.
        return true;
    }
    return false;
}

// Fills in the fields by their ids, then calls the OK or the cancel callback. An id the request
// does not have gives false before any callback: the request stays open, with the values set so
// far.
bool answer_fields(size_t index, const std::map<std::string, std::string> &strings,
                   const std::map<std::string, bool> &bools, bool ok) {
    for (const std::unique_ptr<OpenFields> &open : open_fields) {
        if (open->index != index)
            continue;
        for (const auto &value : strings) {
            PurpleRequestField *field = purple_request_fields_get_field(open->fields,
                                                                        value.first.c_str());
            if (!field)
                return false;
            purple_request_field_string_set_value(field, value.second.c_str());
        }
        for (const auto &value : bools) {
            PurpleRequestField *field = purple_request_fields_get_field(open->fields,
                                                                        value.first.c_str());
            if (!field)
                return false;
            purple_request_field_bool_set_value(field, value.second);
        }
        PurpleRequestFieldsCb callback = ok ? open->ok : open->cancel;
        if (callback)
            callback(open->user_data, open->fields);
        purple_request_close(PURPLE_REQUEST_FIELDS, open.get());
        return true;
    }
    return false;
}

// False also covers a request that is not open and a field that does not exist, so a test that
// expects false cannot tell these apart.
bool field_is_masked(size_t index, const std::string &id) {
    for (const std::unique_ptr<OpenFields> &open : open_fields)
        if (open->index == index) {
            PurpleRequestField *field = purple_request_fields_get_field(open->fields, id.c_str());
            return field && purple_request_field_string_is_masked(field);
        }
    return false;
}

void start() {
    if (started)
        return;
    verbose = getenv("MESHCORE_TEST_VERBOSE") != nullptr;
    install_reaper();
    /* libpurple would look for a session bus; a test host has none. */
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/meshcore-test-bus", TRUE);
    const char *path = g_getenv("PATH");
    original_path = path ? path : "/usr/bin:/bin";
    set_path(MESHCORE_SIM_BIN_DIR);

    gchar *dir = g_dir_make_tmp("meshcore-purple-XXXXXX", nullptr);
    user_dir_path = dir;
    g_free(dir);
    // Must come before purple_core_init, or libpurple would read and write the user's real folder.
    purple_util_set_user_dir(user_dir_path.c_str());
    purple_debug_set_enabled(FALSE);
    init_ui_ops();
    if (!purple_core_init(kUiId)) {
        fprintf(stderr, "libpurple failed to start\n");
        abort();
    }
    // purple_blist_load fills the list that is set here, so the list has to exist first.
    purple_set_blist(purple_blist_new());
    purple_blist_load();
    purple_prefs_load();

    /* The plugin's code is linked in: register it the way libpurple does a
     * static protocol, then let the probe put it among the protocols. */
    registered_plugin = purple_plugin_new(TRUE, nullptr);
    bool registered = purple_init_plugin(registered_plugin);
    purple_plugins_probe(G_MODULE_SUFFIX);
    // The probe may have loaded the plugin already, and loading is asked for only if it has not.
    if (registered && !purple_plugin_is_loaded(registered_plugin))
        registered = purple_plugin_load(registered_plugin);
    if (!registered || !purple_find_prpl(MESHCORE_PLUGIN_ID)) {
        fprintf(stderr, "the Meshcore protocol did not register\n");
        abort();
    }
    started = true;
    // Registered last, so that only a host that started completely is shut down at exit.
    atexit(shut_down);
}

const std::string &user_dir() {
    return user_dir_path;
}

PurplePlugin *plugin() {
    return registered_plugin;
}

namespace {
// One-shot: it sets the flag and its source ends. The flag lives on the caller's stack, so the
// caller must either see it set or remove the source before it returns.
gboolean wake_up(gpointer flag) {
    *static_cast<bool *>(flag) = true;
    return G_SOURCE_REMOVE;
}
} // namespace

// Turns the main loop until done() holds or the time is up. done() is asked first, so a condition
// that already holds returns without a turn of the loop, and events waiting then stay waiting.
bool run_until(const std::function<bool()> &done, int timeout_ms) {
    bool expired = false;
    guint timer = g_timeout_add(timeout_ms, wake_up, &expired);
    while (!done() && !expired) {
        /* A short tick keeps the loop polling conditions that change
         * without a main-loop event (a file written by another process). */
        bool tick = false;
        guint ticker = g_timeout_add(20, wake_up, &tick);
        g_main_context_iteration(nullptr, TRUE);
        // Another event ended the wait, so the ticker still points at `tick`, which goes out of
        // scope here. A ticker that did fire has removed itself, and its id must not be removed
        // twice.
        if (!tick)
            g_source_remove(ticker);
    }
    if (!expired)
        g_source_remove(timer);
    // Asked again rather than reporting `expired`: a condition that came true in the very turn
    // that timed out still counts.
    return done();
}

void run_for(int ms) {
    bool expired = false;
    g_timeout_add(ms, wake_up, &expired);
    // The loop ends only when the timer has fired, so no source is left behind to remove.
    while (!expired)
        g_main_context_iteration(nullptr, TRUE);
}

std::vector<std::string> meshcore_lines() {
    std::vector<std::string> lines;
    for (const DebugLine &line : captured_state.debug)
        if (line.category == MESHCORE_DEBUG_CATEGORY)
            lines.push_back(line.text);
    return lines;
}

bool log_has(const std::string &needle) {
    return log_find(needle) >= 0;
}

int log_count(const std::string &needle) {
    int n = 0;
    for (const std::string &line : meshcore_lines())
        if (line.find(needle) != std::string::npos)
            ++n;
    return n;
}

// The result is a place among the plugin's own lines, as meshcore_lines() gives them, not in the
// whole debug record. With the record holding another category's line, then "a" and "b" of the
// plugin, "b" is found at 1; passing 2 as `from` looks for the next one. A negative `from` starts
// at the beginning.
int log_find(const std::string &needle, int from) {
    std::vector<std::string> lines = meshcore_lines();
    for (int i = from < 0 ? 0 : from; i < int(lines.size()); ++i)
        if (lines[i].find(needle) != std::string::npos)
            return i;
    return -1;
}

Transport default_transport() {
    const char *env = g_getenv("MESHCORE_TEST_TRANSPORT");
    if (!env || !*env || g_str_equal(env, "session"))
        return Transport::Session;
    if (g_str_equal(env, "per-run"))
        return Transport::PerRun;
    fprintf(stderr, "MESHCORE_TEST_TRANSPORT must be session or per-run\n");
    abort();
}

void PrintTo(Transport transport, std::ostream *out) {
    *out << (transport == Transport::Session  ? "Session"
             : transport == Transport::PerRun ? "PerRun"
                                              : "Default");
}

// Makes the account and adds it to libpurple's list without connecting it. Default is resolved
// here from the environment, so the keep-running setting is written out for each account.
PurpleAccount *new_account(const std::string &device, const std::string &user, Transport transport) {
    PurpleAccount *account = purple_account_new(user.c_str(), MESHCORE_PLUGIN_ID);
    purple_account_set_string(account, "device_path", device.c_str());
    if (transport == Transport::Default)
        transport = default_transport();
    bool session = transport == Transport::Session;
    purple_account_set_bool(account, MESHCORE_KEEP_TOOL_RUNNING, session);
    purple_accounts_add(account);
    return account;
}

void connect(PurpleAccount *account) {
    purple_account_set_enabled(account, kUiId, TRUE);
    // Enabling an account can start its connection at once, so a second connect is asked for only
    // if none is up or under way.
    if (!purple_account_is_connected(account) && !purple_account_is_connecting(account))
        purple_account_connect(account);
}

bool connect_and_wait(PurpleAccount *account, int timeout_ms) {
    // Taken before connect(), since a login may complete inside it. The count covers all accounts,
    // so no other login may be under way, and the captures must not be reset during the wait.
    size_t before = captured_state.signed_on.size();
    connect(account);
    return run_until([&] { return captured_state.signed_on.size() > before; }, timeout_ms);
}

void disconnect(PurpleAccount *account) {
    purple_account_set_enabled(account, kUiId, FALSE);
    if (purple_account_get_connection(account))
        purple_account_disconnect(account);
}

void remove_account(PurpleAccount *account) {
    disconnect(account);
    // Frees the account: the caller's pointer is invalid after this.
    purple_accounts_delete(account);
}

void remove_empty_groups() {
    PurpleBlistNode *node = purple_blist_get_root();
    while (node) {
        // Fetched before the removal, which frees the node.
        PurpleBlistNode *next = purple_blist_node_get_sibling_next(node);
        if (PURPLE_BLIST_NODE_IS_GROUP(node) && !purple_blist_node_get_first_child(node))
            purple_blist_remove_group(PURPLE_GROUP(node));
        node = next;
    }
}

meshcore::Connection *record_of(PurpleAccount *account) {
    PurpleConnection *gc = purple_account_get_connection(account);
    return gc ? static_cast<meshcore::Connection *>(purple_connection_get_protocol_data(gc))
              : nullptr;
}

// Counts direct children only, by reading the parent of each process from /proc. An exited child
// that nobody has reaped is still listed there and counts too. Returns -1 if /proc cannot be
// opened.
int child_processes() {
    int count = 0;
    std::string self = std::to_string(getpid());
    DIR *proc = opendir("/proc");
    if (!proc)
        return -1;
    while (struct dirent *entry = readdir(proc)) {
        if (!g_ascii_isdigit(entry->d_name[0]))
            continue;
        gchar *stat = nullptr;
        std::string file = std::string("/proc/") + entry->d_name + "/stat";
        if (!g_file_get_contents(file.c_str(), &stat, nullptr, nullptr))
            continue;
        /* pid (comm) state ppid ...: comm may hold blanks, so look past ')'. */
        const char *after = strrchr(stat, ')');
        char state = 0;
        int ppid = 0;
        // For "812 (my tool) S 790 ..." the text after the last ')' is " S 790 ...", giving state
        // S and parent 790. The last one is sought because the name may itself hold a ')'. The
        // parent is then compared with this process's id as text.
        if (after && sscanf(after + 1, " %c %d", &state, &ppid) == 2 &&
            std::to_string(ppid) == self)
            ++count;
        g_free(stat);
    }
    closedir(proc);
    return count;
}

int plugin_sources() {
    forget_ended_sources();
    return int(plugin_source_ids.size());
}

bool no_children_left(int timeout_ms) {
    // Waits by turning the main loop, which lets GLib's child watches collect the exits. The -1 of
    // an unreadable /proc is not 0, so that case times out as false.
    return run_until([] { return child_processes() == 0; }, timeout_ms);
}

Reaper reaper() {
    return chosen_reaper;
}

bool host_reaps_children() {
    return chosen_reaper != Reaper::None;
}

// `dir` goes first, so its programs win over others of the same name: "/sim" with an original
// "/usr/bin:/bin" gives "/sim:/usr/bin:/bin". With `only` nothing but `dir` is searched.
void set_path(const std::string &dir, bool only) {
    std::string value = only ? dir : dir + ":" + original_path;
    g_setenv("PATH", value.c_str(), TRUE);
}

// Blocks until the program ends, without turning the main loop. True needs both a successful start
// and exit status 0; `out` gets the standard output in either case, empty if there was none.
bool run_sync(const std::vector<std::string> &argv, std::string *out) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    gchar *stdout_text = nullptr;
    gint status = 0;
    struct sigaction plain = {}, host = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    // g_spawn_sync must collect the exit status itself. Under the reaping handler or SIG_IGN the
    // status could be gone first, so SIGCHLD has its default action for the call and gets the
    // host's back right after it.
    sigaction(SIGCHLD, &plain, &host);
    gboolean ok = g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                               &stdout_text, nullptr, &status, nullptr);
    sigaction(SIGCHLD, &host, nullptr);
    if (out)
        *out = stdout_text ? stdout_text : "";
    g_free(stdout_text);
    return ok && g_spawn_check_wait_status(status, nullptr);
}

namespace {
FailureReporter failure_reporter = nullptr;
} // namespace

void set_failure_reporter(FailureReporter reporter) {
    failure_reporter = reporter;
}

// Returns when a reporter is set, so callers must be able to go on after it; without one the
// process aborts.
void report_failure(const std::string &what) {
    if (failure_reporter) {
        failure_reporter(what);
        return;
    }
    fprintf(stderr, "test host: %s\n", what.c_str());
    abort();
}

const std::string &sim_bin_dir() {
    static const std::string dir = MESHCORE_SIM_BIN_DIR;
    return dir;
}

void restore_path() {
    set_path(MESHCORE_SIM_BIN_DIR);
}

// A file that cannot be read gives an empty string, the same as an empty file. The text ends at
// the first NUL byte.
std::string file_text(const std::string &path) {
    gchar *text = nullptr;
    g_file_get_contents(path.c_str(), &text, nullptr, nullptr);
    std::string read = text ? text : "";
    g_free(text);
    return read;
}

// Joins the text of all the chat's logs in the order libpurple lists them. The list and each log
// in it belong to the caller, so both are freed here.
std::string chat_logs(PurpleAccount *account, const char *name) {
    std::string logged;
    GList *logs = purple_log_get_logs(PURPLE_LOG_CHAT, name, account);
    for (GList *l = logs; l; l = l->next) {
        auto *log = static_cast<PurpleLog *>(l->data);
        gchar *text = purple_log_read(log, nullptr);
        logged += text ? text : "";
        g_free(text);
        purple_log_free(log);
    }
    g_list_free(logs);
    return logged;
}

// Finds the open chat with id 0, or joins channel 0 and looks again. The main loop is not turned
// in between, so the result is NULL if the join did not open the chat at once.
PurpleConversation *public_chat(PurpleConnection *gc) {
    if (PurpleConversation *conv = purple_find_chat(gc, 0))
        return conv;
    // The keys are string literals and get no free function; the values are copies that g_free
    // releases with the table.
    GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup("Public"));
    g_hash_table_insert(components, const_cast<char *>("channel_id"), g_strdup("0"));
    meshcore_join_chat(gc, components);
    g_hash_table_destroy(components);
    return purple_find_chat(gc, 0);
}

} // namespace testhost
