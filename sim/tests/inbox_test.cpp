/*
 * Checks the radio's message queue in memory: its capacity, the order in which messages leave,
 * which one is given up when it is full, and how long a stored text may be. Messages enter through
 * queue_message or as bot replies, and the tests read them from state.inbox or take them out with
 * pop_message. Channel, direct and raw messages differ both in what is dropped first and in where
 * a text is cut.
 */
#include "radio_state.h"

#include <gtest/gtest.h>

namespace {

using sim::InboxMessage;
using sim::MessageKind;

InboxMessage chan(const std::string& text) { return sim::channel_message(0, text, 1766250000); }
InboxMessage priv(const std::string& text) { return sim::direct_message("aabbccddeeff", text, 1766250000); }

// Raw messages keep their bytes in `raw` and the other kinds in `text`, so this picks the field by
// kind to give one comparable list.
std::vector<std::string> texts(const sim::RadioState& state) {
    std::vector<std::string> out;
    for (const auto& m : state.inbox) out.push_back(m.kind == MessageKind::Raw ? m.raw : m.text);
    return out;
}

struct OverflowCase {
    const char* name;
    std::string kinds;       // one letter per message queued: c channel, p direct, r raw
    std::string dropped;     // texts expected gone, by position in `kinds`
};

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

// Builds a text from the kind letter and the position, such as "c3" for a channel message queued
// fourth, so each message in a case can be recognised afterwards.
InboxMessage numbered(char kind, int i) {
    std::string text = std::string(1, kind) + std::to_string(i);
    if (kind == 'c') return chan(text);
    if (kind == 'p') return priv(text);
    return sim::raw_message(text);
}

class InboxOverflow : public testing::TestWithParam<OverflowCase> {};

// The expected list is the queued one without the dropped texts, so the test also shows that the
// survivors keep their order.
TEST_P(InboxOverflow, KeepsSixteenDroppingTheOldestChannelMessage) {
    sim::RadioState state = sim::new_radio({});
    const std::string& kinds = GetParam().kinds;
    for (std::size_t i = 0; i < kinds.size(); ++i) sim::queue_message(state, numbered(kinds[i], int(i)));
    ASSERT_EQ(state.inbox.size(), std::min<std::size_t>(kinds.size(), sim::kInboxCapacity));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        std::string text = std::string(1, kinds[i]) + std::to_string(i);
        // The bars keep "c1" from matching inside "|c10|". Neighbouring entries share a bar, as in
        // "|c2|c3|".
        if (GetParam().dropped.find("|" + text + "|") == std::string::npos) expected.push_back(text);
    }
    EXPECT_EQ(texts(state), expected);
}

// These rows are written for a capacity of sixteen and must change with it. In the last row the
// seventeenth message pushes out c0, the only channel message. The eighteenth then finds no
// channel message left, so the oldest of the rest, p1, goes.
INSTANTIATE_TEST_SUITE_P(
    Forms, InboxOverflow,
    testing::Values(
        OverflowCase{"sixteen_fit", "cccccccccccccccc", ""},
        OverflowCase{"seventeenth_drops_oldest", "ccccccccccccccccc", "|c0|"},
        OverflowCase{"direct_messages_survive", "ppcccccccccccccccc", "|c2|c3|"},
        OverflowCase{"raw_lines_survive", "rccccccccccccccccp", "|c1|c2|"},
        OverflowCase{"no_channel_message_drops_oldest", "pppppppppppppppppp", "|p0|p1|"},
        OverflowCase{"only_raw_drops_oldest", "rrrrrrrrrrrrrrrrr", "|r0|"},
        OverflowCase{"last_channel_message_goes_then_oldest", "cppppppppppppppppp", "|c0|p1|"}),
    [](const testing::TestParamInfo<OverflowCase>& info) { return info.param.name; });

TEST(Inbox, PopsOldestFirstAndEmptiesOut) {
    sim::RadioState state = sim::new_radio({});
    sim::queue_message(state, chan("first"));
    sim::queue_message(state, priv("second"));
    auto a = sim::pop_message(state);
    auto b = sim::pop_message(state);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->text, "first");
    EXPECT_EQ(b->text, "second");
    // Popping an empty inbox gives an empty result and is not an error.
    EXPECT_FALSE(sim::pop_message(state));
}

struct QueuedCutCase {
    const char* name;
    bool channel;
    std::string text;
    // Counted in bytes, not characters.
    std::size_t expected_bytes;
};

void PrintTo(const QueuedCutCase& c, std::ostream* os) { *os << c.name; }

class QueuedText : public testing::TestWithParam<QueuedCutCase> {};

TEST_P(QueuedText, IsCutLikeTheRadioStoresIt) {
    sim::RadioState state = sim::new_radio({});
    const auto& c = GetParam();
    sim::queue_message(state, c.channel ? chan(c.text) : priv(c.text));
    // The stored text must be an exact prefix of the input, so nothing such as an ellipsis may be
    // added at the cut.
    EXPECT_EQ(state.inbox.back().text, c.text.substr(0, c.expected_bytes));
}

// Three bytes in UTF-8, so a limit can fall inside it.
const std::string kEuro = "\xe2\x82\xac";

// Channel texts are cut at 165 bytes and direct ones at 160, but never inside a character. In
// direct_multibyte_edge the euro sign takes bytes 158 to 160, and a cut at 160 would leave two of
// its three bytes, so the text ends at 158.
INSTANTIATE_TEST_SUITE_P(
    Limits, QueuedText,
    testing::Values(QueuedCutCase{"channel_165", true, std::string(200, 'a'), 165},
                    QueuedCutCase{"channel_exactly_165", true, std::string(165, 'a'), 165},
                    QueuedCutCase{"direct_160", false, std::string(200, 'a'), 160},
                    // 163 ASCII bytes then a euro sign at 163..165 does not fit 165.
                    QueuedCutCase{"channel_multibyte_edge", true, std::string(163, 'a') + kEuro, 163},
                    QueuedCutCase{"direct_multibyte_edge", false, std::string(158, 'a') + kEuro + "b", 158}),
    [](const testing::TestParamInfo<QueuedCutCase>& info) { return info.param.name; });

// 400 bytes is beyond both text limits, so neither may be applied to raw messages.
TEST(Inbox, RawBytesAreNeverCut) {
    sim::RadioState state = sim::new_radio({});
    std::string raw(400, 'x');
    sim::queue_message(state, sim::raw_message(raw));
    EXPECT_EQ(state.inbox.back().raw, raw);
}

// A channel reply carries the bot's name inside its text, as in "Echo: echo: hello". A direct
// reply has only the text and names its sender by the first twelve digits of the key.
TEST(Bots, ReplyToWhatWasSentThroughTheInbox) {
    sim::RadioState state = sim::new_radio({});
    sim::add_channel_bot(state, 0, "Echo");
    sim::add_direct_bot(state, "Dee", std::string(64, 'd'));
    // The bot listens on channel 0, so this send on channel 1 must stay unanswered; a reply to it
    // would make the inbox hold three messages.
    sim::answer_channel_send(state, 1, "other channel", 5);
    sim::answer_channel_send(state, 0, "hello", 5);
    // Adding a direct bot also adds a contact for it, which is the addressee of the send below.
    const sim::Contact* dee = sim::find_contact(state, "dee");
    ASSERT_NE(dee, nullptr);
    sim::answer_direct_send(state, *dee, "ping", 6);
    ASSERT_EQ(state.inbox.size(), 2u);
    EXPECT_EQ(state.inbox[0].kind, MessageKind::Channel);
    EXPECT_EQ(state.inbox[0].text, "Echo: echo: hello");
    EXPECT_EQ(state.inbox[0].path_len, 1);
    EXPECT_EQ(state.inbox[0].snr, 7.5);
    EXPECT_EQ(state.inbox[1].kind, MessageKind::Direct);
    EXPECT_EQ(state.inbox[1].pubkey_prefix, "dddddddddddd");
    EXPECT_EQ(state.inbox[1].text, "echo: ping");
}

}  // namespace
