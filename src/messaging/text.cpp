/* Text between the radio and the conversation: cut into parts the radio
 * carries, HTML entities decoded and escaped, IRC codes dropped, names made
 * fit for a list, hex recognised, the route note, and notices every host
 * shows. */
#include "messaging/contacts.h"
#include "messaging/messaging.h"

#include <core.h>
#include <glib.h>
#include <log.h>
#include <util.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

/* Cutting a text into parts the radio carries whole.
 *
 * The radio cuts an over-long channel text silently and refuses an
 * over-long direct one, so the plugin sends such a text as several parts,
 * cut between words where it can and never inside a UTF-8 character. */
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

bool starts_character(const std::string &text, size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

/* Where the part that starts `text` ends: the last blank within the
 * limit, else the last character boundary within it. */
size_t cut_position(const std::string &text, size_t max_bytes) {
    for (size_t pos = max_bytes; pos > 0; --pos)
        if (is_blank(text[pos]))
            return pos;
    size_t pos = max_bytes;
    while (pos > 0 && !starts_character(text, pos))
        --pos;
    /* A limit smaller than one character still makes progress. */
    if (pos == 0) {
        pos = 1;
        while (!starts_character(text, pos))
            ++pos;
    }
    return pos;
}

size_t skip_blanks(const std::string &text, size_t pos) {
    while (pos < text.size() && is_blank(text[pos]))
        ++pos;
    return pos;
}

size_t trim_end(const std::string &text, size_t end) {
    while (end > 0 && is_blank(text[end - 1]))
        --end;
    return end;
}

} // namespace

namespace meshcore {
namespace messaging {

std::vector<std::string> split_text(const char *text, size_t max_bytes) {
    std::string rest = text ? text : "";
    std::vector<std::string> parts;
    if (max_bytes == 0 || rest.size() <= max_bytes) {
        parts.push_back(rest);
        return parts;
    }
    while (rest.size() > max_bytes) {
        size_t cut = cut_position(rest, max_bytes);
        size_t end = trim_end(rest, cut);
        if (end > 0)
            parts.push_back(rest.substr(0, end));
        rest.erase(0, skip_blanks(rest, cut));
    }
    /* Blanks at a cut go with the cut, also at the end of the last part. */
    size_t end = trim_end(rest, rest.size());
    if (end > 0)
        parts.push_back(rest.substr(0, end));
    return parts;
}

size_t channel_text_limit(const meshcore::Connection *conn) {
    /* The sending radio puts "NAME: " in front of the text and carries 160
     * bytes in all, cutting what does not fit without a word.  Until the
     * name is known, assume the longest a radio takes (31 bytes), so that no
     * part can be cut whatever the name turns out to be. */
    constexpr size_t kCarried = 160;
    constexpr size_t kAssumedNameBytes = 31;
    size_t name = conn && conn->node_name() ? strlen(conn->node_name()) : kAssumedNameBytes;
    size_t prefix = name + 2;
    return prefix < kCarried ? kCarried - prefix : 1;
}

} // namespace messaging
} // namespace meshcore

/* Between the HTML that libpurple speaks and the plain text the radio carries.
 *
 * libpurple hands a typed message over as HTML (Pidgin writes "&amp;" for
 * "&" and "<br>" for a newline) and renders whatever it is given as HTML.
 * The radio carries plain text both ways, so typed text is decoded exactly
 * once, and received text is escaped before any UI sees it: a peer's text is
 * never markup. */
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

/* IRC formatting codes out of what is sent.
 *
 * bitlbee hands libpurple what an IRC client typed as it is, formatting
 * codes included: bold, colour with its numbers, italics and the like.
 * Peers on the mesh read plain text, where the codes are stray bytes (and
 * a colour's digits would run into the words), so they go before the text
 * reaches the radio.  Tabs and newlines are text and stay. */
namespace {

constexpr char kBold = '\x02';
constexpr char kColour = '\x03';    /* then [N[N]][,N[N]] */
constexpr char kHexColour = '\x04'; /* then [RRGGBB][,RRGGBB] */
constexpr char kMonospace = '\x11';
constexpr char kReset = '\x0f';
constexpr char kReverse = '\x16';
constexpr char kItalics = '\x1d';
constexpr char kStrikethrough = '\x1e';
constexpr char kUnderline = '\x1f';

bool is_toggle(char c) {
    switch (c) {
    case kBold: case kMonospace: case kReset: case kReverse:
    case kItalics: case kStrikethrough: case kUnderline:
        return true;
    default:
        return false;
    }
}

using DigitTest = gboolean (*)(gchar);

gboolean is_decimal(gchar c) { return g_ascii_isdigit(c); }
gboolean is_hex_digit(gchar c) { return g_ascii_isxdigit(c); }

/* Past up to `most` characters that pass `test`, from `i`. */
size_t skip_digits(const std::string &text, size_t i, size_t most, DigitTest test) {
    size_t end = i;
    while (end < text.size() && end - i < most && test(text[end]))
        ++end;
    return end;
}

/* Past a colour code's arguments: a foreground, then a background only
 * after a comma that is followed by one (a bare comma is the user's). */
size_t skip_colour(const std::string &text, size_t i, size_t most, DigitTest test) {
    size_t end = skip_digits(text, i, most, test);
    if (end == i)
        return i;
    if (end + 1 < text.size() && text[end] == ',' && test(text[end + 1]))
        end = skip_digits(text, end + 1, most, test);
    return end;
}

} // namespace

namespace meshcore {
namespace messaging {

std::string without_irc_controls(const std::string &text) {
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char c = text[i++];
        if (c == kColour)
            i = skip_colour(text, i, 2, is_decimal);
        else if (c == kHexColour)
            i = skip_colour(text, i, 6, is_hex_digit);
        else if (!is_toggle(c))
            plain += c;
    }
    return plain;
}

} // namespace messaging
} // namespace meshcore

/* Names that peers choose, made fit for a member list or a buddy list.
 *
 * A sender's name comes from the front of the text their radio sent, a
 * contact's from its advertisement: anyone on the mesh picks them.  A line
 * break would split a list row, and a bidirectional override would make the
 * rest of a row, or the next name, read backwards: so control characters
 * (C0, DEL, C1) and the explicit direction marks that override or isolate
 * are left out of names.  Texts keep theirs: there a newline is a line. */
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

std::string unlike_a_notice(std::string text) {
    if (!host_is_bitlbee())
        return text;
    std::size_t start = text.find_first_not_of(" \t");
    if (start != std::string::npos && text.compare(start, 3, "***") == 0)
        text.insert(0, kNoticeLookEscape);
    return text;
}

bool is_users_name(meshcore::Connection *conn, const char *name, const char *nick) {
    if (!name || !*name)
        return false;
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    const char *own[] = {purple_account_get_username(account), conn->node_name(), nick};
    std::string read = read_as(name);
    for (const char *candidate : own)
        if (candidate && *candidate && read == read_as(candidate))
            return true;
    return false;
}

} // namespace messaging
} // namespace meshcore

/* Hex texts from the radio: keys, key prefixes and route hashes.  The tool
 * prints them as it got them from the radio or from a peer's advert, so a
 * text is only taken as one when every character is a hex digit. */
namespace meshcore {
namespace messaging {

bool is_hex(const std::string &text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isxdigit(c); });
}

} // namespace messaging
} // namespace meshcore

/* What a received text shows of the way it came: how many repeaters carried
 * it, or that it came along a known route, and the signal-to-noise ratio of
 * its last hop.  People on a mesh judge from it whether a reply will reach
 * the sender.
 *
 * The note must read the same in a channel and in an IM window: "direct"
 * would pass for "direct message" there, and "0 hops" says little, so a
 * flood heard straight from the sender is "no repeater" and a message the
 * radio got over a stored path (path length 255, hop count not told) is
 * "known route".  The radio's SNR is shown whenever it gave one, 0.0 dB
 * included.  A message with neither a repeater nor a signal figure shows
 * nothing more, as it always did. */
namespace meshcore {
namespace messaging {

/* The radio's path length for a message routed along a stored path. */
constexpr gint64 kKnownRoutePathLength = 255;

GCharPtr decorated_text(const char *body, gint64 hops, double snr, bool direct_route) {
    std::string note;
    if (direct_route || hops == kKnownRoutePathLength)
        note = "known route";
    else if (hops == 0 && !std::isnan(snr))
        note = "no repeater";
    else if (hops == 1)
        note = "1 hop";
    else if (hops > 1)
        note = std::to_string(hops) + " hops";
    if (!std::isnan(snr)) {
        char figure[48];
        g_snprintf(figure, sizeof figure, "SNR: %.1fdB", snr);
        note += (note.empty() ? "" : ", ") + std::string(figure);
    }
    if (note.empty())
        return GCharPtr(g_strdup(body));
    return GCharPtr(g_strdup_printf("%s [%s]", body, note.c_str()));
}

} // namespace messaging
} // namespace meshcore

/* A notice every host shows.
 *
 * bitlbee shows only what reaches a chat's or an IM's own write operation:
 * it leaves the generic one unset, so a plain conversation write is lost on
 * IRC.  Pidgin and Finch show those too (their own operations end in the
 * generic write).  In an IM the notice comes under the conversation's name,
 * so that IRC puts it into that contact's query; in a chat, under
 * "Meshcore".
 *
 * bitlbee reads no flags either: a system or error notice reaches IRC as a
 * PRIVMSG from the conversation's nick, as if the contact had typed it.
 * There every notice opens with a label of its own. */
namespace meshcore {
namespace messaging {

bool host_is_bitlbee() {
    const char *ui = purple_core_get_ui();
    return ui && g_str_equal(ui, "BitlBee");
}

namespace {

/* libpurple writes nothing into a chat window the connection has left
 * (one whose channel the radio no longer has, kept open so that the user
 * reads why): the notice goes to the host's own write operation, and into
 * the window's log, as libpurple's write would have done. */
bool write_into_left_chat(PurpleConversation *conv, const char *notice,
                          PurpleMessageFlags flags) {
    PurpleConnection *gc = purple_conversation_get_gc(conv);
    if (!gc || g_slist_find(gc->buddy_chats, conv))
        return false;
    const char *who = "Meshcore";
    time_t now = time(nullptr);
    PurpleConversationUiOps *ops = purple_conversation_get_ui_ops(conv);
    /* bitlbee's write_conv passes on only the user's own lines: its chat
     * op is what it shows.  Pidgin's and Finch's chat ops write through
     * libpurple, which would log the notice a second time. */
    if (ops && ops->write_chat && (host_is_bitlbee() || !ops->write_conv))
        ops->write_chat(conv, who, notice, flags, now);
    else if (ops && ops->write_conv)
        ops->write_conv(conv, who, who, notice, flags, now);
    if (!(flags & PURPLE_MESSAGE_NO_LOG) && purple_conversation_is_logging(conv))
        for (GList *log = conv->logs; log; log = log->next)
            purple_log_write(static_cast<PurpleLog *>(log->data), flags, who, now, notice);
    return true;
}

} // namespace

void write_notice(PurpleConversation *conv, const char *notice, PurpleMessageFlags flags) {
    std::string labelled;
    if (host_is_bitlbee()) {
        labelled = std::string(kNoticeLabel) + notice;
        notice = labelled.c_str();
    }
    if (purple_conversation_get_type(conv) == PURPLE_CONV_TYPE_IM)
        purple_conv_im_write(purple_conversation_get_im_data(conv),
                             purple_conversation_get_name(conv), notice, flags, time(nullptr));
    else if (!write_into_left_chat(conv, notice, flags))
        purple_conv_chat_write(purple_conversation_get_chat_data(conv), "Meshcore", notice, flags,
                               time(nullptr));
}

} // namespace messaging
} // namespace meshcore
