/* Names that peers choose, made fit for a member list or a buddy list.
 *
 * A sender's name comes from the front of the text their radio sent, a
 * contact's from its advertisement: anyone on the mesh picks them.  A line
 * break would split a list row, and a bidirectional override would make the
 * rest of a row, or the next name, read backwards: so control characters
 * (C0, DEL, C1) and the explicit direction marks that override or isolate
 * are left out of names.  Texts keep theirs: there a newline is a line. */
#include "messaging.h"

namespace {

using meshcore::GCharPtr;

bool is_unfit_in_a_name(gunichar c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

/* Where a host starts a new line: a line break, and the separators that
 * GTK and terminals break lines at too. */
bool breaks_a_line(gunichar c) {
    return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

/* Names as people read them: case and Unicode forms ignored, blanks at the
 * ends too. */
std::string read_as(const char *name) {
    GCharPtr valid(g_utf8_make_valid(name, -1));
    GCharPtr stripped(g_strstrip(g_strdup(valid.get())));
    GCharPtr normal(g_utf8_normalize(stripped.get(), -1, G_NORMALIZE_ALL));
    GCharPtr fold(g_utf8_casefold(normal ? normal.get() : stripped.get(), -1));
    return fold.get();
}

} // namespace

namespace meshcore {
namespace messaging {

std::string printable_name(const char *name) {
    GCharPtr valid(g_utf8_make_valid(name ? name : "", -1));
    std::string kept;
    for (const char *p = valid.get(); *p; p = g_utf8_next_char(p))
        if (!is_unfit_in_a_name(g_utf8_get_char(p)))
            kept.append(p, g_utf8_next_char(p) - p);
    return kept;
}

std::string with_marked_continuations(const char *text) {
    GCharPtr valid(g_utf8_make_valid(text ? text : "", -1));
    std::string marked;
    bool after_break = false;
    for (const char *p = valid.get(); *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (breaks_a_line(c)) {
            /* "\r\n" is one break; a run of them one new line each. */
            if (c == '\n' && p > valid.get() && p[-1] == '\r')
                continue;
            marked += '\n';
            after_break = true;
            continue;
        }
        if (after_break)
            marked += kContinuationMark;
        after_break = false;
        marked.append(p, g_utf8_next_char(p) - p);
    }
    if (after_break)
        marked += kContinuationMark;
    return marked;
}

bool is_users_name(meshcore::Connection *record, const char *name, const char *nick) {
    if (!name || !*name)
        return false;
    PurpleAccount *account = purple_connection_get_account(record->gc());
    const char *own[] = {purple_account_get_username(account), record->node_name(), nick};
    std::string read = read_as(name);
    for (const char *candidate : own)
        if (candidate && *candidate && read == read_as(candidate))
            return true;
    return false;
}

} // namespace messaging
} // namespace meshcore
