/* Between the HTML that libpurple speaks and the plain text the radio carries.
 *
 * libpurple hands a typed message over as HTML (Pidgin writes "&amp;" for
 * "&" and "<br>" for a newline) and renders whatever it is given as HTML.
 * The radio carries plain text both ways, so typed text is decoded exactly
 * once, and received text is escaped before any UI sees it: a peer's text is
 * never markup. */
#include "messaging.h"

#include <util.h>

#include <cstring>

namespace {

/* Length of the line-break tag at `p` ("<br>", "<br/>" or "<br />", any
 * case; libpurple itself writes "<BR>"), or 0 when there is none. */
size_t line_break_tag_length(const char *p) {
    if (g_ascii_strncasecmp(p, "<br", 3) != 0)
        return 0;
    const char *q = p + 3;
    if (*q == ' ')
        ++q;
    if (*q == '/')
        ++q;
    return *q == '>' ? size_t(q + 1 - p) : 0;
}

/* The character an entity at `p` stands for, and its length; NULL when
 * there is no entity there.  A numeric entity naming no character (a
 * surrogate, or past U+10FFFF) would come out as bytes that are not UTF-8,
 * which peers could not read: it stays text, as libpurple leaves "&#0;". */
const char *entity_at(const char *p, int *length) {
    const char *character = purple_markup_unescape_entity(p, length);
    if (!character || *length <= 0 || !g_utf8_validate(character, -1, nullptr))
        return nullptr;
    return character;
}

} // namespace

namespace meshcore {
namespace messaging {

/* Not purple_unescape_html: it knows only a lower-case "<br>", while
 * libpurple itself writes "<BR>" and XHTML hosts "<br/>". */
char *decode_typed_html(const char *text) {
    if (!text)
        return nullptr;
    GString *plain = g_string_sized_new(strlen(text));
    const char *p = text;
    while (*p) {
        int entity_length = 0;
        const char *character = entity_at(p, &entity_length);
        size_t tag_length = 0;
        if (character) {
            g_string_append(plain, character);
            p += entity_length;
        } else if ((tag_length = line_break_tag_length(p)) > 0) {
            g_string_append_c(plain, '\n');
            p += tag_length;
        } else {
            g_string_append_c(plain, *p++);
        }
    }
    return g_string_free(plain, FALSE);
}

char *text_to_display(const char *text) {
    if (!text)
        return g_strdup("");
    /* The escaper walks UTF-8 sequences and would read past the end of a
     * broken one. */
    GCharPtr valid(g_utf8_make_valid(text, -1));
    GCharPtr escaped(purple_markup_escape_text(valid.get(), -1));
    return purple_strdup_withhtml(escaped.get());
}

} // namespace messaging
} // namespace meshcore
