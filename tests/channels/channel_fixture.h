/* What the channel tests look at, read back from libpurple itself: the
 * account's buddy-list chat entries and its chat conversations. */
#ifndef MESHCORE_TEST_CHANNEL_FIXTURE_H
#define MESHCORE_TEST_CHANNEL_FIXTURE_H

#include "channels/channels.h"
#include "host_test.h"

#include <blist.h>

#include <ostream>
#include <string>
#include <vector>

namespace channeltest {

/* A buddy-list chat entry; `channel_id` is "-" when the entry has none. */
struct ChatEntry {
    std::string group;
    std::string alias;
    std::string channel;
    std::string channel_id;
    bool operator==(const ChatEntry &o) const {
        return group == o.group && alias == o.alias && channel == o.channel &&
               channel_id == o.channel_id;
    }
    bool operator<(const ChatEntry &o) const {
        return alias != o.alias ? alias < o.alias : channel_id < o.channel_id;
    }
};

struct ChatConv {
    std::string name;
    int chat_id;
    bool operator==(const ChatConv &o) const { return name == o.name && chat_id == o.chat_id; }
    bool operator<(const ChatConv &o) const {
        return name != o.name ? name < o.name : chat_id < o.chat_id;
    }
};

std::ostream &operator<<(std::ostream &out, const ChatEntry &e);
std::ostream &operator<<(std::ostream &out, const ChatConv &c);

/* The account's chat entries, sorted (libpurple puts new ones first). */
std::vector<ChatEntry> chat_entries(PurpleAccount *account);
/* The account's chat conversations that are joined (not left), sorted. */
std::vector<ChatConv> joined_chats(PurpleAccount *account);
/* Every chat conversation of the account named exactly `name`, left or not. */
std::vector<PurpleConversation *> chats_named(PurpleAccount *account, const std::string &name);
bool group_exists(const char *name);
/* The slot that text typed into chat `chat_id` would go out on; false when
 * it would not be sent. */
bool mapped_channel(PurpleAccount *account, int chat_id, int *channel);
/* Removes every chat entry of the account and then the group itself, the
 * way a user deletes the group from the buddy list. */
void delete_group(const char *name);

/* The radio most tests use: Public on 0, Ops on 2 and General on 5, the
 * slots between empty; and what discovery makes of it. */
void name_channels(testhost::Radio &radio);
extern const std::vector<ChatEntry> kEntries;
extern const std::vector<ChatConv> kChats;

/* The channel subsystem's tests: a fresh radio and libpurple per test, and
 * no GLib complaint (a failed g_return_if_fail in json-glib or libpurple)
 * allowed while the test runs. */
class ChannelTest : public HostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Logged in, with the login's two channel-list runs answered by nothing,
     * so that the buddy list holds no channel yet. */
    PurpleAccount *online_without_channels();
    /* One discovery pass, started directly; true once it has completed. */
    bool pass(PurpleAccount *account);
    /* Joins through libpurple, as the join-chat form or a buddy-list entry
     * does: `channel_id` NULL leaves that component out. */
    void join(PurpleAccount *account, const char *channel, const char *channel_id);
};

/* GLib warnings and criticals logged since SetUp. */
int glib_complaints();

} // namespace channeltest

#endif
