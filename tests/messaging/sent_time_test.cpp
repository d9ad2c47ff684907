/* A received message is shown at the time its sender stamped it, unless the
 * stamp cannot be right: then at the time it was read. */
#include "messaging_fixture.h"

#include <ctime>

namespace {

// Sixty-four characters in all. The first 12 are the prefix that queue() sends direct messages
// from and the name under which the test looks up their conversation, so all three must change
// together.
const std::string kAliceKey = "a11ce0a11ce0" + std::string(52, '1');

struct StampCase {
    const char *name;
    bool stamped;    /* the message carries sender_timestamp */
    gint64 offset;   /* its stamp, in seconds from now */
    bool shown_at_stamp;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StampCase; without it a failure would dump the struct's raw bytes.
void PrintTo(const StampCase &c, std::ostream *os) {
    *os << c.name;
}

// The cases bracket the accepted range without pinning its edges: 5 hours back passes and 3 days
// does not, 30 seconds ahead passes and 2 hours does not.
const StampCase kStamps[] = {
    {"Recent", true, -90, true},
    {"HoursOld", true, -5 * 3600, true},
    {"DaysOld", true, -3 * 86400, false},
    {"ClockAFewSecondsAhead", true, 30, true},
    {"Future", true, 2 * 3600, false},
    {"UnsetClock", true, 1 - gint64(time(nullptr)), false},
    {"Missing", false, 0, false},
};

enum class Kind { Channel, Direct };

class SentTime : public MessagingTest,
                 public testing::WithParamInterface<std::tuple<StampCase, Kind>> {
protected:
    void prepare_radio() override { radio().control({"contact", "Alice", kAliceKey}); }

    // An unstamped message is queued as raw JSON without a sender_timestamp field, and stamp is
    // then ignored.
    void queue(const StampCase &c, Kind kind, time_t stamp) {
        if (kind == Kind::Channel && !c.stamped) {
            radio().control({"queue-raw", "{\"type\": \"CHAN\", \"channel_idx\": 0, \"path_len\": "
                                          "1, \"txt_type\": 0, \"text\": \"Ann: when\"}"});
        } else if (kind == Kind::Direct && !c.stamped) {
            radio().control({"queue-raw", "{\"type\": \"PRIV\", \"pubkey_prefix\": "
                                          "\"a11ce0a11ce0\", \"path_len\": 255, \"txt_type\": 0, "
                                          "\"text\": \"when\"}"});
        } else if (kind == Kind::Channel) {
            radio().control({"queue-chan", "0", "Ann: when", "--timestamp",
                             std::to_string(stamp)});
        } else {
            radio().control({"queue-priv", "a11ce0a11ce0", "when", "--timestamp",
                             std::to_string(stamp)});
        }
    }
};

TEST_P(SentTime, IsTheSendersStampWhenPlausible) {
    const StampCase &c = std::get<0>(GetParam());
    const Kind kind = std::get<1>(GetParam());
    // UnsetClock's offset was fixed when the program started, so its stamp is 1 plus the seconds
    // run since, still close to the epoch.
    time_t stamp = time(nullptr) + c.offset;
    queue(c, kind, stamp);
    // Read on both sides of poll() because the clock may tick during it: a replaced stamp can only
    // be held to a range.
    time_t before = time(nullptr);
    poll();
    time_t after = time(nullptr);

    std::vector<testhost::ConvWrite> got = writes_to(kind == Kind::Channel ? "Public" : "a11ce0a11ce0");
    // Must be fatal, since got[0] is read next.
    ASSERT_EQ(got.size(), 1u);
    if (c.shown_at_stamp) {
        EXPECT_EQ(got[0].when, stamp);
    } else {
        EXPECT_GE(got[0].when, before);
        EXPECT_LE(got[0].when, after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, SentTime, testing::Combine(testing::ValuesIn(kStamps),
                                       testing::Values(Kind::Channel, Kind::Direct)),
    [](const testing::TestParamInfo<std::tuple<StampCase, Kind>> &info) {
        // Each pair needs its own name, such as RecentChannel and RecentDirect.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Kind::Channel ? "Channel" : "Direct");
    });

} // namespace
