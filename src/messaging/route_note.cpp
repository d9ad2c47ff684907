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
#include "messaging.h"

#include <cmath>
#include <string>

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
