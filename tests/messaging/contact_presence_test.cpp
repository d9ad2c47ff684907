/* What users read about contacts: each buddy's status from when it was last
 * heard, Get Info, the buddy list's tooltip, /whois and /contacts. */
#include "messaging_fixture.h"

#include "messaging/contacts.h"

#include <blist.h>
#include <cmds.h>

#include <ctime>
#include <tuple>

namespace {

std::string key_of(const std::string &prefix) {
    return prefix + std::string(64 - prefix.size(), '5');
}

std::string ago(time_t seconds) {
    return std::to_string((long long)(time(nullptr) - seconds));
}

constexpr time_t kHour = 60 * 60;
constexpr time_t kDay = 24 * kHour;

const std::string kAlice = "a1a1a1a1a1a1"; /* two hops away, advertised a position */
const std::string kBob = "b0b0b0b0b0b0";   /* a neighbour */
const std::string kCarol = "ca401ca401ca"; /* no route known, long unheard */

class ContactPresence : public MessagingTest {
protected:
    void prepare_radio() override {
        radio().control({"contact", "alice", key_of(kAlice), "--last-advert", ago(kHour),
                         "--path", "a1b2", "--lat", "52.52", "--lon", "13.405"});
        radio().control({"contact", "bob", key_of(kBob), "--last-advert", ago(kDay), "--path", ""});
        radio().control({"contact", "carol", key_of(kCarol), "--last-advert", ago(30 * kDay)});
    }

    void SetUp() override {
        MessagingTest::SetUp();
        poll(); /* reads the contact list, as login does */
        testhost::reset_captured();
    }

    std::string status_of(const std::string &prefix) {
        PurpleBuddy *buddy = purple_find_buddy(account_, prefix.c_str());
        if (!buddy)
            return "(no buddy)";
        PurpleStatus *status = purple_presence_get_active_status(purple_buddy_get_presence(buddy));
        return purple_status_get_id(status);
    }

    /* The contact list read again, as the periodic refresh does. */
    void refresh() {
        meshcore::messaging::read_contacts(record_);
        wait_idle();
    }

    testhost::UserInfo get_info(const std::string &who) {
        serv_get_info(gc_, who.c_str());
        const std::vector<testhost::UserInfo> &infos = testhost::captured().user_infos;
        EXPECT_EQ(infos.size(), 1u);
        return infos.empty() ? testhost::UserInfo{} : infos.back();
    }

    std::vector<std::pair<std::string, std::string>> tooltip(const std::string &prefix) {
        PurpleBuddy *buddy = purple_find_buddy(account_, prefix.c_str());
        EXPECT_NE(buddy, nullptr);
        std::vector<std::pair<std::string, std::string>> pairs;
        if (!buddy)
            return pairs;
        PurpleNotifyUserInfo *info = purple_notify_user_info_new();
        PURPLE_PLUGIN_PROTOCOL_INFO(testhost::plugin())->tooltip_text(buddy, info, TRUE);
        for (GList *l = purple_notify_user_info_get_entries(info); l; l = l->next) {
            auto *entry = static_cast<PurpleNotifyUserInfoEntry *>(l->data);
            pairs.emplace_back(purple_notify_user_info_entry_get_label(entry),
                               purple_notify_user_info_entry_get_value(entry));
        }
        purple_notify_user_info_destroy(info);
        return pairs;
    }

    PurpleConversation *im(const std::string &who) {
        return purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, who.c_str());
    }

    /* A command typed into `conv`, as a client's entry passes it on. */
    PurpleCmdStatus command(PurpleConversation *conv, const std::string &line) {
        gchar *error = nullptr;
        PurpleCmdStatus status =
            purple_cmd_do_command(conv, line.c_str(), line.c_str(), &error);
        g_free(error);
        wait_idle();
        return status;
    }

    /* Everything written into conversation `name`, one text. */
    static std::string written_to(const std::string &name) {
        std::string all;
        for (const testhost::ConvWrite &w : writes_to(name))
            all += w.message + "\n";
        return all;
    }
};

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

/* ---- presence from the last advert ---- */

struct Heard {
    const char *name;
    std::vector<std::string> advert; /* the contact verb's --last-advert, none: the default */
    const char *status;
};

void PrintTo(const Heard &h, std::ostream *os) {
    *os << h.name;
}

class PresenceFromAdvert : public ContactPresence, public testing::WithParamInterface<Heard> {};

TEST_P(PresenceFromAdvert, StatusSaysHowLongAgo) {
    const Heard &h = GetParam();
    const std::string prefix = "d0d0d0d0d0d0";
    std::vector<std::string> verb = {"contact", "dora", key_of(prefix)};
    verb.insert(verb.end(), h.advert.begin(), h.advert.end());
    radio().control(verb);
    refresh();
    EXPECT_EQ(status_of(prefix), h.status);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, PresenceFromAdvert,
    testing::Values(Heard{"just_now", {}, "available"},
                    Heard{"hours_ago", {"--last-advert", ago(6 * kHour)}, "available"},
                    Heard{"yesterday", {"--last-advert", ago(kDay)}, "away"},
                    Heard{"last_month", {"--last-advert", ago(30 * kDay)}, "offline"},
                    Heard{"never", {"--last-advert", "0"}, "offline"},
                    /* A sender's clock ahead of ours: heard, so not offline. */
                    Heard{"clock_ahead", {"--last-advert", ago(-kDay)}, "available"}),
    [](const testing::TestParamInfo<Heard> &info) { return std::string(info.param.name); });

TEST_F(ContactPresence, AListWithoutAdvertStampsLeavesContactsOffline) {
    const std::string reply = "{\"" + key_of("e1e1e1e1e1e1") +
                              "\": {\"adv_name\": \"erin\", \"type\": 1}}";
    ASSERT_TRUE(meshcore::messaging::update_contacts(record_, reply.c_str()));
    EXPECT_EQ(status_of("e1e1e1e1e1e1"), "offline");
}

TEST_F(ContactPresence, RefreshMovesTheStatusWithTheAdvert) {
    ASSERT_EQ(status_of(kAlice), "available");
    ASSERT_EQ(status_of(kCarol), "offline");
    radio().control({"contact", "alice", key_of(kAlice), "--last-advert", ago(5 * kDay)});
    radio().control({"contact", "carol", key_of(kCarol), "--last-advert", ago(60)});
    refresh();
    EXPECT_EQ(status_of(kAlice), "offline");
    EXPECT_EQ(status_of(kCarol), "available");
}

TEST_F(ContactPresence, RefreshTimerRunsWhileConnectedAndGoesAtClose) {
    /* The fixture stopped the poll and discovery timers and no run is
     * going: the one source still carrying the record is the refresh. */
    ASSERT_TRUE(idle(account_));
    EXPECT_NE(g_main_context_find_source_by_user_data(nullptr, record_), nullptr);
    testhost::disconnect(account_);
    /* Only compared, never followed: the record is gone. */
    EXPECT_EQ(g_main_context_find_source_by_user_data(nullptr, record_), nullptr);
}

TEST_F(ContactPresence, AMessageMakesItsSenderAvailableAndGivesItsSnr) {
    ASSERT_EQ(status_of(kCarol), "offline");
    radio().control({"queue-priv", kCarol, "back again", "--snr", "7.5"});
    poll();
    EXPECT_EQ(status_of(kCarol), "available");
    /* A refresh whose advert is still old keeps what the message told. */
    refresh();
    EXPECT_EQ(status_of(kCarol), "available");
    EXPECT_EQ(get_info(kCarol).value("Last message SNR"), "7.5 dB");
}

/* A channel line carries a name, never a key: it tells who was heard only
 * when exactly one person advertises that very name. */
struct ChannelLine {
    const char *name;
    const char *line;        /* as the sender's radio put it on channel 0 */
    const char *carol_after; /* carol was last heard a month ago */
};

void PrintTo(const ChannelLine &c, std::ostream *os) {
    *os << c.name;
}

class HeardOnAChannel : public ContactPresence,
                        public testing::WithParamInterface<ChannelLine> {
protected:
    void prepare_radio() override {
        ContactPresence::prepare_radio();
        /* Two people advertising one name: a line under it tells neither. */
        radio().control({"contact", "twin", key_of("7e7e7e7e7e7e"), "--last-advert",
                         ago(30 * kDay)});
        radio().control({"contact", "twin", key_of("7f7f7f7f7f7f"), "--last-advert",
                         ago(30 * kDay)});
    }
};

TEST_P(HeardOnAChannel, CountsOnlyANameOnePersonHas) {
    const ChannelLine &c = GetParam();
    ASSERT_EQ(status_of(kCarol), "offline");
    radio().control({"queue-chan", "0", c.line});
    poll();
    EXPECT_EQ(status_of(kCarol), c.carol_after);
    EXPECT_EQ(status_of("7e7e7e7e7e7e"), "offline") << "a shared name counted for one of them";
    EXPECT_EQ(status_of("7f7f7f7f7f7f"), "offline") << "a shared name counted for one of them";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HeardOnAChannel,
    testing::Values(ChannelLine{"TheContactsOwnName", "carol: anyone?", "available"},
                    ChannelLine{"AnotherCase", "Carol: anyone?", "offline"},
                    ChannelLine{"ANameTwoPeopleHave", "twin: anyone?", "offline"},
                    ChannelLine{"ANameNobodyHas", "mallory: anyone?", "offline"}),
    [](const testing::TestParamInfo<ChannelLine> &info) { return info.param.name; });

/* When a contact was last heard by a message outlives the connection (and
 * the client: it is kept with the buddy, which libpurple saves): the next
 * sign-on does not fall back to its old advert. */
TEST_F(ContactPresence, LastHeardByAMessageOutlivesTheConnection) {
    radio().control({"queue-priv", kCarol, "back again"});
    poll();
    ASSERT_EQ(status_of(kCarol), "available");
    std::string heard = get_info(kCarol).value("Last heard");
    ASSERT_FALSE(has(heard, "days")) << heard;

    testhost::disconnect(account_);
    ASSERT_TRUE(testhost::connect_and_wait(account_));
    ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }));
    gc_ = purple_account_get_connection(account_);
    testhost::reset_captured();
    EXPECT_EQ(status_of(kCarol), "available");
    EXPECT_EQ(get_info(kCarol).value("Last heard"), heard);
}

/* Pidgin's line under a buddy: when it was last heard, in words. */
TEST_F(ContactPresence, TheLineUnderABuddySaysWhenItWasHeard) {
    auto line_of = [&](const std::string &prefix) {
        PurpleBuddy *buddy = purple_find_buddy(account_, prefix.c_str());
        EXPECT_NE(buddy, nullptr);
        char *text = buddy ? PURPLE_PLUGIN_PROTOCOL_INFO(testhost::plugin())->status_text(buddy)
                           : nullptr;
        std::string line = text ? text : "";
        g_free(text);
        return line;
    };
    EXPECT_TRUE(has(line_of(kAlice), "Heard 1 hour")) << line_of(kAlice);
    EXPECT_TRUE(has(line_of(kCarol), "30 days")) << line_of(kCarol);
    radio().control({"queue-priv", kCarol, "back again"});
    poll();
    EXPECT_EQ(line_of(kCarol), "Heard just now");
}

/* ---- Get Info ---- */

struct InfoCase {
    const char *name;
    std::string prefix;
    std::string shown_name;
    std::vector<std::string> route_parts; /* each found in the route */
    std::string position;                 /* empty: no position line */
};

void PrintTo(const InfoCase &c, std::ostream *os) {
    *os << c.name;
}

class GetInfo : public ContactPresence, public testing::WithParamInterface<InfoCase> {};

TEST_P(GetInfo, ShowsWhatTheRadioKnows) {
    const InfoCase &c = GetParam();
    testhost::UserInfo info = get_info(c.prefix);
    EXPECT_EQ(info.who, c.prefix);
    EXPECT_EQ(info.value("Name"), c.shown_name);
    EXPECT_EQ(info.value("Key"), key_of(c.prefix));
    EXPECT_EQ(info.value("Type"), "person");
    for (const std::string &part : c.route_parts)
        EXPECT_TRUE(has(info.value("Route"), part)) << info.value("Route");
    EXPECT_EQ(info.value("Position"), c.position);
    if (c.position.empty()) {
        EXPECT_EQ(info.value("Map"), "");
    }
    EXPECT_EQ(info.value("Distance"), "") << "this radio gave no position of its own";
    EXPECT_NE(info.value("Last heard"), "never");
    EXPECT_EQ(info.value("Last message SNR"), ""); /* no message came yet */
}

INSTANTIATE_TEST_SUITE_P(
    Contacts, GetInfo,
    testing::Values(InfoCase{"two_hops", kAlice, "alice", {"2 hops", "a1, b2"}, "52.52000, 13.40500"},
                    InfoCase{"neighbour", kBob, "bob", {"direct"}, ""},
                    InfoCase{"no_route", kCarol, "carol", {"flood"}, ""}),
    [](const testing::TestParamInfo<InfoCase> &info) { return std::string(info.param.name); });

/* A position reads as users read one: a map at it, and how far it is from
 * this radio when the radio says where it is itself (Berlin to Potsdam is
 * about 27 km; a neighbour across the street a few hundred metres). */
struct DistanceCase {
    const char *name;
    const char *own_lat, *own_lon; /* this radio's; "0", "0": none */
    const char *distance;          /* empty: no distance line */
};

class PositionShown : public ContactPresence, public testing::WithParamInterface<DistanceCase> {};

TEST_P(PositionShown, AsAMapLinkAndADistance) {
    const DistanceCase &c = GetParam();
    radio().control({"set-position", "--lat", c.own_lat, "--lon", c.own_lon});
    testhost::disconnect(account_);
    account_ = online("tester2");
    gc_ = purple_account_get_connection(account_);
    testhost::reset_captured();
    testhost::UserInfo info = get_info(kAlice);
    EXPECT_EQ(info.value("Position"), "52.52000, 13.40500");
    EXPECT_EQ(info.value("Distance"), c.distance);
    std::string map = info.value("Map");
    EXPECT_NE(map.find("<a href=\"https://www.openstreetmap.org/?mlat=52.52000&amp;mlon=13.40500"),
              std::string::npos)
        << map;
}

INSTANTIATE_TEST_SUITE_P(
    Radios, PositionShown,
    testing::Values(DistanceCase{"NoOwnPosition", "0", "0", ""},
                    DistanceCase{"Potsdam", "52.3906", "13.0645", "27.2 km from this radio"},
                    DistanceCase{"AcrossTheStreet", "52.5230", "13.4050", "334 m from this radio"},
                    DistanceCase{"Sydney", "-33.8688", "151.2093", "16094 km from this radio"}),
    [](const testing::TestParamInfo<DistanceCase> &info) { return std::string(info.param.name); });

TEST_F(ContactPresence, GetInfoOfAStrangerStillAnswers) {
    testhost::UserInfo info = get_info("f0f0f0f0f0f0");
    EXPECT_EQ(info.who, "f0f0f0f0f0f0");
    EXPECT_EQ(info.value("Name"), "");
    EXPECT_FALSE(info.value("Status").empty());
}

TEST_F(ContactPresence, AdvertisedNameReachesTheInfoWindowAsText) {
    radio().control({"contact", "<b>mallory</b>", key_of("3a11003a1100")});
    refresh();
    EXPECT_EQ(get_info("3a11003a1100").value("Name"), "&lt;b&gt;mallory&lt;/b&gt;");
}

/* ---- tooltip ---- */

TEST_F(ContactPresence, TooltipGivesLastHeardAndRoute) {
    auto pairs = tooltip(kAlice);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "Last heard");
    EXPECT_NE(pairs[0].second, "never");
    EXPECT_EQ(pairs[1].first, "Route");
    EXPECT_TRUE(has(pairs[1].second, "a1, b2")) << pairs[1].second;
}

/* ---- commands ---- */

TEST_F(ContactPresence, HelpListsTheCommands) {
    PurpleConversation *conv = im(kAlice);
    GList *names = purple_cmd_list(conv);
    bool whois = false, contacts = false;
    for (GList *l = names; l; l = l->next) {
        whois = whois || g_strcmp0(static_cast<char *>(l->data), "whois") == 0;
        contacts = contacts || g_strcmp0(static_cast<char *>(l->data), "contacts") == 0;
    }
    g_list_free(names);
    EXPECT_TRUE(whois);
    EXPECT_TRUE(contacts);
}

TEST_F(ContactPresence, WhoisWritesTheContactsInfoIntoTheConversation) {
    PurpleConversation *conv = im(kBob);
    ASSERT_EQ(command(conv, "whois alice"), PURPLE_CMD_STATUS_OK);
    std::string text = written_to(kBob);
    EXPECT_TRUE(has(text, key_of(kAlice))) << text;
    EXPECT_TRUE(has(text, "a1, b2")) << text;
    EXPECT_TRUE(has(text, "52.52000")) << text;
    EXPECT_FALSE(has(text, key_of(kBob))) << text;
}

TEST_F(ContactPresence, WhoisOfANameNobodyHasNamesNoKey) {
    PurpleConversation *conv = im(kBob);
    ASSERT_EQ(command(conv, "whois zed"), PURPLE_CMD_STATUS_OK);
    std::string text = written_to(kBob);
    EXPECT_TRUE(has(text, "zed")) << text;
    for (const std::string &prefix : {kAlice, kBob, kCarol})
        EXPECT_FALSE(has(text, prefix)) << text;
}

TEST_F(ContactPresence, ContactsReadsTheListNowAndCountsThePeople) {
    const std::string dave = "da7eda7eda7e";
    radio().control({"contact", "dave", key_of(dave)});
    radio().control({"contact", "Relay", key_of("4e1a4e1a4e1a"), "--type", "2"});
    ASSERT_EQ(purple_find_buddy(account_, dave.c_str()), nullptr);
    PurpleConversation *conv = im(kBob);
    ASSERT_EQ(command(conv, "contacts"), PURPLE_CMD_STATUS_OK);
    EXPECT_NE(purple_find_buddy(account_, dave.c_str()), nullptr);
    EXPECT_NE(purple_find_buddy(account_, "4e1a4e1a4e1a"), nullptr) << "a repeater is a buddy";
    std::string text = written_to(kBob);
    /* alice, bob, carol and dave: the repeater is no person. */
    EXPECT_TRUE(has(text, "4 people")) << text;
    EXPECT_TRUE(has(text, "2 available")) << text;
    EXPECT_TRUE(has(text, "1 away")) << text;
    EXPECT_TRUE(has(text, "1 offline")) << text;
}

/* ---- the list follows the radio ----
 *
 * Each refresh reads the radio's contact list, in the live session as well:
 * the tool's session answers `contacts` from the list it read at its start
 * (the stand-in's session does the same), so a refresh that asked it would
 * never see a contact added, removed or renamed on the radio, nor an advert
 * heard since. */
const std::string kDave = "da7eda7eda7e";

struct ContactChange {
    const char *label;
    std::vector<std::vector<std::string>> radio; /* control commands */
    std::string prefix;                          /* the contact looked at */
    const char *name;                            /* its name now; NULL: no longer listed */
    const char *status;
};

const ContactChange kContactChanges[] = {
    {"added", {{"contact", "dave", key_of(kDave), "--last-advert", ago(60)}}, kDave, "dave",
     "available"},
    {"removed", {{"remove-contact", key_of(kBob)}}, kBob, nullptr, "offline"},
    {"renamed",
     {{"contact", "Robert", key_of(kBob), "--last-advert", ago(kDay), "--path", ""}},
     kBob,
     "Robert",
     "away"},
    {"advert_moved", {{"contact", "carol", key_of(kCarol), "--last-advert", ago(60)}}, kCarol,
     "carol", "available"},
};

void PrintTo(const ContactChange &c, std::ostream *os) { *os << c.label; }

using ContactFollowCase = std::tuple<ContactChange, testhost::Transport>;

class ContactFollow : public HostTest, public testing::WithParamInterface<ContactFollowCase> {};

TEST_P(ContactFollow, EachRefreshReadsTheRadiosList) {
    const ContactChange &c = std::get<0>(GetParam());
    radio().control({"contact", "bob", key_of(kBob), "--last-advert", ago(kDay), "--path", ""});
    radio().control({"contact", "carol", key_of(kCarol), "--last-advert", ago(30 * kDay)});
    PurpleAccount *a = online("tester", std::get<1>(GetParam()));
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    ASSERT_NE(purple_find_buddy(a, kBob.c_str()), nullptr);
    ASSERT_EQ(purple_find_buddy(a, kDave.c_str()), nullptr);

    for (const std::vector<std::string> &command : c.radio)
        radio().control(command);
    for (int refresh = 0; refresh < 2; ++refresh) { /* the second reads the same */
        meshcore::messaging::read_contacts(record);
        ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
        const meshcore::messaging::Contact *known =
            meshcore::messaging::state_of(record).contacts.by_prefix(c.prefix);
        PurpleBuddy *buddy = purple_find_buddy(a, c.prefix.c_str());
        ASSERT_NE(buddy, nullptr) << "a buddy the list no longer names is kept, offline";
        if (c.name) {
            ASSERT_NE(known, nullptr);
            EXPECT_EQ(known->name, c.name);
            EXPECT_STREQ(purple_buddy_get_server_alias(buddy), c.name);
        } else {
            EXPECT_EQ(known, nullptr) << "still known after the radio removed it";
        }
        EXPECT_EQ(purple_status_get_id(
                      purple_presence_get_active_status(purple_buddy_get_presence(buddy))),
                  std::string(c.status));
    }
}

/* With a live session each discovery pass starts a new one, which reads
 * the contact list too: the pass takes it, with no process of its own. */
class ContactFollowSession : public HostTest {};

TEST_F(ContactFollowSession, EachDiscoveryPassTakesTheContactListToo) {
    PurpleAccount *a = online("tester", testhost::Transport::Session);
    meshcore::Connection *record = testhost::record_of(a);
    ASSERT_NE(record, nullptr);
    testhost::stop_timers(record);
    radio().control({"contact", "dave", key_of(kDave), "--last-advert", ago(60)});
    int runs = radio().runs();
    meshcore_discover_network(record);
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    PurpleBuddy *dave = purple_find_buddy(a, kDave.c_str());
    ASSERT_NE(dave, nullptr) << "the pass did not take the contact list";
    EXPECT_STREQ(purple_buddy_get_server_alias(dave), "dave");
    EXPECT_EQ(radio().runs() - runs, 1) << "one new session, nothing else";
}

INSTANTIATE_TEST_SUITE_P(Table, ContactFollow,
                         testing::Combine(testing::ValuesIn(kContactChanges),
                                          testing::Values(testhost::Transport::PerRun,
                                                          testhost::Transport::Session)),
                         [](const testing::TestParamInfo<ContactFollowCase> &info) {
                             return std::string(std::get<0>(info.param).label) +
                                    (std::get<1>(info.param) == testhost::Transport::Session
                                         ? "_session"
                                         : "_per_run");
                         });

} // namespace
