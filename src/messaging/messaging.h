/* Messaging: what the radio's people say, and what the user says to them.
 *
 * How data flows through it:
 *
 *   Received (received.cpp).  A poll (`sync_msgs`, a background run) or a
 *   live session's pushed message hands the tool's reply to
 *   handle_received_all, which reads each message.  A channel message's
 *   text is "SENDER: BODY": the sender is split off, made fit for a member
 *   list, and the body goes, with its hops and signal and escaped for
 *   display (text.cpp), into its channel's conversation, which the
 *   channels subsystem names.  A direct message goes into the IM
 *   conversation of its sender's key prefix (direct.cpp), or waits for the
 *   contact list when the prefix is new.
 *
 *   Sent (send.cpp).  The slots take libpurple's HTML, decode it to plain
 *   text, drop IRC formatting codes (text.cpp) and turn an action into its
 *   on-air form (commands/).  A direct message's recipient is resolved to
 *   one key (direct.cpp).  The text is cut into parts the radio carries
 *   whole (text.cpp), which go out one by one through the tool queue; the
 *   tool's answer to the last part decides: the conversation shows the echo
 *   when every part went out, a notice when one did not.  A direct
 *   message's delivery ack is followed after that (direct.cpp).
 *
 *   Contacts (contacts.cpp).  The `contacts` reply becomes the contact book
 *   that direct messages are resolved against, one buddy per person and
 *   their presence; contacts_ui/ shows what is known of them.
 *
 *   Close (close.cpp).  What messaging still holds is shown or reported at
 *   sign-off, while the chats can still be written to.
 *
 * Who owns what: the per-connection MessagingState (contacts.h) hangs off
 * the record's `messaging`, is made with the record (open_state) and freed
 * at close by free_state, after the runner is gone; replies are borrowed
 * for the call.
 *
 * This header is the subsystem's face first (what the connection, the tool
 * runner, contacts_ui, the fuzzers and the tests call), then what the
 * files of the subsystem share. */
#ifndef MESHCORE_MESSAGING_H
#define MESHCORE_MESSAGING_H

#include "json/json.h"
#include "meshcore.h"
#include "tool/tool.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace meshcore {
namespace messaging {

/* A reply that holds received messages, as `recv` prints one (an object) or
 * `sync_msgs` prints them all (an array), each read and delivered.  The
 * number delivered. */
guint handle_received_all(meshcore::Connection *conn, const char *text);
/* Makes the connection's messaging state (at login, with the record): its
 * sign-off settling hooked, what closed channels kept taken back. */
void open_state(meshcore::Connection *conn);
/* A value the live session pushed (the runner's on_push): handed on as
 * received, or held until the first poll has ended. */
void session_pushed(meshcore::Connection *conn, const std::string &value);
/* A sync_msgs that takes what the tool's own fetching has not yet taken. */
void fetch_the_rest(meshcore::Connection *conn);
/* The connection can show messages now (online, its channels and contacts
 * read): what the session pushed before is handed over at once, and from
 * now on each push as it comes, without waiting for a poll. */
void let_messages_flow(meshcore::Connection *conn);
/* Every run's verdict (the runner's on_verdict): the first poll's end lets
 * the held pushes go. */
void run_judged(meshcore::Connection *conn, const std::vector<std::string> &words);
/* A line of the live session's packet log (the runner's on_heard): a
 * repeat of a channel message the user sent is noted for its report. */
void packet_heard(meshcore::Connection *conn, const std::string &line);
/* The radio's channel list as the tool printed it: each slot's hash and
 * name, which a heard packet names its channel by. */
void note_channel_identities(meshcore::Connection *conn, JsonArray *channels);
/* A `contacts` reply (`text`, borrowed, NULL or anything at all) taken as
 * the radio's contact list: the contacts known for direct messages, and one
 * buddy per person in the group "Meshcore" (fine while the connection is
 * still connecting).  What waited for the list goes on.  TRUE when the reply
 * was a contact list; else what was known stays. */
gboolean update_contacts(meshcore::Connection *conn, const char *text);
/* Shows or reports what messaging still holds, then frees the record's
 * `messaging` (close calls it, after the runner is gone). */
void free_state(meshcore::Connection *conn);

/* The user opened channel `slot` again (its conversation is joined): what
 * came while it was closed is shown first, marked as delayed. */
void show_held_channel_messages(meshcore::Connection *conn, gint32 slot);
/* The user deleted `account`: what its closed channels kept for its next
 * connection goes. */
void forget_closed_channels_of(PurpleAccount *account);

/* `text` cut into parts of at most `max_bytes` bytes, between words where
 * possible, never inside a UTF-8 character; one part when it fits.  Blanks
 * at a cut are dropped, so a text of nothing but blanks that does not fit
 * gives no part at all. */
std::vector<std::string> split_text(const char *text, size_t max_bytes);
/* The most text one channel message carries from this connection's radio. */
size_t channel_text_limit(const meshcore::Connection *conn);

/* What the user typed, from the HTML form libpurple passes: every entity
 * decoded once and line breaks as newlines.  NULL for NULL; g_free the rest. */
char *decode_typed_html(const char *text);
/* Radio text made safe to hand to libpurple, which renders it as HTML:
 * markup shown as text, newlines as line breaks.  g_free the result. */
char *text_to_display(const char *text);
/* Writes `notice` (libpurple's HTML) into `conv` so that every host shows
 * it, bitlbee too: through the IM's or the chat's own write.  In bitlbee,
 * which shows no flags, it opens with kNoticeLabel. */
constexpr const char *kNoticeLabel = "*** Meshcore: ";
/* The host is bitlbee (the ui id it starts libpurple with). */
bool host_is_bitlbee();

/* The buddy-list group of `account` for what other accounts of this
 * protocol put under `shared_name` (MESHCORE_BUDDY_GROUP or
 * MESHCORE_CHANNELS_GROUP): that name for the first of them, "NAME
 * (username)" for the others, so that two radios' lists look different. */
PurpleGroup *account_group(PurpleAccount *account, const char *shared_name);
/* Moves `node` (a buddy or chat entry) into `group` when it is in the
 * shared group `shared_name`: left where the user put it otherwise. */
void move_from_shared_group(PurpleBlistNode *node, PurpleGroup *group, const char *shared_name);
void write_notice(PurpleConversation *conv, const char *notice, PurpleMessageFlags flags);

} // namespace messaging
} // namespace meshcore

/* Room servers as chats, and log-ins to nodes (rooms.cpp).
 *
 * A room server keeps its members' posts and sends a member the ones it
 * has not seen once the member logs in; each arrives as a direct message
 * from the room, signed with its author's key prefix.  A room opens as a
 * chat named by the room's key prefix (stable when the room's name
 * changes; logs go in a folder of that name), with a chat id of its own
 * from kFirstRoomChatId on (channel chats use slot numbers).  Joining logs
 * in (the saved password, or one asked for); once in, the room's posts go
 * into the chat from their authors, and what is typed there is posted.
 * Leaving logs out.  While no chat of the room is open its posts go into
 * the room's IM, so each shows once and none is lost. */
namespace meshcore {
namespace messaging {

struct Contact;
struct DirectMessage;
struct OutgoingMessage;

/* How a log-in to a node ended. */
struct NodeLoginOutcome {
    enum class Kind { In, NotIn, Cancelled };
    Kind kind = Kind::NotIn;
    std::string why; /* NotIn: for users, lower case, no final stop */
};
using NodeLoginDone =
    std::function<void(meshcore::Connection *conn, const NodeLoginOutcome &outcome)>;

constexpr int kFirstRoomChatId = 1000;
/* The component that marks a chat entry or a join as a room's. */
constexpr const char *kRoomComponent = "room";
/* The component a join may carry a room's password in: the join-chat
 * form's masked field (Pidgin keeps it with a chat entry added so), or
 * bitlbee's channel setting `purple_room_password`, which bitlbee hands to
 * every join of that channel as this component and keeps in its user
 * configuration (`save`).  (bitlbee hands a component "password" only what
 * its own join was given, and its IRC JOIN gives none: a JOIN's key is
 * dropped.)  A join with it logs in without asking; the plugin keeps
 * nothing of it. */
constexpr const char *kPasswordComponent = "room_password";

/* TRUE when the components name a room server: they carry kRoomComponent,
 * or their "channel" is the key prefix of a room of the contact list. */
bool components_name_room(meshcore::Connection *conn, GHashTable *components);
/* TRUE when `name` is the key prefix of a room server of the contact list. */
bool is_room_name(meshcore::Connection *conn, const char *name);
/* The same, or a key prefix while the contact list is not read yet (a
 * host rejoining at sign-on the room chats that were open): a room chat's
 * name, which the join then checks. */
bool may_name_room(meshcore::Connection *conn, const char *name);
/* Joins the room the components name: logs in, then opens its chat. */
void join_room(meshcore::Connection *conn, GHashTable *components);
/* The first contact list is in: the rooms whose join waited for it. */
void join_waiting_rooms(meshcore::Connection *conn);
/* TRUE when `chat_id` is a room's chat (then leaving it logs out and
 * sending posts). */
bool is_room_chat(meshcore::Connection *conn, int chat_id);
void leave_room(meshcore::Connection *conn, int chat_id);
/* Posts `message` (typed as `typed`, libpurple's HTML) in the room of
 * chat `chat_id`, or says in the chat why not. */
void post_in_room(meshcore::Connection *conn, int chat_id, const char *typed,
                  OutgoingMessage message);
/* Shows a room's post (`direct.author` set) in the room's chat; FALSE when
 * no chat of the room is open (it then goes into the room's IM). */
bool show_post_in_chat(meshcore::Connection *conn, const DirectMessage &direct);
/* One chat entry per room server in the buddy list (group "Meshcore
 * nodes"), its alias following the room's name. */
void sync_room_entries(meshcore::Connection *conn);
/* The room servers of the contact list, for the room list. */
std::vector<const Contact *> room_servers(meshcore::Connection *conn);

/* Logs in to the node `node` (room server, repeater, sensor): with the
 * password kept for it when `ask` is false and one is kept, else with one
 * asked in a dialog (masked; kept only when the user ticks the box).
 * `done` is told how it ended, unless the connection closes first. */
void log_in_to_node(meshcore::Connection *conn, const Contact &node, bool ask,
                    NodeLoginDone done);
/* Close: open password dialogs are closed, their records freed; nothing is
 * told. */
void close_login_dialogs(meshcore::Connection *conn);

} // namespace messaging
} // namespace meshcore

/* ---------------------------------------------------------------------------
 * Shared inside the subsystem: what the poll pass reads from a received
 * reply, and what a send carries from the slot to its result.
 */
namespace meshcore {
namespace messaging {

/* One message as the radio reported it.  `text` is valid UTF-8 and lives as
 * long as the reply being handled; `object` is the whole reply, for readers
 * of members this struct does not carry. */
struct ReceivedMessage {
    const char *text = nullptr;
    gint64 channel = 0;
    gint64 hops = -1;  /* the radio's path length; negative when not told */
    double snr = NAN;  /* dB; NaN when the radio gave none */
    JsonObject *object = nullptr;
};

/* When the message `object` was sent, as the conversation shows it: its
 * sender's stamp, or `now` when the stamp is missing or implausible. */
time_t sent_time(JsonObject *object, time_t now);

/* Delivers a channel message into its channel's conversation, opening the
 * conversation when it is not open. */
void deliver_channel_message(meshcore::Connection *conn, const ReceivedMessage &message);

/* `body` with what it shows of the way it came: " [known route, SNR: ...]"
 * for a direct route (or path length 255), " [no repeater, SNR: ...]",
 * " [1 hop, ...]", " [N hops, ...]"; the SNR whenever it is not NaN; nothing
 * more when neither is known (a negative hop count is not known). */
GCharPtr decorated_text(const char *body, gint64 hops, double snr, bool direct_route);

/* A name a peer chose, without the characters that would break or reverse
 * a list row (controls, line breaks, direction overrides); valid UTF-8. */
std::string printable_name(const char *name);

/* A received text whose later lines each begin with kContinuationMark, so
 * that no line of it reads like a line of the conversation's own ("(09:00)
 * base: ...") or of another sender; every line break a host shows (CR, LF,
 * CR LF, VT, FF, NEL, the Unicode line and paragraph separators) becomes
 * one "\n".  Valid UTF-8. */
constexpr const char *kContinuationMark = "\xE2\x86\xB3 "; /* "↳ " */
std::string with_marked_continuations(const char *text);

/* bitlbee shows no flags: there only kNoticeLabel tells the plugin's
 * notices from what a peer wrote.  A received text whose first line opens
 * (after blanks) with "***" is shown with kNoticeLookEscape in front there,
 * so that "*** Meshcore: delivered" from a contact cannot pass for one;
 * other hosts show the text as it came (they mark notices by their flags). */
constexpr const char *kNoticeLookEscape = "\\";
std::string unlike_a_notice(std::string text);

/* TRUE when a peer's `name` reads as one of the user's own (the account's
 * name, the radio's node name, `nick` when given), case and Unicode forms
 * and blanks at the ends ignored: it must then be marked "(other node)". */
bool is_users_name(meshcore::Connection *conn, const char *name, const char *nick);
constexpr const char *kOtherNodeMark = " (other node)";

/* What a send carries from the slot to the tool's answer. */
struct OutgoingMessage {
    bool direct = false;
    int chat_id = 0;       /* channel messages: the conversation typed into */
    gint32 channel = 0;    /* channel messages: the radio's channel number */
    std::string recipient; /* direct messages: the conversation typed into */
    std::string destination; /* direct messages: what `msg` is given */
    std::string typed;     /* as libpurple passed it: what the echo shows */
    std::string text;      /* decoded: what the radio gets */
    /* Direct messages to a repeater or a sensor: a line of its remote
     * command line (`cmd`), answered by a direct message of its own, with
     * no delivery ack to wait for. */
    bool remote_command = false;
    /* A post typed into a room server's chat (`chat_id`): a direct message
     * to the room, echoed and reported in that chat. */
    bool room_post = false;
};

/* Sends `message`, in as many parts as the radio needs, after the messages
 * typed before it. */
void queue_send(meshcore::Connection *conn, const OutgoingMessage &message);

/* Judges the tool's answer to the last part sent (`sent` of `parts` went
 * out before it; `verdict` is how its run ended) and tells the user: the
 * echo once every part went out, an error notice in the conversation
 * otherwise. */
void report_send_result(meshcore::Connection *conn, const OutgoingMessage &message,
                        const char *output, const meshcore::tool::RunVerdict &verdict,
                        size_t sent, size_t parts);
/* Tells the user that a message was not sent, or not in full (`sent` of
 * `parts` went out), for `reason`: the user refused, the account closed.
 * `in_flight`: a part was with the tool, so it may have been sent. */
void report_send_stopped(meshcore::Connection *conn, const OutgoingMessage &message,
                         const char *reason, size_t sent, size_t parts, bool in_flight);
/* `text` without IRC formatting codes (bold, colour and its numbers,
 * italics, underline, reverse, reset, ...), as bitlbee passes them on. */
std::string without_irc_controls(const std::string &text);

/* `user` joins chat `conv`'s member list as a speaker does, quietly. */
void add_chat_speaker(meshcore::Connection *conn, PurpleConversation *conv, const char *user);

/* The conversation a message was typed into; NULL once it was closed. */
PurpleConversation *conversation_of_send(meshcore::Connection *conn,
                                         const OutgoingMessage &message);

} // namespace messaging
} // namespace meshcore

#endif
