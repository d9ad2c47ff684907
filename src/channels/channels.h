/* Channels: the radio's channel slots as libpurple chats.
 *
 * A channel is one of the radio's slots, as the radio's channel list names
 * it; nothing here guesses a slot from a name rule.  A channel's
 * conversation has the slot number as its chat id, and its buddy-list entry
 * (group "Meshcore Channels") carries the slot number as "channel_id" next
 * to the name as "channel".
 *
 * How data flows:
 *
 *  - The radio's channel list (follow.cpp).  Login (`infos get_channels
 *    contacts`) and the discovery timer (`get_channels`) hand the tool's
 *    reply to apply_channel_list, which reads it into a slot table (slot ->
 *    name, slot -> kind), and everything follows it: the record's slot
 *    names and kinds are replaced (slots.cpp), buddy-list entries are made,
 *    renamed or removed, open conversations are renamed or marked gone, and
 *    every listed channel the user has not left is joined.  Joins that
 *    waited for the list go on.
 *  - A join (join.cpp).  libpurple calls meshcore_join_chat with the
 *    components of a form, an entry or a conversation name (meshcore_chat_info
 *    says what they hold); the join resolves them through the slot table to
 *    one slot and opens its conversation, or refuses the join where the user
 *    sees it (offering to add an unlisted "#name" to the radio).  Before the
 *    first list a join waits in the channel state's `pending_joins`.
 *  - Sending.  Messaging asks slot_of_chat for the slot that text typed
 *    into a chat goes out on; with none, refuse_send tells the user in that
 *    conversation (slots.cpp).
 *  - A received channel message.  Messaging asks conversation_for_message
 *    for the conversation of the message's channel number: the joined one,
 *    one opened for a listed slot, or a "Channel_N" placeholder for a slot
 *    no list named yet (which starts a discovery pass); none for a channel
 *    the user left (slots.cpp).
 *  - Leaving.  libpurple calls meshcore_chat_leave when the user closes or
 *    parts a channel; the slot's entry (and, for bitlbee, which drops the
 *    buddy list at sign-off, a per-process set) remembers it, so that the
 *    channel is not joined again by the next list or sign-on (leave.cpp).
 *  - The room list.  meshcore_roomlist_get_list lists the slot table with
 *    slot and kind; joining from it hands libpurple's join the same
 *    components (room_list.cpp).
 *
 * Ownership: the record (include/meshcore.h) owns a ChannelState: the slot
 * table, the waiting joins and the unanswered add offers; the record's
 * destructor calls free_channel_state, which closes the offers' dialogs,
 * and then frees the state (slots.cpp).  Entries belong to
 * libpurple's buddy list, conversations to libpurple. */
#ifndef MESHCORE_CHANNELS_H
#define MESHCORE_CHANNELS_H

#include "meshcore.h"
#include "tool/tool.h"

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace meshcore {
namespace channels {

/* A question on screen whether to add a hashtag channel (join.cpp). */
struct AddOffer;

/* What the channel side keeps per connection (the record's channels()). */
struct ChannelState {
    ChannelState();
    ChannelState(const ChannelState &) = delete;
    ChannelState &operator=(const ChannelState &) = delete;
    ~ChannelState();
    /* The radio's channel slots as its last channel list gave them: slot
     * number -> owned name.  The only source of what a channel is. */
    GHashTablePtr names;
    /* The name each listed slot's conversation (and its log) goes by: its
     * radio name, unless a lower slot has that name too (slots.cpp). */
    std::map<gint32, std::string> conversation_names;
    /* What kind each listed slot is (slot -> static text: "public",
     * "hashtag", "private"), from its key in the channel list. */
    GHashTablePtr kinds;
    /* The radio's channel list has been read on this connection (until
     * then `names` says nothing, and joins wait). */
    bool known = false;
    /* Joins waiting for the channel list, oldest first: copies of their
     * components tables. */
    std::vector<GHashTablePtr> pending_joins;
    /* Offers to add a hashtag channel to the radio that await the user's
     * answer; free_channel_state closes their dialogs. */
    std::list<std::unique_ptr<AddOffer>> add_offers;
    /* The client is quitting: conversations closing now are not left. */
    bool quitting = false;
    /* The host is being told the account is online: a join now is the
     * host's own (its autojoin or rejoin at sign-on), not the user's. */
    bool signing_on = false;
    /* A discovery run is queued or running: do not queue another. */
    bool discovery_pending = false;
    /* When the radio's channel list was last asked for (monotonic time):
     * at login, or by the last discovery pass. */
    gint64 list_asked_at = 0;
    /* Listed slots whose conversations are still to be opened, in slot
     * order: a big radio's channels open a slice of the main loop at a
     * time (follow.cpp). */
    std::deque<gint32> to_open;
    Timeout open_timer;
    gint64 open_slice_began = 0;
    bool open_slice_skipped = false; /* the last slice found its turn used up */
    /* Something said the radio's lists may have changed while the list
     * was too fresh to read again at once: the next tick reads it. */
    bool list_stale = false;
    /* The radio told of a contact since the last read (an advert, a path
     * update): the lists are read again sooner, but not as soon as after
     * other signs (contacts_may_have_changed). */
    bool contacts_news = false;
};

/* A chat components table as the host stores it: "channel" and, when
 * `channel_id` is not NULL, "channel_id".  Values are owned copies. */
GHashTable *components_new(const char *channel, const char *channel_id);

/* The channel list the radio reports (`text`, borrowed, may be NULL or
 * anything at all) into buddy-list chat entries and joined conversations. */
void apply_channel_list(meshcore::Connection *conn, const char *text);
/* The slot that text typed into chat `chat_id` goes out on.  Only a joined
 * conversation of a channel the radio lists has one. */
bool slot_of_chat(meshcore::Connection *conn, int chat_id, gint32 *slot);
/* Tells the user, in the conversation typed into, that `typed` (libpurple's
 * HTML) was not sent since the conversation has no channel. */
void refuse_send(meshcore::Connection *conn, int chat_id, const char *typed);
/* The conversation a message received on `channel` is shown in, opened when
 * needed; NULL when it is not to be shown (the user left the channel, or the
 * number is no slot), which the log then says. */
PurpleConversation *conversation_for_message(meshcore::Connection *conn, gint64 channel);
/* The name channel `channel` is logged under when the user left (closed) it
 * and it is still the radio's; empty otherwise. */
std::string left_channel_name(meshcore::Connection *conn, gint64 channel);
/* A sign that the radio's lists may have changed (a send the radio
 * refused, a sender the contact list lacks): the channel list (and with a
 * session the contact list) is read now, or at the next tick when it was
 * read less than a minute ago.  `why` goes to the debug log. */
void lists_may_have_changed(meshcore::Connection *conn, const char *why);
/* The live session told of a contact (it advertised itself, or the radio
 * found a new path to it): the contact list may have one more, or one
 * changed.  On a busy mesh these come every minute or more often, and a
 * read costs a new session of the tool (about 0.3 s of CPU), so they read
 * the lists 5 minutes after the last read at the soonest. */
void contacts_may_have_changed(meshcore::Connection *conn, const char *why);
/* Closes the open add offers' dialogs and stops opening conversations
 * (the record's destructor calls it, the runner already gone). */
void free_channel_state(meshcore::Connection *conn);
/* From plugin load on, notes when the client starts quitting. */
void watch_quitting(PurplePlugin *plugin);
/* The user deleted `account`: the channels it left are no longer kept for
 * the rest of the process. */
void forget_left_in_process(PurpleAccount *account);

} // namespace channels
} // namespace meshcore

#endif
