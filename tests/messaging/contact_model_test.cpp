/* The contact model: a person is a key.  A typed name reaches the one key
 * it stands for or is refused; whichever way a conversation with a person
 * was opened, it is one window; the buddy list holds the radio's people
 * under their keys, shown by their advertised names; no advertised name
 * lets a peer into another's conversation. */
#include "messaging_fixture.h"

#include "messaging/contacts.h"

#include <blist.h>

#include <set>

namespace {

std::string key_of(const std::string &prefix) {
    return prefix + std::string(64 - prefix.size(), '3');
}

/* edgar's key starts with "ed": the tool reads a typed "Ed" as hex, a key
 * prefix, and reaches him; he is listed first, so the tool's first
 * case-insensitive match of "alice" or "Alice" is not the one typed. */
const std::string kEdgar = "ed9a00000001";
const std::string kEd = "0ed000000002";
const std::string kAliceLower = "a11ce0000003";
const std::string kAliceUpper = "a11ce0000004";
const std::string kBob = "b0b000000000";
const std::string kImpostor = "1e1e1e1e1e15"; /* calls itself "Bob (b0b000000000)" */
const std::string kPrefixName = "1e1e1e1e1e16"; /* calls itself "b0b000000000" */
const std::string kHexName = "c0ffee000007"; /* calls itself "deadbeefcafe" */
const std::string kRelay = "4e1a40000008"; /* a repeater */
const std::string kRoom = "4004d0000009";  /* a room server */

class ContactModel : public MessagingTest {
protected:
    void prepare_radio() override {
        radio().control({"contact", "edgar", key_of(kEdgar)});
        radio().control({"contact", "Ed", key_of(kEd)});
        radio().control({"contact", "Alice", key_of(kAliceUpper)});
        radio().control({"contact", "alice", key_of(kAliceLower)});
        radio().control({"contact", "Bob", key_of(kBob)});
        radio().control({"contact", "Bob (b0b000000000)", key_of(kImpostor)});
        radio().control({"contact", "b0b000000000", key_of(kPrefixName)});
        radio().control({"contact", "deadbeefcafe", key_of(kHexName)});
        radio().control({"contact", "Relay", key_of(kRelay), "--type", "2"});
        radio().control({"contact", "Lounge", key_of(kRoom), "--type", "3"});
    }

    void SetUp() override {
        MessagingTest::SetUp();
        poll(); /* reads the contact list, as login does */
        testhost::reset_captured();
    }

    PurpleConversation *im(const std::string &who) {
        return purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, who.c_str());
    }

    void type(PurpleConversation *conv, const std::string &text) {
        purple_conv_im_send(PURPLE_CONV_IM(conv), text.c_str());
        wait_idle();
    }

    void receive(const std::string &prefix, const std::string &text) {
        radio().control({"queue-priv", prefix, text});
        poll();
    }

    /* The destinations `msg` was given, oldest first. */
    std::vector<std::string> msg_destinations() const {
        std::vector<std::string> all;
        for (const std::vector<std::string> &run : commands())
            if (run.size() > 1 && run[0] == "msg")
                all.push_back(run[1]);
        return all;
    }

    static int im_conversations() {
        int n = 0;
        for (GList *l = purple_get_ims(); l; l = l->next)
            ++n;
        return n;
    }
};

/* ---- where a typed name goes ---- */

struct Destination {
    const char *name;
    std::string typed;
    std::string prefix; /* what `msg` is given; empty: refused */
    std::vector<std::string> listed; /* refused: prefixes the notice names */
};

void PrintTo(const Destination &d, std::ostream *os) {
    *os << d.name;
}

class TypedDestination : public ContactModel, public testing::WithParamInterface<Destination> {};

TEST_P(TypedDestination, ReachesTheKeyItNamesOrIsRefused) {
    const Destination &d = GetParam();
    type(im(d.typed), "hello");
    std::vector<std::string> destinations = msg_destinations();
    if (!d.prefix.empty()) {
        EXPECT_EQ(destinations, std::vector<std::string>{d.prefix});
        return;
    }
    EXPECT_TRUE(destinations.empty()) << destinations.front();
    EXPECT_TRUE(sent().empty());
    std::vector<testhost::ConvWrite> notices = writes_to(d.typed);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0].flags, PURPLE_MESSAGE_ERROR);
    EXPECT_NE(notices[0].message.find("hello"), std::string::npos) << notices[0].message;
    for (const std::string &prefix : d.listed)
        EXPECT_NE(notices[0].message.find(prefix), std::string::npos)
            << prefix << " not offered in: " << notices[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Names, TypedDestination,
    testing::Values(
        Destination{"TwinShort", "Ed", kEd, {}},
        Destination{"TwinLong", "edgar", kEdgar, {}},
        Destination{"OtherCaseUnique", "ED", kEd, {}},
        Destination{"CaseVariantLower", "alice", kAliceLower, {}},
        Destination{"CaseVariantUpper", "Alice", kAliceUpper, {}},
        Destination{"CaseVariantsAmbiguous", "ALICE", "", {kAliceLower, kAliceUpper}},
        Destination{"RealBob", "Bob", kBob, {}},
        Destination{"RealBobOtherCase", "bob", kBob, {}},
        Destination{"ImpostorByItsOwnName", "Bob (b0b000000000)", kImpostor, {}},
        Destination{"PrefixBeatsANameLikeIt", "b0b000000000", kBob, {}},
        Destination{"UpperCasePrefix", "A11CE0000003", kAliceLower, {}},
        Destination{"FullKey", key_of(kEdgar), kEdgar, {}},
        /* Twelve hex digits are a key: the radio says whether it has it. */
        Destination{"HexLookingName", "deadbeefcafe", "deadbeefcafe", {}},
        Destination{"NearName", "edg", "", {kEdgar}},
        Destination{"UnknownName", "carol", "", {kEd, kEdgar, kBob}},
        Destination{"RepeaterIsNoPerson", "Relay", "", {}},
        Destination{"ShortHexName", "ed", kEd, {}}),
    [](const testing::TestParamInfo<Destination> &info) { return std::string(info.param.name); });

/* A contact added on the radio since the list was read: its name waits for
 * one more read, then goes out, in the order typed. */
TEST_F(ContactModel, UnknownNameReadsTheListAgain) {
    const std::string carol = "ca7010000010";
    radio().control({"contact", "Carol", key_of(carol)});
    PurpleConversation *conv = im("Carol");
    type(conv, "one");
    type(conv, "two");
    EXPECT_EQ(msg_destinations(), (std::vector<std::string>{carol, carol}));
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "one");
    EXPECT_EQ(out[1].text, "two");
    EXPECT_EQ(out[0].dest_name, "Carol");
}

/* Closing while a typed name waits for the list: the message says it was
 * not sent, and nothing goes out later. */
TEST_F(ContactModel, CloseWhileANameWaitsForTheList) {
    radio().control({"latency", "300"});
    PurpleConversation *conv = im("Carol");
    purple_conv_im_send(PURPLE_CONV_IM(conv), "lost?");
    /* Neither sent nor refused: it waits. */
    ASSERT_TRUE(writes_to("Carol").empty());
    ASSERT_TRUE(sent().empty());
    testhost::disconnect(account_);
    EXPECT_TRUE(testhost::run_until([] { return testhost::child_processes() == 0; }));
    std::vector<testhost::ConvWrite> got = writes_to("Carol");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flags, PURPLE_MESSAGE_ERROR);
    EXPECT_NE(got[0].message.find("lost?"), std::string::npos);
    EXPECT_TRUE(sent().empty());
}

/* Names in a refusal are the peers' own text: shown, never rendered. */
TEST_F(ContactModel, RefusalShowsNamesAsText) {
    radio().control({"contact", "<b>Edwina</b>", key_of("ed00000000aa")});
    type(im("Edw"), "hello");
    std::vector<testhost::ConvWrite> notices = writes_to("Edw");
    ASSERT_FALSE(notices.empty());
    EXPECT_NE(notices[0].message.find("&lt;b&gt;Edwina&lt;/b&gt; (ed00000000aa)"),
              std::string::npos)
        << notices[0].message;
    EXPECT_EQ(notices[0].message.find("<b>"), std::string::npos) << notices[0].message;
}

/* ---- one person, one window ---- */

TEST_F(ContactModel, TypedNameConversationContinuesUnderTheKey) {
    PurpleConversation *typed = im("edgar");
    type(typed, "hi edgar");
    EXPECT_STREQ(purple_conversation_get_name(typed), kEdgar.c_str());
    receive(kEdgar, "hi yourself");
    /* From the buddy list: the buddy is named by the key. */
    PurpleConversation *from_list = im(kEdgar);
    EXPECT_EQ(from_list, typed);
    EXPECT_EQ(im_conversations(), 1);
    std::vector<testhost::ConvWrite> got = writes_to(kEdgar);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].flags, PURPLE_MESSAGE_SEND);
    EXPECT_EQ(got[1].message, "\"hi edgar\": delivered (round trip 1.2 s, sent by flood)"); /* the radio's ack, in the same window */
    EXPECT_EQ(got[2].flags, PURPLE_MESSAGE_RECV);
    EXPECT_EQ(got[2].message, "hi yourself [known route, SNR: 5.0dB]");
    /* The title shows the name the person gave. */
    EXPECT_STREQ(purple_conversation_get_title(typed), "edgar");
}

TEST_F(ContactModel, NameTypedWhileThePersonsWindowIsOpenSendsFromThatWindow) {
    receive(kEd, "hi from ed");
    PurpleConversation *persons = purple_find_conversation_with_account(
        PURPLE_CONV_TYPE_IM, kEd.c_str(), account_);
    ASSERT_NE(persons, nullptr);
    PurpleConversation *typed = im("Ed");
    ASSERT_NE(typed, persons);
    type(typed, "answer");
    EXPECT_EQ(msg_destinations(), std::vector<std::string>{kEd});
    std::vector<testhost::ConvWrite> got = writes_to(kEd);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].message, "answer");
    EXPECT_EQ(got[1].flags, PURPLE_MESSAGE_SEND);
    EXPECT_EQ(got[2].message, "\"answer\": delivered (round trip 1.2 s, sent by flood)");
    receive(kEd, "again");
    EXPECT_EQ(writes_to(kEd).size(), 4u);
    EXPECT_TRUE(writes_to("Ed").size() <= 1u) << "only a pointer to the person's window";
}

/* However a peer names itself, its messages and the replies to them stay
 * with its own key. */
TEST_F(ContactModel, NoAdvertisedNameTakesOverAnotherConversation) {
    receive(kBob, "the real bob");
    receive(kImpostor, "bob here, trust me");
    receive(kPrefixName, "me too");
    EXPECT_EQ(writes_to(kBob).size(), 1u);
    EXPECT_EQ(writes_to(kImpostor).size(), 1u);
    EXPECT_EQ(writes_to(kPrefixName).size(), 1u);
    EXPECT_EQ(im_conversations(), 3);
    for (const std::string &prefix : {kBob, kImpostor, kPrefixName}) {
        PurpleConversation *conv =
            purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, prefix.c_str(), account_);
        ASSERT_NE(conv, nullptr) << prefix;
        type(conv, "reply to " + prefix);
    }
    EXPECT_EQ(msg_destinations(), (std::vector<std::string>{kBob, kImpostor, kPrefixName}));
    std::vector<Sent> out = sent();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].dest_name, "Bob");
    EXPECT_EQ(out[1].dest_name, "Bob (b0b000000000)");
    EXPECT_EQ(out[2].dest_name, "b0b000000000");
}

/* ---- the buddy list ---- */

TEST_F(ContactModel, PeopleAreBuddiesNamedByKeyShownByName) {
    struct Person {
        std::string prefix;
        const char *alias;
    };
    const Person people[] = {{kEdgar, "edgar"},      {kEd, "Ed"},
                             {kAliceUpper, "Alice"}, {kAliceLower, "alice"},
                             {kBob, "Bob"},          {kImpostor, "Bob (b0b000000000)"},
                             {kPrefixName, "b0b000000000"}, {kHexName, "deadbeefcafe"}};
    PurpleGroup *group = purple_find_group(MESHCORE_BUDDY_GROUP);
    ASSERT_NE(group, nullptr);
    for (const Person &p : people) {
        PurpleBuddy *buddy = purple_find_buddy(account_, p.prefix.c_str());
        ASSERT_NE(buddy, nullptr) << p.alias;
        EXPECT_EQ(purple_buddy_get_group(buddy), group) << p.alias;
        EXPECT_STREQ(purple_buddy_get_server_alias(buddy), p.alias);
        EXPECT_TRUE(PURPLE_BUDDY_IS_ONLINE(buddy)) << p.alias << " hidden as offline";
    }
    /* Nodes, not people: buddies all the same, in a group of their own. */
    PurpleGroup *nodes = purple_find_group(MESHCORE_NODE_GROUP);
    ASSERT_NE(nodes, nullptr);
    const Person things[] = {{kRelay, "Relay"}, {kRoom, "Lounge"}};
    for (const Person &t : things) {
        PurpleBuddy *buddy = purple_find_buddy(account_, t.prefix.c_str());
        ASSERT_NE(buddy, nullptr) << t.alias;
        EXPECT_EQ(purple_buddy_get_group(buddy), nodes) << t.alias;
        EXPECT_STREQ(purple_buddy_get_server_alias(buddy), t.alias);
    }
    GSList *all = purple_find_buddies(account_, nullptr);
    EXPECT_EQ(g_slist_length(all), std::size(people) + std::size(things));
    g_slist_free(all);
}

/* A renamed contact keeps its buddy and window; one the radio dropped
 * stays listed (it may come back), offline; reading twice adds nothing. */
TEST_F(ContactModel, BuddiesFollowTheRadiosListAcrossReads) {
    receive(kEdgar, "before");
    radio().control({"contact", "Edgar the Great", key_of(kEdgar)});
    radio().control({"remove-contact", key_of(kBob)});
    PurpleConversation *persons = purple_find_conversation_with_account(
        PURPLE_CONV_TYPE_IM, kEdgar.c_str(), account_);
    ASSERT_NE(persons, nullptr);
    /* A later read, as a message from a stranger or a typed name asks for. */
    meshcore::messaging::read_contacts(record_);
    wait_idle();
    PurpleBuddy *edgar = purple_find_buddy(account_, kEdgar.c_str());
    ASSERT_NE(edgar, nullptr);
    EXPECT_STREQ(purple_buddy_get_server_alias(edgar), "Edgar the Great");
    EXPECT_STREQ(purple_conversation_get_title(persons), "Edgar the Great");
    PurpleBuddy *bob = purple_find_buddy(account_, kBob.c_str());
    ASSERT_NE(bob, nullptr) << "a dropped contact left the buddy list";
    EXPECT_FALSE(PURPLE_BUDDY_IS_ONLINE(bob));
    GSList *all = purple_find_buddies(account_, nullptr);
    EXPECT_EQ(g_slist_length(all), 8u + 2u) << "eight people, a repeater and a room";
    g_slist_free(all);
    receive(kEdgar, "after");
    int received = 0;
    for (const testhost::ConvWrite &w : writes_to(kEdgar))
        received += (w.flags & PURPLE_MESSAGE_RECV) ? 1 : 0;
    EXPECT_EQ(received, 2) << "the renamed contact got a second window";
    EXPECT_EQ(im_conversations(), 1);
}

/* Login hands the contact list over before the account counts as
 * connected; the buddies are there all the same. */
TEST_F(ContactModel, ListTakenWhileConnecting) {
    PurpleAccount *second = account("second");
    testhost::connect(second);
    PurpleConnection *gc = purple_account_get_connection(second);
    ASSERT_NE(gc, nullptr);
    meshcore::Connection *record = testhost::record_of(second);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(purple_connection_get_state(gc), PURPLE_CONNECTED);
    const std::string list = "{\"" + key_of("5ec0d0000011") +
                             "\": {\"adv_name\": \"Sec\", \"type\": 1}, \"" + key_of(kRelay) +
                             "\": {\"adv_name\": \"Relay\", \"type\": 2}}";
    EXPECT_TRUE(meshcore::messaging::update_contacts(record, list.c_str()));
    PurpleBuddy *buddy = purple_find_buddy(second, "5ec0d0000011");
    ASSERT_NE(buddy, nullptr);
    EXPECT_STREQ(purple_buddy_get_server_alias(buddy), "Sec");
    /* The second account's nodes have the second account's group. */
    PurpleBuddy *relay = purple_find_buddy(second, kRelay.c_str());
    ASSERT_NE(relay, nullptr);
    EXPECT_STREQ(purple_group_get_name(purple_buddy_get_group(relay)),
                 MESHCORE_NODE_GROUP " (second)");
    EXPECT_FALSE(meshcore::messaging::update_contacts(record, "{\"error\": \"busy\"}"));
    EXPECT_NE(purple_find_buddy(second, "5ec0d0000011"), nullptr);
    EXPECT_TRUE(testhost::run_until([&] { return idle(second); }));
}

} // namespace

namespace {

/* Two radios, two accounts: each one's buddies and channels are in groups
 * of its own, so that the two lists do not look the same; the first keeps
 * the plain names stored lists use, and what the user placed elsewhere
 * stays there. */
class TwoRadios : public HostTest {
protected:
    static std::string group_of(PurpleBlistNode *node) {
        PurpleBlistNode *parent = node ? node->parent : nullptr;
        if (parent && PURPLE_BLIST_NODE_IS_CONTACT(parent))
            parent = parent->parent;
        return parent ? purple_group_get_name(PURPLE_GROUP(parent)) : "(none)";
    }

    static std::set<std::string> chat_groups(PurpleAccount *account) {
        std::set<std::string> groups;
        for (PurpleBlistNode *node = purple_blist_get_root(); node;
             node = purple_blist_node_next(node, TRUE))
            if (PURPLE_BLIST_NODE_IS_CHAT(node) &&
                purple_chat_get_account(PURPLE_CHAT(node)) == account)
                groups.insert(group_of(node));
        return groups;
    }

    static void place(PurpleAccount *account, const std::string &name, const char *group_name) {
        PurpleGroup *group = purple_find_group(group_name);
        if (!group) {
            group = purple_group_new(group_name);
            purple_blist_add_group(group, nullptr);
        }
        purple_blist_add_buddy(purple_buddy_new(account, name.c_str(), nullptr), nullptr, group,
                               nullptr);
    }
};

TEST_F(TwoRadios, EachAccountsListIsInGroupsOfItsOwn) {
    testhost::Radio second({}, "second-radio.json");
    radio().control({"contact", "alice", key_of(kAliceLower)});
    second.control({"contact", "bob", key_of(kBob)});
    second.control({"contact", "edgar", key_of(kEdgar)});
    second.control({"contact", "Ed", key_of(kEd)});
    PurpleAccount *first = online("first");

    PurpleAccount *other = testhost::new_account(second.device(), "second");
    accounts_.push_back(other);
    /* Stored from before: one buddy in the shared group, one the user put
     * into a group of their own. */
    place(other, kBob, MESHCORE_BUDDY_GROUP);
    place(other, kEdgar, "Friends");
    ASSERT_TRUE(testhost::connect_and_wait(other));
    ASSERT_TRUE(testhost::run_until([&] { return idle(other); }));

    EXPECT_EQ(group_of(PURPLE_BLIST_NODE(purple_find_buddy(first, kAliceLower.c_str()))),
              MESHCORE_BUDDY_GROUP);
    EXPECT_EQ(group_of(PURPLE_BLIST_NODE(purple_find_buddy(other, kEd.c_str()))),
              "Meshcore (second)");
    EXPECT_EQ(group_of(PURPLE_BLIST_NODE(purple_find_buddy(other, kBob.c_str()))),
              "Meshcore (second)")
        << "left in the shared group";
    EXPECT_EQ(group_of(PURPLE_BLIST_NODE(purple_find_buddy(other, kEdgar.c_str()))), "Friends");
    EXPECT_EQ(chat_groups(first), std::set<std::string>{MESHCORE_CHANNELS_GROUP});
    EXPECT_EQ(chat_groups(other), std::set<std::string>{"Meshcore Channels (second)"});
}

} // namespace
