/* The fixture most tests share: a fresh radio, clean captures, and every
 * account the test made removed afterwards. */
#ifndef MESHCORE_TEST_HOST_TEST_H
#define MESHCORE_TEST_HOST_TEST_H

#include "connection_work.h"
#include "purple_host.h"
#include "radio.h"
#include "messaging/contacts.h"
#include "tool/tool.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

/* What sign-on asks of the radio: node, channels and contacts in one
 * command, then at once a fetch of the messages waiting there. */
constexpr std::size_t kSignOnCommands = 2;

class HostTest : public testing::Test {
protected:
    void SetUp() override {
        testhost::restore_path();
        testhost::reset_captured();
        radio_ = std::make_unique<testhost::Radio>(radio_args());
    }

    void TearDown() override {
        for (PurpleAccount *account : accounts_)
            testhost::remove_account(account);
        accounts_.clear();
        testhost::remove_empty_groups();
        testhost::restore_path();
    }

    virtual std::vector<std::string> radio_args() const { return {}; }

    PurpleAccount *account(const std::string &user = "tester",
                           testhost::Transport transport = testhost::Transport::Default) {
        PurpleAccount *a = testhost::new_account(radio_->device(), user, transport);
        accounts_.push_back(a);
        return a;
    }

    /* An account on this test's radio, logged in and done with login. */
    PurpleAccount *online(const std::string &user = "tester",
                          testhost::Transport transport = testhost::Transport::Default) {
        PurpleAccount *a = account(user, transport);
        EXPECT_TRUE(testhost::connect_and_wait(a)) << "login did not complete";
        EXPECT_TRUE(testhost::run_until([&] { return idle(a); })) << "login runs did not end";
        return a;
    }

    /* Accounts made without a transport of their own keep a live session
     * (else they run the tool once per command). */
    static bool in_session() {
        return testhost::default_transport() == testhost::Transport::Session;
    }
    /* The tool processes such an account has while it is online and done
     * with its runs: its session, or none. */
    static int idle_tool_processes() { return in_session() ? 1 : 0; }
    /* True once the account's processes are down to `expected`: a session
     * the plugin started again (for a list read, after a fault) leaves the
     * old one a moment to quit. */
    static bool tool_processes_settle_at(int expected) {
        return testhost::run_until([=] { return testhost::child_processes() == expected; }, 5000);
    }
    static bool tool_processes_settle() { return tool_processes_settle_at(idle_tool_processes()); }

    /* No tool run queued or running for the account, and no part of a
     * long text waiting for the one before it to leave the air. */
    static bool idle(PurpleAccount *a) {
        meshcore::Connection *record = testhost::record_of(a);
        return record && meshcore::tool::pending_runs(record->runner()) == 0 &&
               testhost::messages_shown(record) && testhost::channels_opened(record) &&
               !(record->messaging() && record->messaging()->part_pacing.running());
    }

    /* Stops the account's timers and runs the poll timer's first tick by
     * hand (the contact list, the first poll), so that the test drives what
     * comes after; true once that tick's runs are done. */
    static bool first_tick_by_hand(PurpleAccount *a, meshcore::Connection *record) {
        testhost::stop_timers(record);
        meshcore_check_messages(record);
        return testhost::run_until([&] { return idle(a); }, 10000);
    }

    testhost::Radio &radio() { return *radio_; }

    std::unique_ptr<testhost::Radio> radio_;
    std::vector<PurpleAccount *> accounts_;
};

#endif
