/* Sign-on on a big radio: 40 channels (the firmware's most) open as group
 * chats.  A client spends a few milliseconds on each new conversation (its
 * window or tab); the test host spends almost nothing, so the figures are
 * taken twice: as the host is, and with a client's cost per conversation
 * added to each conversation's creation (a busy wait in the host's own
 * "conversation-created" handler, as a client's window would take).  The
 * figures: the longest main-loop stall from the start of sign-on until the
 * last channel is open, how long that took, the host's memory before and
 * after, and whether messages waiting on the radio for the last channel
 * reached its conversation, in order. */
#include "bench_support.h"
#include "measurements.h"

#include <conversation.h>

#include <cstdio>
#include <unistd.h>

namespace bench {
namespace {

constexpr int kChannels = 40;
constexpr int kWaitingOnLastChannel = 5;

gint64 window_cost_us = 0;

void spin_for_a_window(PurpleConversation *) {
    gint64 until = now_us() + window_cost_us;
    while (now_us() < until) {
    }
}

int open_channels(PurpleAccount *account) {
    int n = 0;
    for (GList *item = purple_get_chats(); item; item = item->next) {
        auto *conv = static_cast<PurpleConversation *>(item->data);
        if (purple_conversation_get_account(conv) == account &&
            !purple_conv_chat_has_left(purple_conversation_get_chat_data(conv)))
            ++n;
    }
    return n;
}

/* The waiting messages of the last channel, in its conversation in order. */
int in_order_on_last_channel() {
    int next = 0;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if ((w.flags & PURPLE_MESSAGE_RECV) &&
            w.message.find(format("waiting %d on the last", next)) != std::string::npos &&
            w.conversation == format("Chan%02d", kChannels - 1))
            ++next;
    return next;
}

void sign_on(gint64 cost_us, const char *label) {
    testhost::Radio radio({"--slots", std::to_string(kChannels)});
    radio.control({"channel", "0", "Public"});
    for (int slot = 1; slot < kChannels; ++slot)
        radio.control({"channel", std::to_string(slot), format("Chan%02d", slot)});
    for (int i = 0; i < kWaitingOnLastChannel; ++i)
        radio.control({"queue-chan", std::to_string(kChannels - 1),
                       format("Peer: waiting %d on the last", i)});
    window_cost_us = cost_us;
    double before_mb = resident_mb();
    testhost::reset_captured();
    StallMeter meter;
    gint64 begin = now_us();
    PurpleAccount *account = testhost::new_account(radio.device(), "bigradio",
                                                   testhost::Transport::Session);
    testhost::connect(account);
    run_until([&] { return open_channels(account) == kChannels &&
                           in_order_on_last_channel() == kWaitingOnLastChannel; },
              30000);
    double took_ms = ms(now_us() - begin);
    /* A stall is seen when the loop polls again: the last one too. */
    run_until([] { return false; }, 20);
    double stall_ms = meter.longest_ms();
    print_figure(format("%s: longest stall / all open", label),
                 format("%.1f ms / %.0f ms (%d of %d open; %d of %d waiting on the last shown in "
                        "order; host %.1f -> %.1f MB)",
                        stall_ms, took_ms, open_channels(account), kChannels,
                        in_order_on_last_channel(), kWaitingOnLastChannel, before_mb,
                        resident_mb()));
    testhost::remove_account(account);
    window_cost_us = 0;
}

} // namespace

void measure_sign_on_channels() {
    print_heading(format("Sign-on with %d channels, live session, stand-in tool (goal: no stall "
                         "over 10 ms)",
                         kChannels));
    static int handle;
    purple_signal_connect(purple_conversations_get_handle(), "conversation-created", &handle,
                          PURPLE_CALLBACK(spin_for_a_window), nullptr);
    sign_on(0, "the test host as it is");
    /* 135-225 ms for 40 windows in a client, before they opened in slices. */
    sign_on(4000, "with 4 ms a conversation (a client's window)");
    purple_signals_disconnect_by_handle(&handle);
}

} // namespace bench
