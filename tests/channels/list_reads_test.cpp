/* How often the radio's lists are read again.  With the tool's live session
 * a read costs a new session of the tool (it answers from the lists it read
 * at its start), so the timer reads them every 10 minutes there, and a sign
 * that they changed reads them sooner; run by run every tick reads them.
 * Each case adds a channel on the radio and looks whether it shows, and
 * whether the radio was asked (a new session, or a run). */
#include "channel_fixture.h"
#include "connection/connection_probe.h"

#include <algorithm>

namespace {

using namespace channeltest;

constexpr gint64 kSecond = G_USEC_PER_SEC;

bool joined(PurpleAccount *a, const ChatConv &chat) {
    std::vector<ChatConv> chats = joined_chats(a);
    return std::find(chats.begin(), chats.end(), chat) != chats.end();
}

struct TickCase {
    const char *label;
    testhost::Transport transport;
    gint64 list_age_s; /* how long ago the last read was */
    bool sign;         /* a sign came (while the list was that old) */
    bool read;         /* the tick read the lists */
};

const TickCase kTicks[] = {
    {"session_just_read", testhost::Transport::Session, 0, false, false},
    {"session_five_minutes", testhost::Transport::Session, 300, false, false},
    {"session_nearly_ten_minutes", testhost::Transport::Session, 541, false, true},
    /* A sign within a minute of a read waits for the tick. */
    {"session_sign_after_a_read", testhost::Transport::Session, 10, true, true},
    {"per_run_just_read", testhost::Transport::PerRun, 0, false, true},
};

void PrintTo(const TickCase &c, std::ostream *out) { *out << c.label; }

/* An account online on the named channels with its timers stopped, then
 * "Fresh" added on the radio in slot 6 behind its back and the plugin's
 * channel list made `list_age_s` old: what each case below starts from. */
class FreshChannel : public ChannelTest {
protected:
    void sign_on_then_add_fresh(testhost::Transport transport, gint64 list_age_s) {
        name_channels(radio());
        account_ = online("tester", transport);
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        testhost::stop_timers(record_);
        radio().control({"channel", "6", "Fresh"});
        meshcore::connection::age_channel_read(record_, list_age_s * kSecond);
    }

    PurpleAccount *account_ = nullptr;
    meshcore::Connection *record_ = nullptr;
};

class ListReadTick : public FreshChannel, public testing::WithParamInterface<TickCase> {};

TEST_P(ListReadTick, ReadsTheListsWhenDue) {
    const TickCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(sign_on_then_add_fresh(c.transport, c.list_age_s));
    PurpleAccount *a = account_;
    meshcore::Connection *record = record_;
    int runs = radio().runs();
    if (c.sign) {
        meshcore::channels::lists_may_have_changed(record, "a test");
        testhost::run_until([] { return false; }, 300);
        EXPECT_EQ(radio().runs(), runs) << "a sign right after a read read the lists at once";
        EXPECT_FALSE(joined(a, {"Fresh", 6}));
    }

    EXPECT_TRUE(meshcore_discovery_tick(record));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));
    testhost::run_until([] { return false; }, 300);

    EXPECT_EQ(joined(a, {"Fresh", 6}), c.read);
    EXPECT_EQ(radio().runs(), runs + (c.read ? 1 : 0))
        << "the radio was asked (a session started again, or a run) when it was not due";
    EXPECT_TRUE(joined(a, {"General", 5})) << "a channel the radio still has was lost";
}

INSTANTIATE_TEST_SUITE_P(Table, ListReadTick, testing::ValuesIn(kTicks),
                         [](const testing::TestParamInfo<TickCase> &info) {
                             return std::string(info.param.label);
                         });

/* The radio's news of a contact through the live session (an advert, a
 * path update): the lists are read again, at once when the last read is 5
 * minutes old, else at the first tick once it is; news on a busy mesh
 * comes every minute, and each read is a new session of the tool. */
struct NewsCase {
    const char *label;
    const char *kind;  /* as the stand-in's contact-push takes it */
    gint64 list_age_s; /* when the news comes */
    bool read_at_once;
    bool read_at_tick; /* the tick that follows, the list as old */
};

const NewsCase kNews[] = {
    {"advert_old_list", "advert", 301, true, false},
    {"path_update_old_list", "path_update", 301, true, false},
    {"advert_fresh_list", "advert", 10, false, false},
    {"advert_nearly_five_minutes", "advert", 250, false, true},
};

void PrintTo(const NewsCase &c, std::ostream *out) { *out << c.label; }

class ListReadOnContactNews : public FreshChannel,
                              public testing::WithParamInterface<NewsCase> {};

TEST_P(ListReadOnContactNews, ReadsTheListsSoonButNotAtEveryAdvert) {
    const NewsCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(sign_on_then_add_fresh(testhost::Transport::Session, c.list_age_s));
    PurpleAccount *a = account_;
    meshcore::Connection *record = record_;
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));
    int runs = radio().runs();

    radio().control({"contact-push", c.kind, std::string(64, 'c')});
    testhost::run_until([] { return false; }, 500);
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));
    EXPECT_EQ(joined(a, {"Fresh", 6}), c.read_at_once);
    EXPECT_EQ(radio().runs(), runs + (c.read_at_once ? 1 : 0));

    /* More news meanwhile asks for nothing more. */
    radio().control({"contact-push", c.kind, std::string(64, 'd')});
    testhost::run_until([] { return false; }, 500);
    EXPECT_TRUE(meshcore_discovery_tick(record));
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));
    testhost::run_until([] { return false; }, 300);
    bool read = c.read_at_once || c.read_at_tick;
    EXPECT_EQ(joined(a, {"Fresh", 6}), read);
    EXPECT_EQ(radio().runs(), runs + (read ? 1 : 0));
    EXPECT_TRUE(joined(a, {"General", 5})) << "a channel the radio still has was lost";
}

INSTANTIATE_TEST_SUITE_P(Table, ListReadOnContactNews, testing::ValuesIn(kNews),
                         [](const testing::TestParamInfo<NewsCase> &info) {
                             return std::string(info.param.label);
                         });

/* A join of a name the list lacks, when the list is older than a minute
 * (with a session it may be ten): the list is read first, and a channel
 * added on the radio since is joined, not refused. */
struct JoinCase {
    const char *label;
    testhost::Transport transport;
    gint64 list_age_s;
    bool joined; /* false: refused at once, nothing read */
};

const JoinCase kJoins[] = {
    {"session_old_list", testhost::Transport::Session, 120, true},
    {"session_fresh_list", testhost::Transport::Session, 0, false},
    {"per_run_old_list", testhost::Transport::PerRun, 120, true},
};

void PrintTo(const JoinCase &c, std::ostream *out) { *out << c.label; }

class ListReadForJoin : public FreshChannel, public testing::WithParamInterface<JoinCase> {};

TEST_P(ListReadForJoin, AChannelAddedOnTheRadioIsJoinedByName) {
    const JoinCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(sign_on_then_add_fresh(c.transport, c.list_age_s));
    PurpleAccount *a = account_;
    int runs = radio().runs();
    testhost::reset_captured();

    join(a, "Fresh", nullptr);
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));

    EXPECT_EQ(joined(a, {"Fresh", 6}), c.joined);
    EXPECT_EQ(testhost::captured().notices.size(), c.joined ? 0u : 1u)
        << "a refused join says so once; a join answered by a fresh list says nothing";
    EXPECT_EQ(radio().runs(), runs + (c.joined ? 1 : 0));
    /* Typed text goes out on the slot the fresh list gave. */
    if (c.joined) {
        meshcore_chat_send(purple_account_get_connection(a), 6, "hello fresh",
                           PURPLE_MESSAGE_SEND);
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));
        std::vector<std::string> sent = radio().sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].find("\"channel\":6,"), std::string::npos) << sent[0];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ListReadForJoin, testing::ValuesIn(kJoins),
                         [](const testing::TestParamInfo<JoinCase> &info) {
                             return std::string(info.param.label);
                         });

/* A send the radio refuses says its channel may be gone: with the list
 * older than a minute it is read at once, and a channel emptied on the
 * radio is marked gone in its window without waiting for the timer. */
TEST_F(ChannelTest, ARefusedSendReadsTheListsAgain) {
    name_channels(radio());
    PurpleAccount *a = online("tester", testhost::Transport::Session);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    meshcore::connection::age_channel_read(record, 120 * kSecond);
    radio().control({"remove-channel", "2"});
    radio().control({"fault", "radio-error", "2", "--command", "chan"});
    int runs = radio().runs();

    meshcore_chat_send(purple_account_get_connection(a), 2, "to ops", PURPLE_MESSAGE_SEND);
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }, 20000));

    EXPECT_EQ(radio().runs(), runs + 1) << "the lists were not read again";
    bool told_gone = false;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if (w.conversation == "Ops" && w.message.find("no longer on the radio") != std::string::npos)
            told_gone = true;
    EXPECT_TRUE(told_gone);
}

} // namespace
