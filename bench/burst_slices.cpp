/* Main-loop stalls while a burst of received messages is shown: a reply of
 * 16, 100 and 500 channel messages handed to the plugin's reader from the
 * loop, as a poll's reply or the session's pushes are.  The plugin shows a
 * large batch a slice at a time; the figure is the longest time the loop
 * could not answer its user, and how long until the last message showed. */
#include "bench_support.h"
#include "measurements.h"
#include "messaging/contacts.h"

#include <server.h>

namespace bench {
namespace {

std::string crowd_reply(int first, int count) {
    std::string reply = "[";
    for (int i = first; i < first + count; ++i) {
        if (i > first)
            reply += ",\n";
        reply += format("{\"type\": \"CHAN\", \"channel_idx\": 0, \"path_len\": 1, \"SNR\": 5.5, "
                        "\"sender_timestamp\": %d, \"text\": \"Peer%d: message %d of the burst\"}",
                        1700000000 + i, i % 40, i);
    }
    return reply + "]";
}

struct Feed {
    meshcore::Connection *record;
    std::string reply;
};

extern "C" gboolean feed_reply(gpointer data) noexcept {
    auto *feed = static_cast<Feed *>(data);
    meshcore::messaging::handle_received_all(feed->record, feed->reply.c_str());
    return FALSE;
}

int received_messages() {
    int n = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if (w.flags & PURPLE_MESSAGE_RECV)
            ++n;
    return n;
}

} // namespace

void measure_burst_slices(const testhost::Radio &radio) {
    print_heading("Main-loop stalls while a burst of received messages is shown (goal: none "
                  "over 10 ms at any size)");
    Session session = log_in(radio, "slices");
    int first = 0;
    for (int size : {16, 100, 500}) {
        testhost::reset_captured();
        Feed feed{session.record, crowd_reply(first, size)};
        first += size;
        StallMeter meter;
        gint64 begin = now_us();
        purple_timeout_add(0, feed_reply, &feed);
        run_until([&] { return received_messages() >= size; }, 60000);
        double shown_ms = ms(now_us() - begin);
        /* A stall is seen when the loop polls again: the last one too. */
        run_until([] { return false; }, 20);
        print_figure(format("%d messages: longest stall / last shown", size),
                     format("%.2f ms / %.0f ms (%d shown)", meter.longest_ms(), shown_ms,
                            received_messages()));
        run_until([] { return false; }, 50);
    }
    log_out(session);
}

} // namespace bench
