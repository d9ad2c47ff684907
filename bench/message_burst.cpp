/* A burst of waiting messages: the radio holds at most 16, and one poll
 * (`sync_msgs`) reads them all in one run. */
#include "bench_support.h"
#include "measurements.h"

#include <server.h>

#include <algorithm>

namespace bench {
namespace {

/* The public channel's conversation, joined if login's discovery did not. */
bool public_conversation_open(const Session &session) {
    PurpleConnection *gc = session.record->gc();
    if (purple_find_chat(gc, 0))
        return true;
    // The table frees its values but not its keys, so the keys can be literals while the values
    // must be allocated copies.
    GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup("Public"));
    g_hash_table_insert(components, const_cast<char *>("channel_id"), g_strdup("0"));
    meshcore_join_chat(gc, components);
    g_hash_table_destroy(components);
    // Looks the chat up again, because the join itself reports nothing here.
    return purple_find_chat(gc, 0) != nullptr;
}

// Counts only writes flagged as received, so system notices and the account's own messages do not
// end the wait early.
int received_messages() {
    int n = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if (w.flags & PURPLE_MESSAGE_RECV)
            ++n;
    return n;
}

} // namespace

void measure_message_burst(const testhost::Radio &radio, int messages) {
    print_heading(format("Burst of %d waiting messages (normal 2 s poll timer running)",
                         messages));
    Session session = log_in(radio, "burst");
    if (!public_conversation_open(session)) {
        print_figure("not measured", "the public channel's conversation did not open");
        log_out(session);
        return;
    }
    // The whole burst is queued before the timers start, so the first poll already finds every
    // message waiting.
    for (int i = 0; i < messages; ++i)
        radio.control({"queue-chan", "0", format("Sender%d: burst message %d", i, i)});
    // log_in() hands over a session without timers; they are put back so that the periodic poll
    // competes as it does in normal use.
    session.record->start_timers();
    testhost::reset_captured();

    RunTimes times;
    start_run_clock(&times);
    gint64 begin = now_us();
    // Polls at once, so the time measured does not include a wait for the timer.
    meshcore_check_messages(session.record);
    // Gives up after 60 s; the result then selects the label "time waited" instead of reporting a
    // time to the last message.
    bool all = run_until([&] { return received_messages() >= messages; }, 60000);
    double elapsed = ms(now_us() - begin);
    stop_run_clock();

    double longest_gap = 0;
    // Compares each start with the end before it: a run ending at 30 ms and the next starting at
    // 42 ms give 12 ms. The bound on ended allows for a last run that had not finished when the
    // clock stopped.
    for (size_t i = 1; i < times.started.size() && i - 1 < times.ended.size(); ++i)
        longest_gap = std::max(longest_gap, ms(times.started[i] - times.ended[i - 1]));
    std::vector<double> run_ms;
    for (size_t i = 0; i < times.started.size() && i < times.ended.size(); ++i)
        run_ms.push_back(ms(times.ended[i] - times.started[i]));

    print_figure(format("messages shown (of %d)", messages), format("%d", received_messages()));
    print_figure(all ? "time to the last one shown" : "time waited (gave up)",
                 format("%.1f ms", elapsed));
    // Each start adds one command word, so commands and started have equal length and the
    // subtraction below cannot go under zero.
    size_t polls = std::count(times.commands.begin(), times.commands.end(), "sync_msgs");
    print_figure("`sync_msgs` runs in that time (goal: one)", format("%zu", polls));
    std::string others;
    for (const std::string &command : times.commands)
        if (command != "sync_msgs")
            others += (others.empty() ? "" : ", ") + command;
    print_figure("other tool runs in that time",
                 format("%zu%s%s%s", times.started.size() - polls, others.empty() ? "" : " (",
                        others.c_str(), others.empty() ? "" : ")"));
    print_figure("longest wait between one run and the next", format("%.1f ms", longest_gap));
    print_figure("tool run, start to result (median)",
                 format("%.1f ms", summarise(run_ms).median));
    stop_timers(session.record);
    log_out(session);
}

} // namespace bench
