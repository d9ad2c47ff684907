/* Shared inside the channels subsystem: what its files call in each other.
 * How data flows through them, and what other subsystems call, is in
 * channels.h. */
#ifndef MESHCORE_CHANNELS_INTERNAL_H
#define MESHCORE_CHANNELS_INTERNAL_H

#include "channels/channels.h"

#include <blist.h>

#include <map>
#include <string>

namespace meshcore {
namespace channels {

/* Current firmware has up to 40 slots; a slot number is one byte. */
constexpr gint64 kSlotLimit = 256;

/* A channel list as the radio reported it: slot -> name. */
using SlotTable = std::map<gint32, std::string>;
/* What kind of channel each slot is, where its key tells: slot -> "public"
 * (the firmware's built-in key), "hashtag" (the key everyone who adds the
 * "#name" derives) or "private". */
using SlotKinds = std::map<gint32, const char *>;

/* The record of a connection libpurple hands a slot; NULL for none. */
inline meshcore::Connection *connection_of(PurpleConnection *gc) {
    return gc ? static_cast<meshcore::Connection *>(purple_connection_get_protocol_data(gc))
              : nullptr;
}

/* ---- the slot table (slots.cpp) ---- */

/* What a slot is called before a channel list names it: "Channel_N".  A
 * join of that name is a join of slot N. */
constexpr const char *kPlaceholderPrefix = "Channel_";
GCharPtr placeholder_name(gint32 slot);
/* The radio's name for `slot`; NULL when the radio has no such channel. */
const char *slot_name(meshcore::Connection *conn, gint32 slot);
/* The lowest slot the radio names exactly `name`. */
bool slot_of_name(meshcore::Connection *conn, const char *name, gint32 *slot);
/* What the conversation of `slot` is named, and so its window's title and
 * its log folder: the radio's name when no lower slot has that name, else
 * "NAME (slot N)" (longer still should the radio have a channel of that
 * name); empty when the radio has no such channel. */
std::string conversation_name(meshcore::Connection *conn, gint32 slot);
/* The slot whose conversation is named `name`. */
bool slot_of_conversation_name(meshcore::Connection *conn, const char *name, gint32 *slot);
/* "Public (0), General (4)": the radio's channels, for notices. */
std::string listing(meshcore::Connection *conn);
/* Replaces the table with what the radio just listed. */
void store_table(meshcore::Connection *conn, const SlotTable &table, const SlotKinds &kinds);
/* The slot's kind; NULL when the list did not tell. */
const char *slot_kind(meshcore::Connection *conn, gint32 slot);
/* The kind a channel's key makes it; NULL for no key. */
const char *kind_of_key(const char *name, const char *secret_hex);
/* "Slot 4, private channel": what a channel's topic says it is. */
std::string slot_description(meshcore::Connection *conn, gint32 slot);
/* A whole decimal number from 0 to 255 and nothing else. */
bool read_slot_number(const char *text, gint32 *slot);

/* ---- conversations (follow.cpp) ---- */

/* The conversation of `slot` that the user is in (not left). */
PurpleConversation *joined_conversation(PurpleConnection *gc, gint32 slot);
/* Any conversation of `slot` on this connection's account, left or not,
 * the joined one first. */
PurpleConversation *slot_conversation(PurpleConnection *gc, gint32 slot);
/* Opens (or takes back) the conversation of a slot the radio has, under the
 * radio's name. */
PurpleConversation *open_slot(meshcore::Connection *conn, gint32 slot);
/* A conversation for a message on a slot the list does not name (yet):
 * "Channel_N".  Nothing is sent from it until a list names the slot. */
PurpleConversation *open_placeholder(meshcore::Connection *conn, gint32 slot);
/* The slot is gone from the radio: a notice in its conversation, once.
 * Nothing typed there is sent, since the slot table no longer names it. */
void mark_gone(PurpleConversation *conv, gint32 slot);
/* A join at sign-on of `name`, which the radio does not have: its window
 * `conv` (opened when NULL, under a chat id no slot has) is marked left
 * and says `notice` (HTML), once.  Nothing typed there is sent. */
void mark_missing(meshcore::Connection *conn, PurpleConversation *conv, const char *name,
                  const char *notice);

/* ---- buddy-list entries (follow.cpp) ---- */

/* The account's chat entry for `slot` (its "channel_id"), in any group. */
PurpleChat *slot_entry(PurpleAccount *account, gint32 slot);
/* A new entry for `slot` of the radio's channel `name` in "Meshcore
 * Channels", shown as `shown` (its conversation's name). */
PurpleChat *add_entry(PurpleAccount *account, gint32 slot, const char *name, const char *shown);
/* Entries made to match the table: one per slot, named as the radio names
 * it; entries of slots the radio emptied removed. */
void follow_entries(meshcore::Connection *conn, const SlotTable &table);

/* ---- channels the user left (leave.cpp) ---- */

/* Whether the user left the channel of `slot`, as its entry or this
 * process remembers. */
bool user_left(PurpleAccount *account, gint32 slot);
/* Remembers on the slot's entry (made when missing) that the user left it,
 * or that they joined it again. */
void remember_left(meshcore::Connection *conn, gint32 slot, bool left);
/* The entry's own mark that the user left its channel (saved with it). */
bool entry_left(PurpleChat *entry);
void set_entry_left(PurpleChat *entry, bool left);
/* Forgets the slots left that the table no longer lists. */
void forget_emptied_slots(PurpleAccount *account, const SlotTable &table);

/* ---- following the radio (follow.cpp) ---- */

/* A channel list just read: entries, conversations and the table follow it,
 * then the joins waiting for it are resolved. */
void follow_radio(meshcore::Connection *conn, const SlotTable &table, const SlotKinds &kinds);
/* The next slice of the listed channels' conversations still to open. */
void open_next_slice(meshcore::Connection *conn);
/* How long ago the channel list was last asked for. */
gint64 seconds_since_list_read(meshcore::Connection *conn);
/* A list this old is what a pass every minute would have known: a name it
 * lacks is lacked by the radio, as far as anything here can tell. */
constexpr gint64 kListFreshSeconds = 60;

/* ---- joining (join.cpp) ---- */

/* The joins that waited for the channel list, resolved now. */
void resolve_pending_joins(meshcore::Connection *conn);
/* Asks the user whether to add hashtag channel `name` to the radio; joins
 * it once the radio lists it. */
void offer_to_add(meshcore::Connection *conn, const char *name);
/* Joins `name` if the radio lists it now; false when it does not. */
bool join_listed_name(meshcore::Connection *conn, const char *name);
/* One question on screen; it is also the request's handle, so that close
 * can take the question away before it frees the record it points to. */
struct AddOffer {
    meshcore::Connection *conn;
    std::string name;
};
/* What close closes (slots.cpp): offers still unanswered. */
void free_add_offers(meshcore::Connection *conn);

} // namespace channels
} // namespace meshcore

extern "C" gboolean meshcore_open_next_channels(gpointer data) noexcept;

#endif
