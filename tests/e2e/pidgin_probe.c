/* A helper plugin for the Pidgin end-to-end test, loaded into the Pidgin
 * under test.  It lets the test do what a user does and see what a user
 * sees, without a pointer or a screen reader:
 *
 *   "info ACCOUNT WHO"  Get Info of WHO on ACCOUNT's connection, through
 *                       Pidgin's own pidgin_retrieve_user_info (what the
 *                       buddy menu's Get Info calls: a "Retrieving..."
 *                       window first, then the protocol's answer)
 *   "send ACCOUNT CHAT TEXT"  sends TEXT in the open chat CHAT as Pidgin's
 *                       entry does (purple_conv_chat_send)
 *   "close TITLE"       closes the shown window titled TITLE as a window
 *                       manager's close button does (a delete event)
 *   "windows"           writes every shown top-level window, its title,
 *                       labels and text views, to probe-windows.txt
 *
 * A command is a file named probe-command in the libpurple home; the probe
 * looks for it every 100 ms, runs it and removes it, then writes
 * probe-done.txt holding the command's number (the line after the command
 * word "#N"), so that the test knows it ran.
 *
 * Pidgin's and GTK's functions are looked up in the running program: the
 * probe is built against libpurple and GLib only. */
#define PURPLE_PLUGINS

#include <dlfcn.h>
#include <glib-object.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <string.h>

#include <account.h>
#include <connection.h>
#include <conversation.h>
#include <debug.h>
#include <plugin.h>
#include <util.h>
#include <version.h>

typedef void (*RetrieveUserInfo)(PurpleConnection *, const char *);
typedef GList *(*ListToplevels)(void);
typedef const char *(*WindowTitle)(gpointer);
typedef gboolean (*WidgetVisible)(gpointer);
typedef GList *(*ContainerChildren)(gpointer);
typedef const char *(*LabelText)(gpointer);
typedef gpointer (*TextViewBuffer)(gpointer);
typedef void (*BufferBounds)(gpointer, gpointer, gpointer);
typedef char *(*BufferText)(gpointer, gpointer, gpointer, gboolean);
typedef gpointer (*WidgetWindow)(gpointer);
typedef gpointer (*EventNew)(int);
typedef void (*EventFree)(gpointer);
typedef void (*MainDoEvent)(gpointer);

/* The start of GdkEventAny, the same in every GdkEvent. */
typedef struct {
    int type;
    gpointer window;
    gint8 send_event;
} AnyEvent;
enum { GDK_DELETE_EVENT_TYPE = 0 };

static guint poll_timer;

static gpointer program_symbol(const char *name) {
    gpointer found = dlsym(RTLD_DEFAULT, name);
    if (!found)
        purple_debug_error("probe", "no %s in this program\n", name);
    return found;
}

static void write_file(const char *name, const char *text) {
    char *path = g_build_filename(purple_user_dir(), name, NULL);
    char *partial = g_strconcat(path, ".part", NULL);
    if (g_file_set_contents(partial, text, -1, NULL))
        g_rename(partial, path);
    g_free(partial);
    g_free(path);
}

static void get_info(const char *account_name, const char *who) {
    RetrieveUserInfo retrieve = (RetrieveUserInfo)program_symbol("pidgin_retrieve_user_info");
    PurpleAccount *account = purple_accounts_find(account_name, "prpl-meshcore");
    PurpleConnection *gc = account ? purple_account_get_connection(account) : NULL;
    if (!retrieve || !gc) {
        purple_debug_error("probe", "no connection of %s to ask\n", account_name);
        return;
    }
    retrieve(gc, who);
}

static void send_in_chat(const char *account_name, const char *rest) {
    char **words = g_strsplit(rest, " ", 2);
    PurpleAccount *account = purple_accounts_find(account_name, "prpl-meshcore");
    PurpleConversation *conv = account && words[0] && words[1]
                                   ? purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT,
                                                                           words[0], account)
                                   : NULL;
    if (conv) {
        purple_debug_info("probe", "sending %u bytes in %s\n", (unsigned)strlen(words[1]),
                          words[0]);
        purple_conv_chat_send(PURPLE_CONV_CHAT(conv), words[1]);
    } else
        purple_debug_error("probe", "no open chat %s\n", words[0] ? words[0] : "");
    g_strfreev(words);
}

static void close_window(const char *wanted) {
    ListToplevels toplevels = (ListToplevels)program_symbol("gtk_window_list_toplevels");
    WindowTitle title = (WindowTitle)program_symbol("gtk_window_get_title");
    WidgetVisible visible = (WidgetVisible)program_symbol("gtk_widget_get_visible");
    WidgetWindow gdk_window_of = (WidgetWindow)program_symbol("gtk_widget_get_window");
    EventNew event_new = (EventNew)program_symbol("gdk_event_new");
    EventFree event_free = (EventFree)program_symbol("gdk_event_free");
    MainDoEvent deliver = (MainDoEvent)program_symbol("gtk_main_do_event");
    if (!toplevels || !title || !visible || !gdk_window_of || !event_new || !event_free || !deliver)
        return;
    GList *windows = toplevels();
    for (GList *l = windows; l; l = l->next) {
        if (!visible(l->data) || g_strcmp0(title(l->data), wanted) != 0)
            continue;
        AnyEvent *event = event_new(GDK_DELETE_EVENT_TYPE);
        event->window = g_object_ref(gdk_window_of(l->data));
        event->send_event = TRUE;
        deliver(event);
        event_free(event);
        break;
    }
    g_list_free(windows);
}

/* One line per piece of text, newlines in it shown as " | ". */
static void append_text(GString *out, const char *kind, const char *text) {
    char **lines = g_strsplit(text ? text : "", "\n", -1);
    char *joined = g_strjoinv(" | ", lines);
    g_string_append_printf(out, "%s\t%s\n", kind, joined);
    g_free(joined);
    g_strfreev(lines);
}

/* The widget and what it holds, hidden ones left out. */
static void describe_widget(GString *out, gpointer widget) {
    WidgetVisible visible = (WidgetVisible)program_symbol("gtk_widget_get_visible");
    if (!visible || !visible(widget))
        return;
    GType label = g_type_from_name("GtkLabel");
    GType text_view = g_type_from_name("GtkTextView");
    GType container = g_type_from_name("GtkContainer");
    if (label && G_TYPE_CHECK_INSTANCE_TYPE(widget, label)) {
        LabelText text = (LabelText)program_symbol("gtk_label_get_text");
        if (text)
            append_text(out, "label", text(widget));
    } else if (text_view && G_TYPE_CHECK_INSTANCE_TYPE(widget, text_view)) {
        TextViewBuffer buffer_of = (TextViewBuffer)program_symbol("gtk_text_view_get_buffer");
        BufferBounds bounds = (BufferBounds)program_symbol("gtk_text_buffer_get_bounds");
        BufferText text = (BufferText)program_symbol("gtk_text_buffer_get_text");
        if (buffer_of && bounds && text) {
            /* GtkTextIter is a plain structure of 14 words. */
            gpointer start[16], end[16];
            gpointer buffer = buffer_of(widget);
            bounds(buffer, start, end);
            char *all = text(buffer, start, end, FALSE);
            append_text(out, "text", all);
            g_free(all);
        }
    }
    if (container && G_TYPE_CHECK_INSTANCE_TYPE(widget, container)) {
        ContainerChildren children = (ContainerChildren)program_symbol(
            "gtk_container_get_children");
        GList *list = children ? children(widget) : NULL;
        for (GList *l = list; l; l = l->next)
            describe_widget(out, l->data);
        g_list_free(list);
    }
}

static void write_windows(void) {
    ListToplevels toplevels = (ListToplevels)program_symbol("gtk_window_list_toplevels");
    WindowTitle title = (WindowTitle)program_symbol("gtk_window_get_title");
    WidgetVisible visible = (WidgetVisible)program_symbol("gtk_widget_get_visible");
    if (!toplevels || !title || !visible)
        return;
    GString *out = g_string_new("");
    GList *windows = toplevels();
    for (GList *l = windows; l; l = l->next) {
        if (!visible(l->data))
            continue;
        append_text(out, "window", title(l->data));
        describe_widget(out, l->data);
    }
    g_list_free(windows);
    write_file("probe-windows.txt", out->str);
    g_string_free(out, TRUE);
}

static void run_command(const char *command) {
    char **words = g_strsplit(g_strstrip((char *)command), " ", 3);
    if (!words[0]) {
    } else if (g_str_equal(words[0], "info") && words[1] && words[2]) {
        get_info(words[1], words[2]);
    } else if (g_str_equal(words[0], "send") && words[1] && words[2]) {
        send_in_chat(words[1], words[2]);
    } else if (g_str_equal(words[0], "close") && words[1]) {
        char *wanted = g_strjoin(" ", words[1], words[2], NULL);
        close_window(wanted);
        g_free(wanted);
    } else if (g_str_equal(words[0], "windows")) {
        write_windows();
    } else {
        purple_debug_error("probe", "unknown command %s\n", command);
    }
    g_strfreev(words);
}

static gboolean look_for_command(gpointer unused) {
    (void)unused;
    char *path = g_build_filename(purple_user_dir(), "probe-command", NULL);
    char *contents = NULL;
    if (g_file_get_contents(path, &contents, NULL, NULL)) {
        g_unlink(path);
        /* "COMMAND\n#N": the command, then its number. */
        char *number = strstr(contents, "\n#");
        if (number)
            *number = '\0';
        run_command(contents);
        write_file("probe-done.txt", number ? number + 2 : "");
        g_free(contents);
    }
    g_free(path);
    return TRUE;
}

static gboolean probe_load(PurplePlugin *plugin) {
    (void)plugin;
    poll_timer = purple_timeout_add(100, look_for_command, NULL);
    return TRUE;
}

static gboolean probe_unload(PurplePlugin *plugin) {
    (void)plugin;
    purple_timeout_remove(poll_timer);
    return TRUE;
}

static PurplePluginInfo probe_info = {PURPLE_PLUGIN_MAGIC,
                                      PURPLE_MAJOR_VERSION,
                                      PURPLE_MINOR_VERSION,
                                      PURPLE_PLUGIN_STANDARD,
                                      NULL,
                                      0,
                                      NULL,
                                      PURPLE_PRIORITY_DEFAULT,
                                      "core-meshcore-e2e-probe",
                                      "Meshcore e2e probe",
                                      "1.0",
                                      "The Pidgin end-to-end test's hands and eyes",
                                      "Only for the end-to-end test",
                                      NULL,
                                      NULL,
                                      probe_load,
                                      probe_unload,
                                      NULL,
                                      NULL,
                                      NULL,
                                      NULL,
                                      NULL,
                                      NULL,
                                      NULL,
                                      NULL,
                                      NULL};

static void probe_init(PurplePlugin *plugin) { (void)plugin; }

PURPLE_INIT_PLUGIN(meshcore_e2e_probe, probe_init, probe_info)
