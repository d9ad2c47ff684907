/* Messaging's model: who the radio knows (the contact book), what waits
 * for the contact list, the sends that go out one part after the other,
 * and the per-connection MessagingState that holds them.  Messaging's own
 * files work on it.  Outside them, the connection holds the state (its
 * destructor needs the whole type), contacts_ui reads the book and the
 * presence of each contact for what users are shown, and the test and fuzz
 * hosts look into it; nothing else in the plugin changes it. */
#ifndef MESHCORE_MESSAGING_CONTACTS_H
#define MESHCORE_MESSAGING_CONTACTS_H

#include "messaging/messaging.h"

#include <eventloop.h>
#include <json-glib/json-glib.h>
#include <log.h>

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace meshcore {
namespace messaging {

struct JsonNodeUnref {
    void operator()(JsonNode *node) const { json_node_unref(node); }
};
using JsonNodePtr = std::unique_ptr<JsonNode, JsonNodeUnref>;

/* A received direct message names its sender by the first 6 bytes of the
 * sender's public key, in hex. */
constexpr size_t kKeyPrefixHexDigits = 12;

/* The radio's contact types; only chat nodes are people. */
constexpr gint64 kChatNode = 1;
constexpr gint64 kRepeaterNode = 2;
constexpr gint64 kRoomServer = 3;
constexpr gint64 kSensorNode = 4;

struct Contact {
    std::string key;    /* public key, lower-case hex */
    std::string prefix; /* its first 12 hex digits: its buddy and IM conversation name */
    std::string name;   /* the contact's advertised name (anything its owner chose) */
    gint64 type = kChatNode;
    /* When the contact's last advert was sent, by its own clock (seconds
     * since the epoch); 0 when the radio never heard one. */
    gint64 last_advert = 0;
    /* The route the radio keeps to it: -1 when none is known (messages
     * flood), else the hop count, 0 for a neighbour; `out_path` holds the
     * hops' hashes in hex. */
    gint64 out_path_len = -1;
    std::string out_path;
    /* The position it advertised; both 0 when it gave none. */
    double latitude = 0.0;
    double longitude = 0.0;

    bool is_person() const { return type == kChatNode; }
    bool has_position() const { return latitude != 0.0 || longitude != 0.0; }
};

/* What was last heard from a key prefix other than its adverts. */
struct Heard {
    time_t when = 0; /* local time a message from it came in */
    bool has_snr = false;
    double snr = 0.0; /* that message's signal-to-noise ratio, dB */
};

/* What a name typed as an IM recipient stands for. */
struct Resolution {
    enum class Kind { Key, Unknown, Ambiguous };
    Kind kind = Kind::Unknown;
    std::string prefix;                    /* Key: what `msg` is given */
    std::vector<const Contact *> candidates; /* Unknown, Ambiguous: what the user may mean */
};

/* The radio's contact list as the last `contacts` run reported it. */
class ContactBook {
public:
    /* Takes the list from a `contacts` reply; FALSE (the book unchanged)
     * when the reply is not a contact list. */
    bool read_reply(const char *text);
    /* The contact whose key starts with `prefix` (12 or more hex digits). */
    const Contact *by_prefix(const std::string &prefix) const;
    /* Every contact whose key starts with `hex` (any length, lower case):
     * a room post's author (4 bytes), the contacts that share the 6 bytes
     * the radio addresses a direct message by. */
    std::vector<const Contact *> all_starting_with(const std::string &hex) const;
    /* A typed recipient: 12 or more hex digits are a key prefix; anything
     * else is a person's advertised name, matched exactly, else case
     * ignored, and only when one person has it. */
    Resolution resolve(const std::string &typed) const;
    /* The same among every node of the list (repeaters, room servers and
     * sensors too): what /whois and the route and node commands name. */
    Resolution resolve_node(const std::string &typed) const;
    const std::vector<Contact> &contacts() const { return contacts_; }
    size_t size() const { return contacts_.size(); }

private:
    Resolution resolve_among(const std::string &typed, bool people_only) const;
    std::vector<Contact> contacts_;
};

/* Conversation data of an IM conversation holding messages whose sender
 * gave no key: nothing typed there can reach them. */
constexpr const char *kNoKeyConversation = "meshcore-no-key";

/* TRUE for a text of hex digits only, and not empty. */
bool is_hex(const std::string &text);
/* TRUE for 12 or more hex digits: what the tool reads as a key prefix. */
bool is_key_prefix(const std::string &text);

/* A received direct message, whole, so that it can wait for the contact
 * list without the reply it came in. */
struct DirectMessage {
    std::string prefix; /* lower-case hex; empty when the reply had none */
    std::string text;
    /* A room server's post: its author's key prefix (8 hex digits), as the
     * room signed it; empty for anything else. */
    std::string author;
    gint64 hops = 0;
    bool direct_route = false;
    double snr = 0.0;
    time_t received = 0;
};

/* A message shown, as far as telling its repeats apart needs: where it
 * came from ("c" and the channel, or "d" and the sender's key prefix with
 * a room post's author), its sender's stamp and its text. */
struct SeenMessage {
    std::string source;
    gint64 sender_timestamp = 0;
    std::string text;
    bool direct = false;
};

/* A channel message that came while the user had the channel closed. */
struct HeldChannelLine {
    std::string sender; /* as it is shown */
    std::string html;   /* the text as it is shown */
    time_t when = 0;
};

struct PurpleLogFree {
    void operator()(PurpleLog *log) const { purple_log_free(log); }
};

/* What arrived on a channel the user closed: the last lines, to show when
 * it is opened again, and the channel's log they were written to. */
struct ClosedChannel {
    std::deque<HeldChannelLine> lines;
    size_t dropped = 0; /* older lines not kept (the log has them) */
    std::unique_ptr<PurpleLog, PurpleLogFree> log;
};

/* One typed message on its way out, part by part. */
struct PendingSend {
    OutgoingMessage message;
    std::vector<std::string> parts;
    size_t sent = 0;
    /* When the part with the tool was queued (real time, s): the tool
     * stamps a channel message with its clock between then and its answer. */
    gint64 part_queued_at = 0;
    /* The watch for repeats of this message's parts (echoes.cpp), 0: none. */
    guint echo_watch = 0;
    /* The part with the tool carries a `wait_ack` after its `msg`: the tool
     * runs once per command, and a wait of its own would start too late. */
    bool ack_chained = false;
};

/* A direct message sent, waiting for its recipient's ack. */
struct AckWait {
    OutgoingMessage message;
    std::string expected; /* the code the radio gave the message, lower case */
    gint64 deadline = 0;  /* monotonic µs after which no further wait starts */
    gint64 budget_ms = 0; /* how long the ack is awaited in all */
    gint64 flood = -1;    /* the send went by flood (1), over a route (0), unsaid (-1) */
    unsigned waits = 0;   /* `wait_ack` answers judged so far */
};

/* One part of a channel message the user sent, as a repeat of it reads in
 * the tool's packet log: the channel's hash and name as the tool's channel
 * list gave them, the text on air ("NODE: part"), and the seconds the
 * sender's stamp may hold. */
struct EchoedPart {
    std::string channel_hash;
    std::string channel_name;
    std::string on_air;
    gint64 stamped_from = 0;
    gint64 stamped_to = 0;
    bool heard = false;
};

/* What is heard of one channel message the user sent, until its window
 * closes and the conversation is told once. */
struct EchoWatch {
    OutgoingMessage message;
    std::vector<EchoedPart> parts;
    gint64 deadline = 0;      /* monotonic µs */
    gint64 window_ms = 0;     /* how long repeats of the last part are awaited */
    guint64 log_started = 0;  /* the packet log it listens to (tool::hears_packets) */
    std::set<std::string> repeaters; /* hop hashes of the copies heard */
    unsigned copies = 0;
    double best_snr = 0.0;
};

/* A packet record of a channel message the radio heard lately: one may
 * come before the tool's answer to our own send. */
struct HeardChannelPacket {
    gint64 at = 0; /* monotonic µs */
    std::string line;
};

/* A channel slot as the radio's channel list names it (its hash and the
 * name the tool matches a heard packet's key against). */
struct ChannelIdentity {
    std::string hash;
    std::string name;
};

/* A long text waiting for the user to say whether it may take the radio for
 * that many messages; the open dialog's answer brings it back. */
struct Confirmation {
    meshcore::Connection *conn = nullptr;
    PendingSend send;
};

/* A log-in whose password dialog is open.  The record is the dialog's
 * handle and is owned by the state's `logins`: the dialog's answer takes it
 * out, and close closes what is still open (libpurple then calls neither
 * answer), so it is freed exactly once. */
/* A room's join that waits for the first contact list: the room's key
 * prefix, and the password the join carried (empty: none). */
struct RoomJoinWaiting {
    std::string prefix;
    std::string password;
};

struct NodeLogin {
    meshcore::Connection *conn = nullptr;
    std::string key;  /* the node's key prefix */
    std::string name; /* as users read it */
    NodeLoginDone done;
};

/* A room server as a chat of the connection (rooms.cpp). */
struct RoomChat {
    std::string prefix; /* the room's key prefix: the chat's name */
    int chat_id = 0;
    enum class Stage { Out, LoggingIn, In };
    Stage stage = Stage::Out;
};

} // namespace messaging

/* What the messaging subsystem keeps per connection (the record's
 * messaging()).  Made with the record at login (open_state); the record's
 * destructor hands it to free_state once the runner is gone. */
struct MessagingState {
    MessagingState() = default;
    MessagingState(const MessagingState &) = delete;
    MessagingState &operator=(const MessagingState &) = delete;
    ~MessagingState() { *alive = false; }
    /* FALSE once the state is gone: code that hands control to libpurple
     * (whose signal handlers may close the account) keeps a copy to check. */
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    messaging::ContactBook contacts;
    /* The radio's own advertised position (its `infos`); 0, 0 when it
     * gives none. */
    double own_latitude = 0.0;
    double own_longitude = 0.0;
    /* The radio's LoRa settings (its `infos`); 0 when it gives none. */
    int radio_sf = 0;
    double radio_bw_khz = 0.0;
    int radio_cr = 0; /* the coding rate's denominator, 5..8 */
    bool contacts_asked = false;   /* a read was asked since login */
    bool contacts_pending = false; /* ... and its answer is not in yet */
    gint64 contacts_asked_at = 0;  /* monotonic time of the last ask, µs */
    /* Reads the contact list again every few minutes, from the first list
     * on: presence ages, and the radio learns of contacts by itself. */
    Timeout refresh_timer;
    /* A poll is queued or running: do not queue another. */
    bool poll_pending = false;
    /* When the last poll that a live session made needless went out
     * (monotonic microseconds); 0 after a failed one, so the next tick
     * tries again. */
    gint64 session_polled_at = 0;
    /* The session pushed a message since that poll: its fetching ran, and
     * may have left one behind. */
    bool pushed_since_poll = false;
    /* Messages the live session pushed before the connection's first poll
     * ended: login has not yet learnt the channels' names and the contacts
     * they need.  They go out with that poll, as it would have found them;
     * from then on each goes out as it comes. */
    bool pushes_flow = false;
    std::vector<std::string> held_pushes;
    /* A sync_msgs that fetches the rest after a push is queued. */
    bool fetch_queued = false;
    gint64 last_push_at = 0; /* monotonic µs of the last pushed message */
    /* Messages heard per key prefix, kept across contact list reads. */
    std::map<std::string, messaging::Heard> heard;
    /* The messages shown last, oldest first and at most a few hundred: a
     * message the radio hands over again (a flood heard twice, a sender's
     * retry) is folded into the one shown. */
    std::deque<messaging::SeenMessage> seen;
    /* Received messages not shown yet, oldest first: what came while a
     * slice of the main loop's time was used up waits for the next slice
     * (received.cpp), and everything after it waits behind it. */
    std::deque<messaging::JsonNodePtr> unshown;
    Timeout slice_timer;
    /* When the current slice began (monotonic µs); 0 while none runs. */
    gint64 slice_began = 0;
    /* The last poll's reply was cut short (the tool stopped at a channel
     * datagram): the next tick polls again. */
    bool poll_cut_short = false;
    /* Channels the user closed that messages came for, by slot. */
    std::map<gint32, messaging::ClosedChannel> closed_channels;
    /* Direct messages waiting for the contact list, oldest first. */
    std::vector<messaging::DirectMessage> held;
    /* Typed messages not yet answered, oldest first; the front one is the
     * one whose part is in the tool queue. */
    std::deque<messaging::PendingSend> sends;
    /* The front's part is in the tool queue, or its outcome is being told:
     * a send typed meanwhile (a signal handler answering the echo) waits. */
    bool sending = false;
    /* The front's last part is still on air: its next part waits for it. */
    Timeout part_pacing;
    /* Long texts whose dialog is open, in the order they were typed. */
    std::list<std::unique_ptr<messaging::Confirmation>> confirmations;
    /* A speaker is joining a member list: libpurple is not to announce it. */
    bool adding_speaker = false;
    bool arrivals_hooked = false;
    /* Typed direct messages to a name the contact list did not have, in
     * the order typed: they wait for the list to be read again. */
    std::deque<messaging::OutgoingMessage> unresolved;
    /* Channel messages whose repeats are listened for, by a number of
     * their own; one timer for the nearest window's end. */
    std::map<guint, messaging::EchoWatch> echo_watches;
    guint last_echo_watch = 0;
    Timeout echo_timer;
    std::deque<messaging::HeardChannelPacket> heard_lately;
    std::map<gint32, messaging::ChannelIdentity> channel_identities;
    /* Heard repeats written to the debug log this minute (it is a radio's
     * whole traffic: only a few lines a minute go there). */
    gint64 heard_log_minute = 0;
    unsigned heard_logged = 0;
    /* Direct messages whose ack is awaited, by a number of their own. */
    std::map<guint, messaging::AckWait> ack_waits;
    guint last_ack_wait = 0;
    /* The radio's own public key (its `infos`), lower-case hex: a room
     * post signed with its start is the user's own. */
    std::string own_key;
    /* Log-ins whose password dialog is open. */
    std::list<std::unique_ptr<messaging::NodeLogin>> logins;
    /* The room servers opened as chats on this connection, each with a
     * chat id of its own for as long as the connection lasts. */
    std::vector<messaging::RoomChat> rooms;
    /* Rooms joined before the first contact list was in (a host joining
     * what it joins at sign-on): joined once it is. */
    std::vector<messaging::RoomJoinWaiting> room_joins_waiting;
};

namespace messaging {

/* The record's messaging state: there from login until close has settled
 * it (free_state), the only time it may not be asked for. */
MessagingState &state_of(meshcore::Connection *conn);

/* What closed channels keep outlives the connection (a reconnect, bitlbee
 * signing the account off and on): handed to the process at close, taken
 * back by the account's next connection.  Their logs end with the
 * connection. */
void keep_closed_channels_in_process(meshcore::Connection *conn);
void take_closed_channels_from_process(meshcore::Connection *conn);

/* Delivery acks of direct messages.  Whether the send `words` (command word
 * first) have to carry their ack wait in the same run: the command will not
 * go through the live session, and a run of its own would start too late. */
bool ack_wait_goes_with_send(meshcore::Connection *conn, const std::vector<std::string> &words);
/* How long a LoRa packet of `payload_bytes` stays on air, in milliseconds,
 * rounded up: `sf` 7..12, `bw_khz`, `cr` the coding rate's denominator. */
guint air_time_ms(int sf, double bw_khz, int cr, size_t payload_bytes);
/* A generous estimate of the packet that carries a text part of
 * `text_bytes` bytes. */
size_t part_packet_bytes(size_t text_bytes);
/* The time the radio needs to put a part of `text_bytes` on air, by its
 * own settings, or the factory ones when it gave none. */
guint part_air_time_ms(meshcore::Connection *conn, size_t text_bytes);
/* The part of a chained run's output that answers the send; the wait's
 * answer goes into `ack_reply` (empty when the run printed none). */
std::string send_reply_of_chain(const char *output, std::string *ack_reply);
/* The last part of direct `message` went out with `send_reply`: follows its
 * ack, judging `chained_ack` first when the wait went with the send. */
void follow_delivery(meshcore::Connection *conn, const OutgoingMessage &message,
                     const char *send_reply, const std::string *chained_ack);
/* Sign-off: the waits end without a word (nothing is known either way). */
void end_ack_waits(meshcore::Connection *conn);
/* The message's first words, quoted, as outcomes name it (markup escaped). */
std::string quoted_message(const OutgoingMessage &message);

/* Repeats of the user's channel messages (echoes.cpp).  Part `part` of
 * channel message `send` was taken by the radio: while the live session
 * logs what the radio hears, its repeats are listened for and the
 * conversation is told once what was heard. */
void listen_for_repeats(meshcore::Connection *conn, PendingSend &send, const std::string &part);
/* Sign-off: the watches end without a word. */
void end_echo_watches(meshcore::Connection *conn);

/* Asks for the contact list unless a read is on its way. */
void read_contacts(meshcore::Connection *conn);
/* A message came from a prefix the book does not know: read the list again
 * unless it was read within the interval.  TRUE when an answer is coming,
 * so that the message can wait for it. */
bool read_contacts_for_unknown(meshcore::Connection *conn);

/* Shows a PRIV message in the IM conversation of its sender, or keeps it
 * until the contact list that names the sender is in. */
void deliver_direct_message(meshcore::Connection *conn, const ReceivedMessage &message);
/* The contact list is in (or could not be read): what waited is shown. */
void release_held_messages(meshcore::Connection *conn);
/* The account closes: what waits for the contact list is shown now, under
 * the names known so far (a key prefix for a stranger), not lost. */
void flush_held_messages(meshcore::Connection *conn);
/* Shows every received message still waiting for a slice (at sign-off). */
void show_unshown_messages(meshcore::Connection *conn);

/* The account closes: every text not sent in full is reported where the user
 * will find it, and open dialogs are closed. */
void abandon_sends(meshcore::Connection *conn);
/* Settles the above when libpurple signals the account signing off, while
 * its chats can still be written to. */
void settle_at_sign_off(meshcore::Connection *conn);

/* A direct message typed into the IM conversation `message.recipient`:
 * sent to the key its recipient stands for, held for a fresh contact list
 * when the name is not known, refused with a notice when no list names
 * one person by it.  FALSE when refused at once. */
bool send_direct(meshcore::Connection *conn, OutgoingMessage message);
/* The contact list is in: the messages that waited for it go on. */
void resolve_unresolved_sends(meshcore::Connection *conn);
/* The connection closes: the messages that waited for the list say they
 * were not sent. */
void refuse_unresolved_sends(meshcore::Connection *conn);

/* The radio's contacts in the buddy list: one buddy per contact, named by
 * its key prefix, its advertised name as the server alias; people in the
 * account's "Meshcore" group, other nodes in its "Meshcore nodes". */
void sync_contact_buddies(meshcore::Connection *conn);

/* How present a contact is, from when it was last heard. */
enum class Presence { Available, Away, Offline };
/* The later of its last advert and its last message; 0 for never.  An
 * advert stamped ahead of `now` (a sender's clock is often wrong) counts
 * as heard now. */
time_t last_heard(const MessagingState &state, const Contact &contact, time_t now);
Presence presence_at(time_t last_heard, time_t now);
/* libpurple's status type id for it. */
const char *status_id(Presence presence);
/* A direct message came in from `prefix`: its presence and last SNR.  The
 * time is kept with the buddy (a buddy-list setting), so that a restart of
 * the client does not forget it. */
void note_heard(meshcore::Connection *conn, const std::string &prefix, const Heard &heard);
/* A channel message came in under `name`.  A channel line carries a name,
 * never a key, and anyone may write any name: it counts as heard only
 * when exactly one person in the contact list advertises that very name
 * (and it is not the user's own), and it changes no SNR. */
void note_heard_on_channel(meshcore::Connection *conn, const char *name, time_t when);
/* The buddy-list setting that keeps when a contact was last heard by a
 * message. */
constexpr const char *kLastHeardSetting = "meshcore-last-heard";

} // namespace messaging
} // namespace meshcore

#endif
