/*
 * Walks the writes the test host captured, the open conversations and the buddy list, and returns
 * the first text that breaks a display rule as a message; an empty string means none did. Small
 * checks on one string are shared by the three walks, which change nothing. Separately, a
 * process-wide counter collects GLib criticals once its log handler is installed.
 */
#include "ui_invariants.h"
#include "purple_host.h"

#include <blist.h>
#include <conversation.h>

namespace uichecks {
namespace {

int criticals = 0;

std::string not_utf8(const char *what, const char *text) {
    if (!text || g_utf8_validate(text, -1, nullptr))
        return std::string();
    return std::string(what) + " is not UTF-8: '" + text + "'";
}

/* A name is one row of a list: no line break, control character or
 * direction override of a peer's may be in it. */
std::string controls_in(const char *what, const char *name) {
    // Text that is not UTF-8 passes here, since the stepping below needs valid input; callers pair
    // this with not_utf8().
    if (!name || !g_utf8_validate(name, -1, nullptr))
        return std::string();
    for (const char *p = name; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        // The ranges are the C0 controls, DEL with the C1 controls, the bidirectional embeddings
        // and overrides, and the isolates. U+0085 is caught, U+00A0 passes.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
            (c >= 0x2066 && c <= 0x2069))
            return std::string(what) + " holds a control character: '" + name + "'";
    }
    return std::string();
}

std::string markup_in(const std::string &message) {
    // In "a<BR><b>" the "<" at 1 passes, as case is ignored, and the one at 5 is reported; "<br/>"
    // fails too.
    for (size_t at = message.find('<'); at != std::string::npos; at = message.find('<', at + 1))
        if (g_ascii_strncasecmp(message.c_str() + at, "<br>", 4) != 0)
            return "markup from the radio reached a conversation: '" + message + "'";
    return std::string();
}

std::string broken_write() {
    for (const testhost::ConvWrite &w : testhost::captured().writes) {
        for (std::string broken :
             {not_utf8("a shown text", w.message.c_str()), not_utf8("a sender", w.who.c_str()),
              controls_in("a sender", w.who.c_str()), markup_in(w.message)})
            if (!broken.empty())
                return broken;
    }
    return std::string();
}

std::string broken_conversation() {
    for (GList *c = purple_get_conversations(); c; c = c->next) {
        auto *conv = static_cast<PurpleConversation *>(c->data);
        std::string broken = not_utf8("a conversation name", purple_conversation_get_name(conv));
        if (!broken.empty() || purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_CHAT) {
            if (!broken.empty())
                return broken;
            // Only a chat has members, so for other conversations the name is the whole check.
            continue;
        }
        for (GList *u = purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv)); u; u = u->next) {
            auto *member = static_cast<PurpleConvChatBuddy *>(u->data);
            const char *name = purple_conv_chat_cb_get_name(member);
            // UTF-8 comes first: a badly encoded name would look fine to controls_in().
            broken = not_utf8("a member name", name);
            if (broken.empty())
                broken = controls_in("a member name", name);
            if (!broken.empty())
                return broken;
        }
    }
    return std::string();
}

std::string broken_blist_node(PurpleBlistNode *n) {
    if (PURPLE_BLIST_NODE_IS_CHAT(n)) {
        PurpleChat *chat = PURPLE_CHAT(n);
        GHashTable *components = purple_chat_get_components(chat);
        std::string broken = not_utf8("a chat entry's name", purple_chat_get_name(chat));
        // A missing "channel" component looks up as NULL, which not_utf8() accepts.
        if (broken.empty())
            broken = not_utf8("a chat entry's channel",
                              static_cast<const char *>(g_hash_table_lookup(components, "channel")));
        return broken;
    }
    if (PURPLE_BLIST_NODE_IS_BUDDY(n)) {
        std::string broken = not_utf8("a buddy's name", purple_buddy_get_name(PURPLE_BUDDY(n)));
        if (broken.empty())
            broken = not_utf8("a buddy's alias", purple_buddy_get_alias_only(PURPLE_BUDDY(n)));
        return broken;
    }
    // Other nodes, such as groups, are not checked themselves; the walk still goes on to their
    // children.
    return std::string();
}

std::string broken_blist() {
    // TRUE includes offline buddies in the walk.
    for (PurpleBlistNode *n = purple_blist_get_root(); n; n = purple_blist_node_next(n, TRUE)) {
        std::string broken = broken_blist_node(n);
        if (!broken.empty())
            return broken;
    }
    return std::string();
}

void count_critical(const gchar *domain, GLogLevelFlags level, const gchar *message,
                    gpointer) {
    // The level is a set of flags, hence the mask rather than a comparison.
    if (level & G_LOG_LEVEL_CRITICAL)
        ++criticals;
    else
        g_log_default_handler(domain, level, message, nullptr);
}

} // namespace

std::string first_broken() {
    // All three walks run before the first result is looked at; a broken write is reported ahead
    // of the others.
    for (std::string broken : {broken_write(), broken_conversation(), broken_blist()})
        if (!broken.empty())
            return broken;
    return std::string();
}

// Reading resets the count: after three criticals, two calls in a row give 3, then 0.
int criticals_since_last_call() {
    int n = criticals;
    criticals = 0;
    return n;
}

void count_criticals() {
    // GLib has one default handler per process, so this replaces any set before, including one
    // that aborts on criticals.
    g_log_set_default_handler(count_critical, nullptr);
}

} // namespace uichecks
