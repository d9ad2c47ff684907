/* Long runs: an account that stays online for days polls every 2 s and
 * rediscovers its channels every minute.  Thousands of polls and passes,
 * driven directly instead of by the timers, must leave the heap where it was,
 * deliver every message exactly once and add nothing twice.
 *
 * The heap is measured over a second and a third window of work, after a
 * first one of the same length has let libpurple's and GLib's tables reach
 * their size; the smaller of the two growths is judged, only where the count
 * is exact (the sanitizer build).  What the plugin keeps per poll or pass
 * grows in every window; a one-off of libpurple's own (a save timer that
 * happens to fire in one of them on a slow machine) shows in one only. */
#include "reliability_support.h"

#include <blist.h>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace reliability;

/* Over the second window the count comes out at 0 bytes; the slack is for
 * a table of libpurple's or GLib's that happens to resize inside it.  A
 * plugin that kept one list link or table entry (16 bytes and more) per poll
 * or pass exceeds this. */
constexpr long kHeapSlackBytes = 1024;
constexpr long kHeapBytesPerStep = 4;

void expect_flat_heap(long growth, long steps, const char *what) {
    testing::Test::RecordProperty("heap_growth_bytes", std::to_string(growth));
    if (!heap_count_is_exact()) {
        return;
    }
    EXPECT_LT(growth, kHeapSlackBytes + steps * kHeapBytesPerStep)
        << growth << " bytes more after " << steps << " " << what;
}

int chat_entries() {
    int n = 0;
    for (PurpleBlistNode *node = purple_blist_get_root(); node;
         node = purple_blist_node_next(node, TRUE))
        if (PURPLE_BLIST_NODE_IS_CHAT(node))
            ++n;
    return n;
}

/* The buddy list's chat entries themselves: an entry removed and made again
 * is another node. */
std::vector<PurpleBlistNode *> chat_nodes() {
    std::vector<PurpleBlistNode *> nodes;
    for (PurpleBlistNode *node = purple_blist_get_root(); node;
         node = purple_blist_node_next(node, TRUE))
        if (PURPLE_BLIST_NODE_IS_CHAT(node))
            nodes.push_back(node);
    return nodes;
}

class LongRun : public HostTest {
protected:
    std::vector<std::string> radio_args() const override { return {"--slots", "8"}; }

    meshcore::Connection *online_and_still() {
        PurpleAccount *a = online();
        meshcore::Connection *record = testhost::record_of(a);
        if (record)
            testhost::stop_timers(record);
        testhost::reset_captured();
        return record;
    }
};

/* Polls in blocks of 100: three messages wait before the first poll of each
 * block (so bursts run too), the other polls find nothing.  Each message
 * text carries its number, so a loss or a second delivery shows. */
TEST_F(LongRun, PollsHoldNoMemoryAndDeliverEachMessageOnce) {
    const int window_blocks = run_length(2, 50);
    const int polls_per_block = 100;
    const char *const senders[] = {"Ann", "Bob", "Cy"};
    meshcore::Connection *record = online_and_still();
    ASSERT_NE(record, nullptr);

    const int total_messages = 3 * 3 * window_blocks;
    std::vector<int> deliveries(total_messages, 0);
    int queued = 0, unexpected = 0;
    auto run_block = [&] {
        for (const char *sender : senders)
            radio().control({"queue-chan", "0",
                             std::string(sender) + ": message " + std::to_string(queued++)});
        for (int i = 0; i < polls_per_block; ++i)
            ASSERT_TRUE(testhost::poll_once(record)) << "poll " << i << " did not end";
        for (const testhost::ConvWrite &w : testhost::captured().writes) {
            if (!(w.flags & PURPLE_MESSAGE_RECV))
                continue;
            const char *number = g_str_has_prefix(w.message.c_str(), "message ")
                                     ? w.message.c_str() + 8 : nullptr;
            int n = number ? atoi(number) : -1;
            if (n >= 0 && n < total_messages)
                ++deliveries[n];
            else
                ++unexpected;
        }
        testhost::reset_captured();
    };

    auto measured_window = [&]() -> long {
        long before = heap_in_use();
        for (int b = 0; b < window_blocks && !HasFatalFailure(); ++b)
            run_block();
        clear_conversation_histories();
        return heap_in_use() - before;
    };
    for (int b = 0; b < window_blocks; ++b)
        run_block();
    clear_conversation_histories();
    long second = measured_window();
    long third = measured_window();
    if (HasFatalFailure())
        return;
    expect_flat_heap(std::min(second, third), long(window_blocks) * polls_per_block, "polls");

    EXPECT_EQ(unexpected, 0);
    for (int n = 0; n < total_messages; ++n)
        EXPECT_EQ(deliveries[n], 1) << "message " << n;
    EXPECT_EQ(radio().inbox(), 0);
    EXPECT_EQ(radio().overlaps(), 0);
    EXPECT_TRUE(tool_processes_settle()) << testhost::child_processes() << " processes";
}

TEST_F(LongRun, DiscoveryPassesHoldNoMemoryAndAddNothingTwice) {
    const int window = run_length(100, 500);
    for (int i = 1; i <= 5; ++i)
        radio().control({"channel", std::to_string(i), "#room" + std::to_string(i)});
    meshcore::Connection *record = online_and_still();
    ASSERT_NE(record, nullptr);
    const int entries = chat_entries();
    const guint conversations = g_list_length(purple_get_conversations());
    EXPECT_EQ(entries, 6) << "Public and the five rooms";
    EXPECT_EQ(conversations, 6u);

    const std::vector<PurpleBlistNode *> nodes = chat_nodes();
    const int reads_before = radio().commands_starting("get_channels");
    int joined = 0;
    auto run_window = [&] {
        for (int i = 0; i < window; ++i) {
            ASSERT_TRUE(testhost::discover_once(record)) << "pass " << i << " did not end";
            /* A join hands the ui the channel's whole member list. */
            for (const testhost::MemberAdd &add : testhost::captured().member_adds)
                joined += !add.new_arrivals;
            testhost::reset_captured();
        }
    };
    auto measured_window = [&]() -> long {
        long before = heap_in_use();
        run_window();
        return heap_in_use() - before;
    };
    run_window();
    long second = measured_window();
    long third = measured_window();
    if (HasFatalFailure())
        return;
    expect_flat_heap(std::min(second, third), window, "discovery passes");

    EXPECT_EQ(radio().commands_starting("get_channels") - reads_before, 3 * window)
        << "not one reading of the list a pass";
    EXPECT_EQ(joined, 0) << "a pass joined a channel that was open already";
    EXPECT_EQ(chat_nodes(), nodes) << "a pass added a channel that was there already";
    EXPECT_EQ(chat_entries(), entries);
    EXPECT_EQ(g_list_length(purple_get_conversations()), conversations);
    EXPECT_EQ(radio().overlaps(), 0);
    /* In a session each pass starts the session again; the ones it ended
     * are given a moment to quit. */
    EXPECT_TRUE(tool_processes_settle()) << testhost::child_processes() << " processes";
}

} // namespace
