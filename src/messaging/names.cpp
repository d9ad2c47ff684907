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

bool is_unfit_in_a_name(gunichar c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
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

} // namespace messaging
} // namespace meshcore
