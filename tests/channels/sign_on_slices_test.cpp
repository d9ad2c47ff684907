/* A radio with 40 channels, the firmware's most, at sign-on: the channels'
 * conversations open a slice of the main loop at a time, in slot order,
 * and messages waiting on the radio for a channel whose conversation is
 * not open yet still reach it, in order, once.  Each conversation here
 * costs 5 ms, as a client's window does, more than a slice's budget: a
 * turn of the loop that opened several would have stalled the client. */
#include "channel_fixture.h"

#include <conversation.h>
#include <signals.h>

#include <algorithm>
#include <map>

namespace {

using namespace channeltest;

constexpr int kSlots = 40;
constexpr int kWaiting = 5;
constexpr gint64 kWindowCostUs = 5000;

struct Opened {
    std::string name;
    gint64 turn; /* the loop turn it opened in (GLib's clock of the turn) */
};
std::vector<Opened> opened;

void open_a_window(PurpleConversation *conv) {
    if (purple_conversation_get_type(conv) != PURPLE_CONV_TYPE_CHAT)
        return;
    GSource *source = g_main_current_source();
    opened.push_back({purple_conversation_get_name(conv),
                      source ? g_source_get_time(source) : g_get_monotonic_time()});
    gint64 until = g_get_monotonic_time() + kWindowCostUs;
    while (g_get_monotonic_time() < until) {
    }
}

std::string slot_name(int slot) {
    return slot == 0 ? "Public" : "Chan" + std::to_string(slot);
}

class BigRadio : public ChannelTest {
protected:
    std::vector<std::string> radio_args() const override { return {"--slots", "40"}; }
    void SetUp() override {
        ChannelTest::SetUp();
        opened.clear();
        purple_signal_connect(purple_conversations_get_handle(), "conversation-created", this,
                              PURPLE_CALLBACK(open_a_window), nullptr);
    }
    void TearDown() override {
        purple_signals_disconnect_by_handle(this);
        ChannelTest::TearDown();
    }
};

TEST_F(BigRadio, ChannelsOpenInSlicesAndWaitingMessagesReachTheirChannel) {
    for (int slot = 1; slot < kSlots; ++slot)
        radio().control({"channel", std::to_string(slot), slot_name(slot)});
    for (int i = 0; i < kWaiting; ++i)
        radio().control({"queue-chan", std::to_string(kSlots - 1),
                         "Peer: waiting " + std::to_string(i)});
    PurpleAccount *a = online();

    std::vector<ChatConv> chats = joined_chats(a);
    ASSERT_EQ(chats.size(), size_t(kSlots));
    for (int slot = 0; slot < kSlots; ++slot)
        EXPECT_NE(std::find(chats.begin(), chats.end(), ChatConv{slot_name(slot), slot}),
                  chats.end())
            << slot_name(slot);

    /* Once each, in slot order but for one a message opened early. */
    ASSERT_EQ(opened.size(), size_t(kSlots));
    std::vector<std::string> in_slot_order;
    for (const Opened &o : opened)
        if (o.name != slot_name(kSlots - 1))
            in_slot_order.push_back(o.name);
    for (size_t i = 0; i < in_slot_order.size(); ++i)
        EXPECT_EQ(in_slot_order[i], slot_name(int(i))) << "opened out of order";

    std::map<gint64, int> per_turn;
    for (const Opened &o : opened)
        ++per_turn[o.turn];
    for (const auto &turn : per_turn)
        EXPECT_LE(turn.second, 2) << "one turn of the loop opened " << turn.second
                                  << " conversations";

    std::vector<std::string> shown;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if ((w.flags & PURPLE_MESSAGE_RECV) && w.message.find("waiting ") == 0)
            shown.push_back(w.conversation + ": " + w.message.substr(0, 9));
    std::vector<std::string> expected;
    for (int i = 0; i < kWaiting; ++i)
        expected.push_back(slot_name(kSlots - 1) + ": waiting " + std::to_string(i));
    EXPECT_EQ(shown, expected);
}

/* Signing off while channels still wait to open leaves nothing behind: no
 * timer of the opening fires into a record that is gone. */
TEST_F(BigRadio, SigningOffWhileChannelsOpenLeavesNothing) {
    for (int slot = 1; slot < kSlots; ++slot)
        radio().control({"channel", std::to_string(slot), slot_name(slot)});
    PurpleAccount *a = account();
    int before = testhost::plugin_sources();
    testhost::connect(a);
    ASSERT_TRUE(testhost::run_until([&] { return opened.size() >= 3; }, 20000));
    ASSERT_LT(opened.size(), size_t(kSlots)) << "all opened at once";
    testhost::disconnect(a);
    testhost::run_until([] { return false; }, 200);
    EXPECT_EQ(testhost::plugin_sources(), before);
    size_t after_close = opened.size();
    testhost::run_until([] { return false; }, 200);
    EXPECT_EQ(opened.size(), after_close) << "a conversation opened after sign-off";
}

} // namespace
