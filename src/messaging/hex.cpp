/* Hex texts from the radio: keys, key prefixes and route hashes.  The tool
 * prints them as it got them from the radio or from a peer's advert, so a
 * text is only taken as one when every character is a hex digit. */
#include "contacts.h"

#include <algorithm>

namespace meshcore {
namespace messaging {

bool is_hex(const std::string &text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isxdigit(c); });
}

} // namespace messaging
} // namespace meshcore
