/* What a received text shows of the way it came: the hop count, or "direct"
 * for a direct route, and the signal-to-noise ratio of its last hop.  People
 * on a mesh judge from it whether a reply will reach the sender. */
#include "messaging.h"

namespace meshcore {
namespace messaging {

GCharPtr decorated_text(const char *body, gint64 hops, double snr, bool direct_route) {
    if (direct_route)
        return GCharPtr(g_strdup_printf("%s [direct, SNR: %.1fdB]", body, snr));
    if (hops > 0 || snr != 0.0)
        return GCharPtr(g_strdup_printf("%s [%" G_GINT64_FORMAT " hops, SNR: %.1fdB]", body,
                                        hops, snr));
    return GCharPtr(g_strdup(body));
}

} // namespace messaging
} // namespace meshcore
