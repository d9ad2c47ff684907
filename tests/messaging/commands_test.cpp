/* The protocol's commands, typed the way a client runs them: /help lists
 * them in this protocol's conversations, /advert makes the radio announce
 * the node and says in the conversation whether it did. */
#include "messaging_fixture.h"

#include <cmds.h>
#include <plugin.h>

namespace {

// Runs commands through libpurple's own dispatcher and judges them by two records: what was
// written to the conversation or raised as a notice, and which runs the radio tool logged. The
// fixture opens Public and then clears the captured output, so later counts cover only the test's
// own action. The parameterized fixtures below take their inputs and expected outcomes from case
// tables. A test sets up its radio fault first, then triggers the command, lets the work drain,
// and only then looks at the records.
class Commands : public MessagingTest {
protected:
    void SetUp() override {
        MessagingTest::SetUp();
        public_ = open_channel("Public", 0);
        ASSERT_NE(public_, nullptr);
        // Opening the channel may write to it; dropping that is what lets the tests expect exactly
        // one write from a command.
        testhost::reset_captured();
    }

    // Takes the text without the leading slash and passes it as both the plain and the markup
    // form. The status says only whether the command was accepted; the radio's answer comes later,
    // so callers wait before checking it.
    PurpleCmdStatus run(PurpleConversation *conv, const char *typed) {
        char *error = nullptr;
        PurpleCmdStatus status = purple_cmd_do_command(conv, typed, typed, &error);
        g_free(error);
        return status;
    }

    // Compares the whole word list, so a run of advert with any further argument would not be
    // counted. Each comparison adds 0 or 1.
    int advert_runs() const {
        int n = 0;
        for (const std::vector<std::string> &words : commands())
            n += words == std::vector<std::string>{"advert"};
        return n;
    }

    // Becomes null once a test has destroyed the conversation.
    PurpleConversation *public_ = nullptr;
};

TEST_F(Commands, HelpListsAdvertHere) {
    bool listed = false;
    GList *names = purple_cmd_list(public_);
    for (GList *l = names; l; l = l->next)
        listed = listed || g_strcmp0(static_cast<const char *>(l->data), "advert") == 0;
    // Only the list cells are freed: the strings in it still belong to libpurple.
    g_list_free(names);
    EXPECT_TRUE(listed);
    GList *help = purple_cmd_help(public_, "advert");
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(g_str_has_prefix(static_cast<const char *>(help->data), "advert:"));
    g_list_free(help);
}

struct AdvertCase {
    const char *name;
    std::vector<std::string> fault; /* empty: the radio takes it */
    bool sent;
};

class AdvertOutcome : public Commands, public ::testing::WithParamInterface<AdvertCase> {};

TEST_P(AdvertOutcome, TheConversationSaysWhetherItWentOut) {
    if (!GetParam().fault.empty())
        radio().control(GetParam().fault);
    // OK is expected in the fault cases too, because the command was accepted before the radio's
    // outcome is known.
    EXPECT_EQ(run(public_, "advert"), PURPLE_CMD_STATUS_OK);
    wait_idle();
    // Holds for a failed advert as well: a fault must not lead to a second try.
    EXPECT_EQ(advert_runs(), 1);
    std::vector<testhost::ConvWrite> got = writes_to("Public");
    ASSERT_EQ(got.size(), 1u);
    if (GetParam().sent) {
        EXPECT_EQ(got[0].message, "Advert sent");
        EXPECT_TRUE(got[0].flags & PURPLE_MESSAGE_SYSTEM);
    } else {
        // The failing rows share this check, so only the common prefix is compared and the reason
        // after it is left open.
        EXPECT_TRUE(g_str_has_prefix(got[0].message.c_str(), "Advert not sent: "))
            << got[0].message;
        EXPECT_TRUE(got[0].flags & PURPLE_MESSAGE_ERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, AdvertOutcome,
    ::testing::Values(AdvertCase{"Taken", {}, true},
                      AdvertCase{"PortBusy", {"fault", "busy", "--command", "advert"}, false},
                      AdvertCase{"Garbage", {"fault", "garbage", "--command", "advert"}, false},
                      AdvertCase{"Refused", {"fault", "json-error", "--command", "advert"}, false}),
    [](const ::testing::TestParamInfo<AdvertCase> &info) { return info.param.name; });

/* A command the radio refuses carries the firmware's error code; every
 * notice says it in the user's words, never as the library's event, in
 * either transport. */
struct RefusalCase {
    const char *name;
    testhost::Transport transport;
    const char *code;
    const char *typed; /* into Public; NULL: /advert */
    const char *shown;
};

// The transport differs by case, so the account goes online in the test body and not in a shared
// SetUp.
class RadioRefusal : public HostTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RadioRefusal, IsToldInWordsWithTheRadiosReason) {
    const RefusalCase &c = GetParam();
    PurpleAccount *a = online("tester", c.transport);
    PurpleConnection *gc = purple_account_get_connection(a);
    PurpleConversation *conv = testhost::public_chat(gc);
    ASSERT_NE(conv, nullptr);
    // Login's own work has to finish before the fault is set and the capture cleared, or its
    // output could mix with that of the command under test.
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    // The fault is tied to one tool command, so it has to name the one about to run: text typed
    // into Public goes out as "public", /advert as "advert".
    const char *command = c.typed ? "public" : "advert";
    radio().control({"fault", "radio-error", c.code, "--command", command});
    testhost::reset_captured();
    if (c.typed) {
        purple_conv_chat_send(purple_conversation_get_chat_data(conv), c.typed);
    } else {
        char *error = nullptr;
        EXPECT_EQ(purple_cmd_do_command(conv, "advert", "advert", &error), PURPLE_CMD_STATUS_OK);
        g_free(error);
    }
    ASSERT_TRUE(testhost::run_until([&] { return idle(a); }));
    std::vector<std::string> shown;
    for (const testhost::ConvWrite &w : testhost::captured().writes)
        if (w.conversation == "Public")
            shown.push_back(w.message);
    // Comparing whole vectors checks number and wording together: for code 2 with "hello", a
    // separate echo of "hello" beside the notice would make two entries and fail.
    EXPECT_EQ(shown, std::vector<std::string>{c.shown});
    EXPECT_TRUE(radio().sent().empty());
}

using testhost::Transport;

// Code 1 must read the same in both transports. Code 77 covers the fallback, where the number
// itself is shown because there are no words for it.
INSTANTIATE_TEST_SUITE_P(
    Codes, RadioRefusal,
    ::testing::Values(
        RefusalCase{"AdvertUnsupportedPerRun", Transport::PerRun, "1", nullptr,
                    "Advert not sent: the radio does not support this"},
        RefusalCase{"AdvertUnsupportedSession", Transport::Session, "1", nullptr,
                    "Advert not sent: the radio does not support this"},
        RefusalCase{"AdvertBadStateSession", Transport::Session, "4", nullptr,
                    "Advert not sent: the radio cannot do this now"},
        RefusalCase{"AdvertUnknownCodePerRun", Transport::PerRun, "77", nullptr,
                    "Advert not sent: the radio refused it (error code 77)"},
        RefusalCase{"SendNotFoundPerRun", Transport::PerRun, "2", "hello",
                    "Message not sent (the radio has no such contact or channel): hello"},
        RefusalCase{"SendQueueFullSession", Transport::Session, "3", "hello",
                    "Message not sent (the radio's table or send queue is full): hello"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return info.param.name; });

/* /topic in a channel tells its topic (Finch and bitlbee show a chat's
 * topic nowhere else); the radio keeps none, so none is set, and nothing
 * goes to the radio either way. */
struct TopicCase {
    const char *name;
    const char *typed;
    bool says_it_cannot_be_set;
};

class TopicCommand : public Commands, public testing::WithParamInterface<TopicCase> {};

TEST_P(TopicCommand, TellsTheChannelsTopic) {
    const TopicCase &c = GetParam();
    PurpleConvChat *chat = purple_conversation_get_chat_data(public_);
    // The topic may be null, which a std::string cannot be built from. The copy also keeps the old
    // text for comparison after the command has run.
    std::string topic = purple_conv_chat_get_topic(chat) ? purple_conv_chat_get_topic(chat) : "";
    // An empty topic would make the later search for it succeed in any message, so the test stops
    // here without one.
    ASSERT_NE(topic.find("Slot 0"), std::string::npos) << "the join set no topic: " << topic;
    size_t runs_before = commands().size();
    EXPECT_EQ(run(public_, c.typed), PURPLE_CMD_STATUS_OK);
    wait_idle();
    std::vector<testhost::ConvWrite> told = writes_to("Public");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].message.find(topic), std::string::npos) << told[0].message;
    EXPECT_TRUE(told[0].flags & PURPLE_MESSAGE_SYSTEM);
    // Checks both directions: "topic" must not mention setting, while "topic our new topic" must
    // say it cannot be set and still show the old topic.
    EXPECT_EQ(told[0].message.find("cannot be set") != std::string::npos,
              c.says_it_cannot_be_set)
        << told[0].message;
    EXPECT_STREQ(purple_conv_chat_get_topic(chat), topic.c_str()) << "the topic was changed";
    EXPECT_EQ(commands().size(), runs_before) << "the radio was asked";
}

INSTANTIATE_TEST_SUITE_P(Typed, TopicCommand,
                         testing::Values(TopicCase{"Asked", "topic", false},
                                         TopicCase{"SetAttempt", "topic our new topic", true}),
                         [](const testing::TestParamInfo<TopicCase> &info) {
                             return std::string(info.param.name);
                         });

/* In an IM there is no topic: the command is not this protocol's there. */
TEST_F(Commands, TopicIsAChannelCommand) {
    PurpleConversation *im =
        purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, "a11ce0000000");
    EXPECT_NE(run(im, "topic"), PURPLE_CMD_STATUS_OK);
}

/* The account's actions, as Pidgin's Accounts menu and Finch's account
 * actions run them: with the connection as their context. */
class AccountActions : public Commands {
protected:
    // Does the front end's part: fills in the plugin and the connection before calling back.
    // Returns false when no action carries the label, so a renamed action fails the test instead
    // of passing unnoticed.
    bool run_action(const std::string &label) {
        PurplePluginInfo *info = testhost::plugin()->info;
        if (!info->actions)
            return false;
        bool ran = false;
        GList *actions = info->actions(testhost::plugin(), gc_);
        for (GList *l = actions; l; l = l->next) {
            auto *action = static_cast<PurplePluginAction *>(l->data);
            if (!ran && label == action->label) {
                action->plugin = testhost::plugin();
                action->context = gc_;
                action->callback(action);
                ran = true;
            }
            // Each action is freed whether it ran or not; the list cells are separate and go after
            // the loop.
            purple_plugin_action_free(action);
        }
        g_list_free(actions);
        return ran;
    }
};

struct AdvertActionCase {
    const char *name;
    std::vector<std::string> fault; /* empty: the radio sends it */
    PurpleNotifyMsgType told;
};

class AdvertAction : public AccountActions,
                     public testing::WithParamInterface<AdvertActionCase> {};

TEST_P(AdvertAction, SendsTheAdvertAndSaysWhetherItWentOut) {
    const AdvertActionCase &c = GetParam();
    if (!c.fault.empty())
        radio().control(c.fault);
    ASSERT_TRUE(run_action("Send an advert"));
    wait_idle();
    EXPECT_EQ(advert_runs(), 1);
    const std::vector<testhost::Notice> &notices = testhost::captured().notices;
    // An action has no conversation to write to, so its outcome is expected as a single
    // notification, with the type telling success from failure.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].type, c.told) << notices[0].primary;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, AdvertAction,
    testing::Values(AdvertActionCase{"Sent", {}, PURPLE_NOTIFY_MSG_INFO},
                    AdvertActionCase{"Refused",
                                     {"fault", "json-error", "--command", "advert"},
                                     PURPLE_NOTIFY_MSG_ERROR}),
    [](const testing::TestParamInfo<AdvertActionCase> &info) { return info.param.name; });

TEST_F(AccountActions, AboutThisRadioTellsItsNameAndAsksTheRadioNothing) {
    size_t runs_before = commands().size();
    // Nothing is waited for: the details must be there as soon as the action returns, from what
    // the connection already holds.
    ASSERT_TRUE(run_action("About this radio"));
    const std::vector<testhost::UserInfo> &infos = testhost::captured().user_infos;
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].value("Node name"), record_->node_name());
    EXPECT_FALSE(infos[0].value("Contacts").empty());
    EXPECT_EQ(commands().size(), runs_before);
}

/* The answer comes after the conversation was closed: nothing is written
 * anywhere, nothing breaks. */
TEST_F(Commands, AdvertAfterTheConversationClosedIsHarmless) {
    EXPECT_EQ(run(public_, "advert"), PURPLE_CMD_STATUS_OK);
    // Closed before wait_idle lets the advert finish, so its answer finds no conversation to write
    // to.
    purple_conversation_destroy(public_);
    public_ = nullptr;
    wait_idle();
    EXPECT_EQ(advert_runs(), 1);
    EXPECT_TRUE(writes_to("Public").empty());
}

} // namespace
