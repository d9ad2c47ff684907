/* What the messaging tests share: an account online on a fresh radio, with
 * the poll timer stopped so that every poll in a test is one it started. */
#ifndef MESHCORE_TEST_MESSAGING_FIXTURE_H
#define MESHCORE_TEST_MESSAGING_FIXTURE_H

#include "connection/connection_probe.h"
#include "host_test.h"

#include <string>
#include <vector>

class MessagingTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        prepare_radio();
        account_ = online();
        gc_ = purple_account_get_connection(account_);
        record_ = testhost::record_of(account_);
        ASSERT_NE(record_, nullptr);
        testhost::stop_timers(record_);
        /* Sign-on fetched what waited: the test's polls are counted after. */
        ASSERT_TRUE(testhost::run_until([&] { return idle(account_); }));
        sign_on_polls_ = 0;
        sign_on_polls_ = poll_runs();
        testhost::reset_captured();
    }

    /* Radio set-up that must come before login. */
    virtual void prepare_radio() {}

    /* The conversation of channel `number`, joined under `name` the way the
     * join-chat form does unless it is open already (discovery may have
     * joined the radio's channels at login). */
    PurpleConversation *open_channel(const std::string &name, int number) {
        PurpleConversation *conv = purple_find_chat(gc_, number);
        if (conv && name == purple_conversation_get_name(conv))
            return conv;
        GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
        g_hash_table_insert(components, const_cast<char *>("channel"), g_strdup(name.c_str()));
        g_hash_table_insert(components, const_cast<char *>("channel_id"),
                            g_strdup(std::to_string(number).c_str()));
        meshcore_join_chat(gc_, components);
        g_hash_table_destroy(components);
        return purple_find_chat(gc_, number);
    }

    /* One poll, run to its end (and to the end of the polls it chains).
     * A live session hands the radio's messages over by themselves and
     * polls only now and then: this is such a time, so that whatever the
     * session printed before the poll's reply has been taken in too. */
    void poll() {
        EXPECT_TRUE(start_poll());
        EXPECT_TRUE(testhost::run_until([&] { return idle(account_); }));
    }
    /* The poll timer's tick: a poll joins the queue (unless one waits). */
    bool start_poll() {
        meshcore::connection::poll_at_next_tick(record_);
        return meshcore_check_messages(record_);
    }

    void wait_idle() { EXPECT_TRUE(testhost::run_until([&] { return idle(account_); })); }

    /* What was written into the conversation named `name`. */
    static std::vector<testhost::ConvWrite> writes_to(const std::string &name) {
        std::vector<testhost::ConvWrite> found;
        for (const testhost::ConvWrite &w : testhost::captured().writes)
            if (w.conversation == name)
                found.push_back(w);
        return found;
    }

    /* How often `name` is in the member list of `conv`. */
    static int members_named(PurpleConversation *conv, const std::string &name) {
        int n = 0;
        for (GList *l = purple_conv_chat_get_users(PURPLE_CONV_CHAT(conv)); l; l = l->next) {
            auto *buddy = static_cast<PurpleConvChatBuddy *>(l->data);
            if (name == purple_conv_chat_cb_get_name(buddy))
                ++n;
        }
        return n;
    }

    /* The commands the tool was given (testhost::Radio::commands). */
    std::vector<std::vector<std::string>> commands() const;
    /* The polls ("sync_msgs" runs) among them. */
    /* The polls since the fixture's sign-on. */
    int poll_runs() const;
    int sign_on_polls_ = 0;

    struct Sent {
        std::string command;
        std::string text;
        std::string dest_name;
        long long at_ms; /* when the stand-in's radio took it */
    };
    /* The stand-in's log of what went out over the air, oldest first. */
    std::vector<Sent> sent() const;

    PurpleAccount *account_ = nullptr;
    PurpleConnection *gc_ = nullptr;
    meshcore::Connection *record_ = nullptr;
};

#endif
