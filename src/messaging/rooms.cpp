/* Room servers as chats, and the log-in to a node that opens one (see
 * messaging.h for how a room's posts travel).
 *
 * A log-in goes to the tool as `login KEY PASSWORD`, each word on its own,
 * through the runner, which gives the password to the tool only on its
 * input (the session's, or that of a run of its own), never on a command
 * line.  The tool waits for the node's
 * LOGIN_SUCCESS alone: a wrong password, which servers do not answer, and
 * a node out of reach both end in "Login failed" after the radio's
 * suggested time, and only the user can tell which it was. */
#include "messaging/contacts.h"
#include "messaging/messaging.h"

#include <debug.h>
#include <notify.h>
#include <request.h>
#include <server.h>

#include <algorithm>
#include <cstring>

namespace {

using meshcore::GCharPtr;
using meshcore::MessagingState;
using meshcore::messaging::Contact;
using meshcore::messaging::NodeLogin;
using meshcore::messaging::NodeLoginOutcome;
using meshcore::messaging::RoomChat;
using meshcore::tool::RunVerdict;

// Falls back to the key prefix for a nameless contact, so a title or message built from the result
// still identifies the node.
std::string shown_name(const Contact &contact) {
    return contact.name.empty() ? contact.prefix
                                : meshcore::messaging::printable_name(contact.name.c_str());
}

// Each node has its own account setting, so remembering or forgetting one password leaves the
// others alone: key "a1b2" gives "node_password_a1b2". log_in_to_node and the dialog's answer must
// both build the name here, or a kept password would not be found again.
std::string password_setting(const std::string &key) { return "node_password_" + key; }

/* What the tool's answer to `login` says. */
NodeLoginOutcome login_outcome(const char *output, const RunVerdict &verdict) {
    // The failure paths below fill in only `why` and leave `kind` at its default; only an explicit
    // login_success of true sets it to In.
    NodeLoginOutcome outcome;
    // A failed run is settled before any parsing, so output left by a run that broke off is never
    // read as an answer. The runner's own reason is preferred to the general text.
    if (!output || verdict.failure != meshcore::tool::RunFailure::None) {
        outcome.why = verdict.reason.empty() ? "the radio tool did not answer" : verdict.reason;
        return outcome;
    }
    meshcore::GObjectPtr<JsonParser> parser = meshcore::json::parse(output, nullptr);
    if (JsonObject *object = meshcore::json::root_object(parser.get())) {
        // The member must be present, a plain value and of boolean type before it is read. A reply
        // with "login_success": "true" (a string) or 1 therefore counts as a failure, not as a
        // log-in.
        JsonNode *success = json_object_get_member(object, "login_success");
        if (success && JSON_NODE_HOLDS_VALUE(success) &&
            json_node_get_value_type(success) == G_TYPE_BOOLEAN && json_node_get_boolean(success)) {
            outcome.kind = NodeLoginOutcome::Kind::In;
            return outcome;
        }
        const char *error = meshcore::json::string_member(object, "error");
        outcome.why = std::string("the radio tool said: ") + (error ? error : "login failed");
        return outcome;
    }
    /* The tool's "Login failed : Error or Timeout waiting response" is no
     * JSON: a run prints it, and the session's reply to it is empty. */
    if (!*output || g_strstr_len(output, -1, "Login failed"))
        outcome.why = "no answer: the password may be wrong (a node does not answer a wrong "
                      "one), or the node is out of reach";
    else
        outcome.why = "the radio tool's answer was not understood";
    return outcome;
}

// Reports through `done` in both cases: later, from the runner's callback, or at once, before this
// function returns, when the run cannot be queued. A caller must therefore have its own state
// ready before calling.
void run_login(meshcore::Connection *conn, const std::string &key, const std::string &password,
               meshcore::messaging::NodeLoginDone done) {
    // The lambda takes a copy of `done`, which leaves the parameter usable for the branch below
    // where queueing fails.
    auto answered = [done](meshcore::Connection *c, GCharPtr output, const RunVerdict &verdict) {
        done(c, login_outcome(output.get(), verdict));
    };
    if (!meshcore::tool::queue_run(conn, {"login", key, password},
                                   meshcore::tool::RunPriority::User, answered)) {
        NodeLoginOutcome outcome;
        outcome.why = "the radio could not be asked";
        done(conn, outcome);
    }
}

/* The open log-in record `wanted`, taken out of the state: NULL when close
 * has freed it already. */
std::unique_ptr<NodeLogin> take_login(meshcore::Connection *conn, NodeLogin *wanted) {
    if (!conn || !conn->messaging())
        return nullptr;
    auto &logins = conn->messaging()->logins;
    auto it = std::find_if(logins.begin(), logins.end(),
                           [&](const std::unique_ptr<NodeLogin> &l) { return l.get() == wanted; });
    if (it == logins.end())
        return nullptr;
    // Ownership moves out before the erase, which would otherwise destroy the record along with
    // its list node. From here on the caller's pointer decides how long the record lives.
    std::unique_ptr<NodeLogin> taken = std::move(*it);
    logins.erase(it);
    return taken;
}

} // namespace

extern "C" {

/* Either answer takes the record out of the state and frees it; close
 * shuts a dialog still open without calling either (libpurple's way), and
 * frees the record itself. */
static void meshcore_node_login_ok(void *data, PurpleRequestFields *fields) noexcept {
    // libpurple calls this from C, through which no C++ exception may pass, so everything thrown
    // is caught and logged here.
    try {
        auto *asked = static_cast<NodeLogin *>(data);
        std::unique_ptr<NodeLogin> login = take_login(asked->conn, asked);
        if (!login)
            return;
        // A field left blank can come back as NULL. It becomes an empty password and is still
        // sent, since the dialog tells the user that a blank one can work.
        const char *typed = purple_request_fields_get_string(fields, "password");
        std::string password = typed ? typed : "";
        PurpleAccount *account = purple_connection_get_account(login->conn->gc());
        // Ticked, the box stores even an empty password, which log_in_to_node then treats as kept
        // because it tests for NULL and not for emptiness. Unticked, it removes what an earlier
        // log-in stored.
        std::string setting = password_setting(login->key);
        if (purple_request_fields_get_bool(fields, "remember"))
            purple_account_set_string(account, setting.c_str(), password.c_str());
        else
            purple_account_remove_setting(account, setting.c_str());
        // The key is passed by reference out of the record. That holds because `login` owns the
        // record until the end of this block, and the record is no longer in the list that
        // close_login_dialogs empties.
        run_login(login->conn, login->key, password, std::move(login->done));
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not log in to the node\n");
    }
}

static void meshcore_node_login_cancel(void *data, PurpleRequestFields *) noexcept {
    try {
        auto *asked = static_cast<NodeLogin *>(data);
        std::unique_ptr<NodeLogin> login = take_login(asked->conn, asked);
        // Cancelling is still reported, as an outcome of its own: without it a room would stay in
        // LoggingIn, and join_room ignores further joins in that stage.
        if (login && login->done) {
            NodeLoginOutcome outcome;
            outcome.kind = NodeLoginOutcome::Kind::Cancelled;
            login->done(login->conn, outcome);
        }
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not drop the log-in\n");
    }
}

} // extern "C"

namespace meshcore {
namespace messaging {

// Takes one of three ways: a kept password is sent without asking, a client with no fields dialog
// gets a refusal at once, and otherwise a dialog opens whose buttons finish the job. With `ask`
// set, a kept password does not skip the dialog but is filled in there. `done` may run before this
// function returns.
void log_in_to_node(meshcore::Connection *conn, const Contact &node, bool ask, NodeLoginDone done) {
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    const char *kept = purple_account_get_string(account, password_setting(node.prefix).c_str(),
                                                 nullptr);
    if (kept && !ask) {
        run_login(conn, node.prefix, kept, std::move(done));
        return;
    }
    /* A client without a fields dialog (bitlbee) would never answer: the
     * log-in would wait for ever, and a room's join with it. */
    PurpleRequestUiOps *dialogs = purple_request_get_ui_ops();
    if (!dialogs || !dialogs->request_fields) {
        NodeLoginOutcome outcome;
        outcome.why = "this client cannot ask for a password; a room's join can carry one (in "
                      "bitlbee: channel CHANNEL set purple_room_password PASSWORD, then join "
                      "again)";
        done(conn, outcome);
        return;
    }
    // The record goes into the state before the dialog opens, because take_login accepts an answer
    // only for a record it finds there. It is allocated on its own, so the address given to
    // libpurple stays the same while the list changes or the record is moved out of it.
    MessagingState &state = state_of(conn);
    state.logins.push_back(std::make_unique<NodeLogin>(
        NodeLogin{conn, node.prefix, shown_name(node), std::move(done)}));
    NodeLogin *login = state.logins.back().get();

    PurpleRequestFields *fields = purple_request_fields_new();
    PurpleRequestFieldGroup *group = purple_request_field_group_new(nullptr);
    PurpleRequestField *password = purple_request_field_string_new("password", "Password",
                                                                   kept ? kept : "", FALSE);
    purple_request_field_string_set_masked(password, TRUE);
    purple_request_field_group_add_field(group, password);
    // The box starts ticked only when a password is already kept. Confirming the dialog unchanged
    // thus keeps a remembered password, and a new one is stored only if the user asks for it.
    purple_request_field_group_add_field(
        group, purple_request_field_bool_new("remember", "Remember the password", kept != nullptr));
    purple_request_fields_add_group(fields, group);
    std::string primary = "Log in to " + login->name;
    /* The record is the dialog's handle (close finds the dialog by it) and
     * what its answer gets. */
    purple_request_fields(login, "Log in to a node", primary.c_str(),
                          "The admin password, or the guest password, of the repeater, sensor "
                          "or room server. A blank one works where it knows this radio already.",
                          fields, "Log in", G_CALLBACK(meshcore_node_login_ok), "Cancel",
                          G_CALLBACK(meshcore_node_login_cancel), account, nullptr, nullptr, login);
}

// Shuts the dialogs of a closing connection without calling any `done`, so nothing that waits for
// a log-in hears of it.
void close_login_dialogs(meshcore::Connection *conn) {
    if (!conn->messaging())
        return;
    // The list is emptied into a local one first, so the loop does not depend on the state's list
    // while libpurple closes dialogs. The records are freed when `open` goes out of scope, after
    // the last close, because each record's address is the handle by which its dialog is found.
    std::list<std::unique_ptr<NodeLogin>> open;
    open.swap(conn->messaging()->logins);
    for (const std::unique_ptr<NodeLogin> &login : open)
        purple_request_close_with_handle(login.get());
}

} // namespace messaging
} // namespace meshcore

/* ---- room servers as chats ---- */

namespace {

using meshcore::messaging::kFirstRoomChatId;

RoomChat *room_by_prefix(meshcore::Connection *conn, const std::string &prefix) {
    for (RoomChat &room : meshcore::messaging::state_of(conn).rooms)
        if (room.prefix == prefix)
            return &room;
    return nullptr;
}

// Turns a chat id back into a position in `rooms`: the third room opened has id kFirstRoomChatId +
// 2 and sits at index 2. This works only while rooms are appended and never removed or reordered,
// which is why a room that is left stays in the list with stage Out. Smaller ids are not rooms and
// are turned away before the subtraction, whose negative result would wrap as a size_t.
RoomChat *room_by_chat(meshcore::Connection *conn, int chat_id) {
    if (!conn->messaging() || chat_id < kFirstRoomChatId)
        return nullptr;
    auto &rooms = conn->messaging()->rooms;
    size_t at = size_t(chat_id - kFirstRoomChatId);
    return at < rooms.size() ? &rooms[at] : nullptr;
}

/* The room's chat for as long as the connection lasts: a chat id of its
 * own the first time it is opened, the same one every time after. */
RoomChat &room_for(meshcore::Connection *conn, const std::string &prefix) {
    if (RoomChat *room = room_by_prefix(conn, prefix))
        return *room;
    auto &rooms = meshcore::messaging::state_of(conn).rooms;
    RoomChat room;
    room.prefix = prefix;
    // The id is taken from the size before the push, so it matches the index the new room gets:
    // with two rooms present, the new one is kFirstRoomChatId + 2 at index 2, as room_by_chat
    // expects.
    room.chat_id = kFirstRoomChatId + int(rooms.size());
    rooms.push_back(room);
    return rooms.back();
}

// A contact of another type under the same prefix counts as none, so callers can treat a non-NULL
// result as a room server.
const Contact *room_contact(meshcore::Connection *conn, const std::string &prefix) {
    const Contact *contact = meshcore::messaging::state_of(conn).contacts.by_prefix(prefix);
    return contact && contact->type == meshcore::messaging::kRoomServer ? contact : nullptr;
}

// Still gives a usable name when the room is missing from the contact list, as in the refusal of
// an unknown prefix.
std::string room_name(meshcore::Connection *conn, const std::string &prefix) {
    const Contact *contact = room_contact(conn, prefix);
    return contact ? shown_name(*contact) : prefix;
}

/* The room's chat window, joined or left (libpurple keeps a left one). */
PurpleConversation *room_window(meshcore::Connection *conn, const std::string &prefix) {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_CHAT, prefix.c_str(),
                                                 purple_connection_get_account(conn->gc()));
}

/* The room's chat while the user is in it. */
PurpleConversation *joined_window(meshcore::Connection *conn, const RoomChat &room) {
    // The stage is tested first because a window can outlast the log-in. The window's own left
    // flag is tested as well, so both sides must agree that the user is in the room.
    if (room.stage != RoomChat::Stage::In)
        return nullptr;
    PurpleConversation *conv = purple_find_chat(conn->gc(), room.chat_id);
    if (!conv || purple_conv_chat_has_left(purple_conversation_get_chat_data(conv)))
        return nullptr;
    return conv;
}

// Takes plain text and converts it for display itself, so callers must not pass markup. A NULL
// window is allowed and does nothing, which lets callers hand over the result of a lookup
// unchecked. The notices are flagged to stay out of the conversation log.
void tell(PurpleConversation *conv, const std::string &plain, bool error) {
    if (!conv)
        return;
    GCharPtr html(meshcore::messaging::text_to_display(plain.c_str()));
    meshcore::messaging::write_notice(
        conv, html.get(),
        PurpleMessageFlags((error ? PURPLE_MESSAGE_ERROR : PURPLE_MESSAGE_SYSTEM) |
                           PURPLE_MESSAGE_NO_LOG));
}

// Tells the user twice where it can: in an error dialog, which needs no window, and in the room's
// window if one is left from an earlier visit. It does not touch the room's stage; logged_in
// resets that before calling.
void refuse_join(meshcore::Connection *conn, const std::string &prefix, const std::string &why) {
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Room %s not joined: %s\n", prefix.c_str(),
                         why.c_str());
    std::string primary = "Not logged in to " + room_name(conn, prefix);
    purple_notify_error(conn->gc(), "Room server", primary.c_str(), why.c_str());
    tell(room_window(conn, prefix), primary + ": " + why, true);
}

// The stage must already be In, since joined_window finds nothing otherwise and an open window
// would be joined again instead of brought to the front.
void open_chat(meshcore::Connection *conn, RoomChat &room) {
    if (PurpleConversation *open = joined_window(conn, room)) {
        purple_conversation_present(open);
        return;
    }
    std::string name = room_name(conn, room.prefix);
    PurpleConversation *conv = serv_got_joined_chat(conn->gc(), room.chat_id, room.prefix.c_str());
    if (!conv)
        return;
    // The conversation's name stays the key prefix, which room_window searches by. Only the title
    // carries the readable name, so a renamed room is still found.
    purple_conversation_set_title(conv, name.c_str());
    std::string topic = "Room server " + name + " (" + room.prefix + ")";
    purple_conv_chat_set_topic(purple_conversation_get_chat_data(conv), nullptr, topic.c_str());
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Joined room %s (chat %d)\n", room.prefix.c_str(),
                      room.chat_id);
    tell(conv,
         "Logged in to " + name +
             ". Its posts appear here, from their authors; what you "
             "type here is posted to the room.",
         false);
}

// Ends the log-in that join_room began. The room is looked up again by prefix because the answer
// can arrive much later, and it is acted on only while the stage is still LoggingIn: leaving in
// the meantime sets Out, and a late success must not open the window again.
void logged_in(meshcore::Connection *conn, const std::string &prefix,
               const NodeLoginOutcome &outcome) {
    RoomChat *room = room_by_prefix(conn, prefix);
    if (!room || room->stage != RoomChat::Stage::LoggingIn)
        return; /* left meanwhile */
    switch (outcome.kind) {
    case NodeLoginOutcome::Kind::In:
        room->stage = RoomChat::Stage::In;
        open_chat(conn, *room);
        return;
    // The user chose this, so it goes to the debug log alone, while NotIn below raises an error
    // with its reason.
    case NodeLoginOutcome::Kind::Cancelled:
        room->stage = RoomChat::Stage::Out;
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Room %s not joined: the log-in was "
                          "cancelled\n",
                          prefix.c_str());
        return;
    case NodeLoginOutcome::Kind::NotIn:
        room->stage = RoomChat::Stage::Out;
        refuse_join(conn, prefix, outcome.why);
        return;
    }
}

/* A post's author as the chat names them: the contact list's name for the
 * key prefix the room signed with, else that key prefix. */
std::string author_name(meshcore::Connection *conn, const std::string &author) {
    std::vector<const Contact *> found =
        meshcore::messaging::state_of(conn).contacts.all_starting_with(author);
    // Only contacts with a name are counted. If two contacts share the prefix and one is nameless,
    // the other's name is used; if both have names, the post shows the bare prefix rather than a
    // guess between them.
    std::vector<std::string> names;
    for (const Contact *contact : found)
        if (!contact->name.empty())
            names.push_back(meshcore::messaging::printable_name(contact->name.c_str()));
    if (names.size() != 1)
        return author; /* nobody, or several people, start so */
    std::string name = names.front();
    // Another node may carry the same name as the user. The mark keeps its posts apart from the
    // user's own, which show_post_in_chat recognises by key.
    if (meshcore::messaging::is_users_name(conn, name.c_str(), nullptr))
        name += meshcore::messaging::kOtherNodeMark;
    return name;
}

} // namespace

namespace meshcore {
namespace messaging {

// Needs a prefix of exactly the full length as well as a known room server, so a shorter key
// prefix is not a room name even if it fits one.
bool is_room_name(meshcore::Connection *conn, const char *name) {
    return conn && name && is_key_prefix(name) && std::strlen(name) == kKeyPrefixHexDigits &&
           room_contact(conn, name);
}

// Looser than is_room_name while the contact list has not been asked for: any well-formed prefix
// passes then, because join_room can hold such a join until the list is there. Afterwards only a
// known room server passes, so the same name may get true early on and false later.
bool may_name_room(meshcore::Connection *conn, const char *name) {
    if (!conn || !name || !is_key_prefix(name) || std::strlen(name) != kKeyPrefixHexDigits)
        return false;
    return room_contact(conn, name) || !conn->messaging() || !conn->messaging()->contacts_asked;
}

bool components_name_room(meshcore::Connection *conn, GHashTable *components) {
    if (!components)
        return false;
    // The marker that sync_room_entries puts in its chat entries settles the matter without the
    // contact list, so a saved entry is recognised before the contacts are known. Without it, the
    // channel name has to match a known room server.
    const char *marked = static_cast<const char *>(g_hash_table_lookup(components, kRoomComponent));
    if (marked && *marked)
        return true;
    return is_room_name(conn,
                        static_cast<const char *>(g_hash_table_lookup(components, "channel")));
}

// Moves a room from Out to LoggingIn and leaves the rest to logged_in. A join that comes before
// the contact list is parked, one for an unknown room is refused, and one for a room already
// joined only shows its window.
void join_room(meshcore::Connection *conn, GHashTable *components) {
    const char *named = static_cast<const char *>(g_hash_table_lookup(components, "channel"));
    // Prefixes are compared as exact strings later on, so a name typed in capitals is lowered
    // first: "A1B2" and "a1b2" must lead to the same room. A missing name becomes an empty string.
    GCharPtr lower(g_ascii_strdown(named ? named : "", -1));
    std::string prefix = lower.get();
    const Contact *contact = room_contact(conn, prefix);
    MessagingState &state = state_of(conn);
    if (!contact && !state.contacts_asked) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Join of room %s waits for the radio's contact list\n", prefix.c_str());
        // The password is copied along with the prefix, because the components table belongs to
        // the caller and may be gone by the time join_waiting_rooms takes the join up.
        const char *given = static_cast<const char *>(
            g_hash_table_lookup(components, kPasswordComponent));
        state.room_joins_waiting.push_back({prefix, given ? given : ""});
        return;
    }
    if (!contact) {
        refuse_join(conn, prefix,
                    "the radio's contact list has no room server with the key prefix " + prefix);
        return;
    }
    RoomChat &room = room_for(conn, prefix);
    if (room.stage == RoomChat::Stage::In) {
        open_chat(conn, room); /* the window again; no second log-in */
        return;
    }
    // The log-in under way will open the window when it succeeds; a second one would only repeat
    // it.
    if (room.stage == RoomChat::Stage::LoggingIn)
        return;
    // Must be set before the log-in starts. Its answer can come before the call returns, for
    // instance when the run cannot be queued, and logged_in drops any answer that finds the room
    // in another stage.
    room.stage = RoomChat::Stage::LoggingIn;
    auto answered = [prefix](meshcore::Connection *c, const NodeLoginOutcome &outcome) {
        logged_in(c, prefix, outcome);
    };
    const char *given = static_cast<const char *>(
        g_hash_table_lookup(components, kPasswordComponent));
    // An empty password counts as none given and falls through to the kept one or the dialog. One
    // that came with the join is used for this log-in only and is not stored.
    if (given && *given) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Joining room %s: logging in with the join's password\n", prefix.c_str());
        run_login(conn, prefix, given, answered);
        return;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Joining room %s: logging in\n", prefix.c_str());
    log_in_to_node(conn, *contact, false, answered);
}

// Replays the joins that join_room parked. It is meant to run once contacts_asked is set, since a
// room still unknown before then is simply parked again.
void join_waiting_rooms(meshcore::Connection *conn) {
    std::vector<meshcore::messaging::RoomJoinWaiting> waiting;
    // The swap empties the state's list before the loop, because join_room may add to that list
    // while this one is being walked.
    waiting.swap(state_of(conn).room_joins_waiting);
    for (const meshcore::messaging::RoomJoinWaiting &join : waiting) {
        // The table has no free functions: its strings are borrowed from `waiting`, which outlives
        // it, and join_room copies what it keeps.
        GHashTable *components = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(components, const_cast<char *>("channel"),
                            const_cast<char *>(join.prefix.c_str()));
        if (!join.password.empty())
            g_hash_table_insert(components, const_cast<char *>(kPasswordComponent),
                                const_cast<char *>(join.password.c_str()));
        join_room(conn, components);
        g_hash_table_destroy(components);
    }
}

bool is_room_chat(meshcore::Connection *conn, int chat_id) {
    return room_by_chat(conn, chat_id) != nullptr;
}

// Also covers a log-in still under way: the stage goes to Out, so logged_in ignores the answer,
// and a logout is queued all the same. A room already Out returns early, so leaving twice sends
// one logout.
void leave_room(meshcore::Connection *conn, int chat_id) {
    RoomChat *room = room_by_chat(conn, chat_id);
    if (!room || room->stage == RoomChat::Stage::Out)
        return;
    // Set before the window is marked as left and before the logout is queued, so posts arriving
    // from now on are no longer put in the chat, whatever becomes of the logout.
    room->stage = RoomChat::Stage::Out;
    std::string prefix = room->prefix;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Left room %s: logging out\n", prefix.c_str());
    /* The window (when the host keeps it, after /part) shows it is left. */
    if (purple_find_chat(conn->gc(), chat_id))
        serv_got_chat_left(conn->gc(), chat_id);
    // The callback holds only the prefix and looks up name and window when the answer comes, since
    // either may have changed by then.
    bool queued = meshcore::tool::queue_run(
        conn, {"logout", prefix}, meshcore::tool::RunPriority::User,
        [prefix](meshcore::Connection *c, GCharPtr output, const RunVerdict &verdict) {
            std::string name = room_name(c, prefix);
            // Success needs all three: some output, a run that did not fail, and a reply that
            // itself reports success.
            bool out = output && verdict.failure == meshcore::tool::RunFailure::None &&
                       meshcore::json::reply_is_success(output.get());
            // The chat window may be closed by now. The IM window of the same prefix is tried
            // next, as that is where the room's posts go after a logout; with neither open, the
            // notice is dropped.
            PurpleConversation *conv = room_window(c, prefix);
            if (!conv)
                conv = purple_find_conversation_with_account(
                    PURPLE_CONV_TYPE_IM, prefix.c_str(), purple_connection_get_account(c->gc()));
            if (out)
                tell(conv, "Logged out of " + name + "; its posts go to its IM window now", false);
            else
                tell(conv,
                     "Could not log out of " + name + ": " +
                         (verdict.reason.empty() ? std::string("the radio tool refused")
                                                 : verdict.reason),
                     true);
        });
    if (!queued)
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Could not log out of room %s\n",
                             prefix.c_str());
}

void post_in_room(meshcore::Connection *conn, int chat_id, const char *typed,
                  OutgoingMessage message) {
    RoomChat *room = room_by_chat(conn, chat_id);
    PurpleConversation *conv = room ? joined_window(conn, *room) : nullptr;
    // The refused text is repeated in the notice so that the user does not lose it. The window is
    // looked up by id alone here, because joined_window has just turned it down or the room is
    // unknown.
    if (!conv) {
        PurpleConversation *window = purple_find_chat(conn->gc(), chat_id);
        GCharPtr notice(g_strdup_printf(
            "Message not sent (you are not logged in to this room: join it again): %s", typed));
        if (window)
            write_notice(window, notice.get(), PURPLE_MESSAGE_ERROR);
        return;
    }
    // A post travels as a direct message addressed to the room's own key prefix; room_post and
    // chat_id record that it came from a room chat and from which one.
    message.direct = true;
    message.room_post = true;
    message.chat_id = chat_id;
    message.destination = room->prefix;
    message.recipient = room->prefix;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Posting in room %s: %s\n", room->prefix.c_str(),
                      message.text.c_str());
    queue_send(conn, message);
}

// Returns false, with nothing shown, when the user is not in the room the message came from, or
// when it has no prefix to find one by; the caller still has the message to place.
bool show_post_in_chat(meshcore::Connection *conn, const DirectMessage &direct) {
    RoomChat *room = direct.prefix.empty() ? nullptr : room_by_prefix(conn, direct.prefix);
    PurpleConversation *conv = room ? joined_window(conn, *room) : nullptr;
    if (!conv)
        return false;
    const Contact *contact = room_contact(conn, direct.prefix);
    std::string body = with_marked_continuations(direct.text.c_str());
    GCharPtr text = decorated_text(body.c_str(), direct.hops, direct.snr, direct.direct_route);
    GCharPtr html(text_to_display(text.get()));
    const MessagingState &state = state_of(conn);
    PurpleConvChat *chat = purple_conversation_get_chat_data(conv);
    // The post carries only the first part of its author's key, so a full key matches when it
    // begins with that part: author "a1b2" fits own key "a1b2c3d4". The user's own posts are shown
    // under the chat's nick as sent messages, not as someone else's.
    if (!state.own_key.empty() && g_str_has_prefix(state.own_key.c_str(), direct.author.c_str())) {
        serv_got_chat_in(conn->gc(), room->chat_id, purple_conv_chat_get_nick(chat),
                         PURPLE_MESSAGE_SEND, html.get(), direct.received);
    } else if (contact && g_str_has_prefix(contact->key.c_str(), direct.author.c_str())) {
        /* Signed by the room itself: the server's own notice, no member's. */
        GCharPtr notice(g_strdup_printf(
            "%s (the room): %s", GCharPtr(text_to_display(shown_name(*contact).c_str())).get(),
            html.get()));
        write_notice(conv, notice.get(), PURPLE_MESSAGE_SYSTEM);
    } else {
        // The remaining case is another member. The name is worked out once, so the speaker added
        // to the chat and the sender of the message are the same string.
        std::string who = author_name(conn, direct.author);
        add_chat_speaker(conn, conv, who.c_str());
        serv_got_chat_in(conn->gc(), room->chat_id, who.c_str(), PURPLE_MESSAGE_RECV, html.get(),
                         direct.received);
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Delivered post in room %s by %s: %s\n",
                      direct.prefix.c_str(), direct.author.c_str(), text.get());
    return true;
}

// The result points into the state's contact list and holds no copies, so it is for immediate use
// and not for keeping across a change of that list.
std::vector<const Contact *> room_servers(meshcore::Connection *conn) {
    std::vector<const Contact *> rooms;
    for (const Contact &contact : state_of(conn).contacts.contacts())
        if (contact.type == kRoomServer)
            rooms.push_back(&contact);
    return rooms;
}

// Gives every known room server a chat entry in the buddy list and keeps its alias current. It can
// be run repeatedly, since existing entries are found by prefix and not added again. Entries of
// rooms no longer in the contact list are left in place.
void sync_room_entries(meshcore::Connection *conn) {
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    for (const Contact *room : room_servers(conn)) {
        std::string alias = shown_name(*room) + " (room)";
        PurpleChat *entry = purple_blist_find_chat(account, room->prefix.c_str());
        if (!entry) {
            // Only values get a free function. The keys are constants that must not be freed,
            // while each value is a fresh g_strdup copy that the table can release.
            GHashTable *components = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                           g_free);
            g_hash_table_insert(components, const_cast<char *>("channel"),
                                g_strdup(room->prefix.c_str()));
            g_hash_table_insert(components, const_cast<char *>(kRoomComponent), g_strdup("1"));
            /* The entry owns its components from here on. */
            entry = purple_chat_new(account, alias.c_str(), components);
            purple_blist_add_chat(entry, account_group(account, MESHCORE_NODE_GROUP), nullptr);
            purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added chat entry of room %s\n",
                              room->prefix.c_str());
        } else if (g_strcmp0(purple_chat_get_name(entry), alias.c_str()) != 0) {
            purple_blist_alias_chat(entry, alias.c_str());
        }
    }
}

} // namespace messaging
} // namespace meshcore
