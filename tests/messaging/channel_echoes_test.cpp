/* What the user sees of a channel message's repeats: once its window has
 * closed, one line in the channel saying whether it was heard repeated (by
 * how many repeaters, the best SNR) or not; nothing run by run, where the
 * tool logs nothing the radio hears, and nothing when the send could not go
 * through the session; a peer's packet that is not our message (its own
 * stamp, another channel, other words) never counts.  Against the stand-in
 * tool, whose session prints the packet log as the real one does. */
#include "host_test.h"

#include <string>
#include <vector>

namespace {

using testhost::Transport;

enum class Told { Heard, NotHeard, Nothing };
/* A packet heard while the message's window is open. */
enum class Peer { None, OwnWordsOtherStamp, OwnWordsOtherChannel, OtherWords };
enum class During { Nothing, SignOff };

struct EchoCase {
    const char *name;
    Transport transport;
    std::vector<std::string> echoes; /* the repeaters' copies: PATH:SNR */
    Told told;
    const char *outcome = nullptr;   /* what the line says after the message's name */
    size_t parts = 1;
    Peer peer = Peer::None;
    const char *typed = nullptr;
    During during = During::Nothing;
};

const EchoCase kCases[] = {
    {"TwoRepeatersSession", Transport::Session, {"a1:6.25", "a1b2:7.5"}, Told::Heard,
     "heard repeated (by 2 repeaters, best SNR 7.5 dB)"},
    {"OneRepeaterSession", Transport::Session, {"c3:-2.5"}, Told::Heard,
     "heard repeated (by 1 repeater, SNR -2.5 dB)"},
    {"NoRepeaterSession", Transport::Session, {}, Told::NotHeard, "no repeat heard within"},
    /* Every part of a long text was heard: one line for the text. */
    {"PartsSession", Transport::Session, {"a1:4"}, Told::Heard,
     "heard repeated (by 1 repeater, best SNR 4.0 dB)", 3},
    /* A peer's packets of our words or on our channel are not ours. */
    {"OwnWordsOtherStampSession", Transport::Session, {}, Told::NotHeard,
     "no repeat heard within", 1, Peer::OwnWordsOtherStamp},
    {"OwnWordsOtherChannelSession", Transport::Session, {}, Told::NotHeard,
     "no repeat heard within", 1, Peer::OwnWordsOtherChannel},
    {"OtherWordsSession", Transport::Session, {}, Told::NotHeard, "no repeat heard within", 1,
     Peer::OtherWords},
    /* Run by run nothing is known of repeats: nothing is said. */
    {"RepeatedPerRun", Transport::PerRun, {"a1:6.25"}, Told::Nothing},
    {"NoRepeaterPerRun", Transport::PerRun, {}, Told::Nothing},
    /* A line break cannot go through the session: the send runs on its
     * own, with no packet log, and nothing is claimed. */
    {"LineBreakSession", Transport::Session, {"a1:6.25"}, Told::Nothing, nullptr, 1, Peer::None,
     "first line<br>second line"},
    /* Signed off before the window closed: nothing, and nothing left. */
    {"SignOffSession", Transport::Session, {}, Told::Nothing, nullptr, 1, Peer::None, nullptr,
     During::SignOff},
};

void PrintTo(const EchoCase &c, std::ostream *os) {
    *os << c.name;
}

class ChannelEchoes : public HostTest, public testing::WithParamInterface<EchoCase> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        radio().control({"channel", "1", "General"});
        std::vector<std::string> echoes = {"echoes"};
        echoes.insert(echoes.end(), GetParam().echoes.begin(), GetParam().echoes.end());
        radio().control(echoes);
        account_ = online("tester", GetParam().transport);
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        testhost::stop_timers(record_);
        gc_ = purple_account_get_connection(account_);
        ASSERT_NE(public_chat(), nullptr);
        testhost::reset_captured();
    }

    PurpleConversation *public_chat() { return testhost::public_chat(gc_); }

    static std::vector<testhost::ConvWrite> notices() {
        std::vector<testhost::ConvWrite> found;
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            if (w.conversation == "Public" && !(w.flags & PURPLE_MESSAGE_SEND) &&
                (w.message.find("repeat") != std::string::npos))
                found.push_back(w);
        return found;
    }

    static bool echoed() {
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            if (w.conversation == "Public" && (w.flags & PURPLE_MESSAGE_SEND))
                return true;
        return false;
    }

    /* The packet a peer's radio puts on air meanwhile. */
    void peer_sends(Peer peer, const std::string &text) {
        std::string own = "SimRadio: " + text;
        switch (peer) {
        case Peer::None:
            return;
        case Peer::OwnWordsOtherStamp:
            radio().control({"hear", "0", own, "--path", "a1", "--timestamp",
                             std::to_string(time(nullptr) - 100)});
            return;
        case Peer::OwnWordsOtherChannel:
            radio().control({"hear", "1", own, "--path", "a1"});
            return;
        case Peer::OtherWords:
            radio().control({"hear", "0", own + " and more", "--path", "a1"});
            return;
        }
    }

    PurpleAccount *account_ = nullptr;
    meshcore::Connection *record_ = nullptr;
    PurpleConnection *gc_ = nullptr;
};

std::string text_of(size_t parts) {
    if (parts <= 1)
        return "anyone hearing this";
    std::string text;
    for (size_t i = 0; i < parts; ++i)
        text += std::string(130, char('a' + i)) + " ";
    return text.substr(0, text.size() - 1);
}

TEST_P(ChannelEchoes, ToldOnceWhatWasHeard) {
    const EchoCase &c = GetParam();
    std::string typed = c.typed ? c.typed : text_of(c.parts);
    purple_conv_chat_send(PURPLE_CONV_CHAT(public_chat()), typed.c_str());
    ASSERT_TRUE(testhost::run_until(echoed)) << "the message did not go out";
    EXPECT_EQ(radio().sent().size(), c.parts);
    peer_sends(c.peer, typed);

    if (c.during == During::SignOff) {
        testhost::disconnect(account_);
        EXPECT_TRUE(testhost::run_until([] { return testhost::child_processes() == 0; }))
            << "a tool stayed behind after sign-off";
    }
    /* Well past the window, which the stand-in's fast preset keeps short. */
    bool told = testhost::run_until([] { return !notices().empty(); }, 4000);
    testhost::run_until([] { return false; }, 300);
    std::vector<testhost::ConvWrite> got = notices();
    if (c.told == Told::Nothing) {
        EXPECT_FALSE(told) << got.front().message;
        return;
    }
    ASSERT_EQ(got.size(), 1u) << "told once";
    /* Named by its first words. */
    EXPECT_EQ(got[0].message.rfind("\"" + typed.substr(0, 10), 0), 0u) << got[0].message;
    EXPECT_NE(got[0].message.find(c.outcome), std::string::npos) << got[0].message;
    EXPECT_TRUE(got[0].flags & PURPLE_MESSAGE_SYSTEM);
}

INSTANTIATE_TEST_SUITE_P(Repeats, ChannelEchoes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EchoCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
