/* IRC formatting codes out of what is sent.
 *
 * bitlbee hands libpurple what an IRC client typed as it is, formatting
 * codes included: bold, colour with its numbers, italics and the like.
 * Peers on the mesh read plain text, where the codes are stray bytes (and
 * a colour's digits would run into the words), so they go before the text
 * reaches the radio.  Tabs and newlines are text and stay. */
#include "messaging.h"

#include <glib.h>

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
