/* When a received message was sent.
 *
 * The radio keeps what arrives until it is read, so a message read now may
 * have been sent hours ago; the sender's radio stamps it with its own clock
 * (`sender_timestamp`), which may be wrong: unset clocks start in 1970, and
 * some run ahead.  A stamp within a day of now, and not ahead of now by more
 * than a clock's usual drift, is shown; any other is replaced by now. */
#include "messaging.h"

namespace {

constexpr gint64 kOldestPlausibleSeconds = 24 * 60 * 60;
constexpr gint64 kClockDriftSeconds = 5 * 60;

} // namespace

namespace meshcore {
namespace messaging {

time_t sent_time(JsonObject *object, time_t now) {
    gint64 stamp = json::coerced_integer_member(object, "sender_timestamp", 0);
    gint64 age = gint64(now) - stamp;
    if (stamp <= 0 || age > kOldestPlausibleSeconds || age < -kClockDriftSeconds)
        return now;
    return time_t(stamp);
}

} // namespace messaging
} // namespace meshcore
