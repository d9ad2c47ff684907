/* Delivering a received direct message into the IM conversation of its
 * sender.
 *
 * The sender is known only by a key prefix, and its conversation is named
 * by that prefix whether or not the radio knows the sender: one window per
 * key, which no advertised name can share.  A prefix the list does not
 * know may be a contact added since the list was read: the message then
 * waits for the list to be read again (one tool run), so that the sender's
 * buddy, and with it the name shown, is there when the window opens.
 * Later direct messages wait behind it, to keep their order. */
#include "contacts.h"

#include <debug.h>
#include <server.h>

namespace {

using meshcore::GCharPtr;
using meshcore::messaging::DirectMessage;

/* A path length of 255 (path hash mode -1) is the radio's way of saying
 * "direct route", not a hop count. */
constexpr gint64 kDirectRoutePathLength = 255;

/* txt_type 2: a room server passing on a post, signed with the first 4
 * bytes of its author's key.  The room sends it; the author wrote it. */
constexpr gint64 kSignedTextType = 2;

/* A post's author as the contact list names them: "alice (a11ce001)",
 * "alice or Alice (a11ce001)" when several keys start so, the key prefix
 * alone when none does. */
std::string author_of_post(meshcore::Connection *record, const std::string &author) {
    std::vector<const meshcore::messaging::Contact *> found =
        meshcore::messaging::state_of(record).contacts.all_starting_with(author);
    std::string names;
    for (const meshcore::messaging::Contact *contact : found) {
        if (contact->name.empty())
            continue;
        if (!names.empty())
            names += " or ";
        names += contact->name;
        if (meshcore::messaging::is_users_name(record, contact->name.c_str(), nullptr))
            names += meshcore::messaging::kOtherNodeMark;
    }
    return names.empty() ? author : names + " (" + author + ")";
}

DirectMessage read_direct(const meshcore::messaging::ReceivedMessage &message) {
    DirectMessage direct;
    const char *prefix = meshcore::json::string_member(message.object, "pubkey_prefix");
    if (prefix && meshcore::messaging::is_hex(prefix)) {
        GCharPtr down(g_ascii_strdown(prefix, -1));
        direct.prefix = down.get();
    }
    direct.text = message.text;
    const char *author = meshcore::json::string_member(message.object, "signature");
    if (meshcore::json::coerced_integer_member(message.object, "txt_type", 0) ==
            kSignedTextType &&
        author && meshcore::messaging::is_hex(author)) {
        GCharPtr down(g_ascii_strdown(author, -1));
        direct.author = down.get();
    }
    direct.hops = message.hops;
    direct.snr = message.snr;
    direct.direct_route =
        message.hops == kDirectRoutePathLength ||
        meshcore::json::coerced_integer_member(message.object, "path_hash_mode", 0) == -1;
    direct.received = meshcore::messaging::sent_time(message.object, time(nullptr));
    return direct;
}

/* A message without a key comes from nobody a reply can reach. */
const char *const kNoKeySender = "Unknown";

void mark_no_key(meshcore::Connection *record) {
    PurpleConversation *conv = purple_find_conversation_with_account(
        PURPLE_CONV_TYPE_IM, kNoKeySender, purple_connection_get_account(record->gc()));
    if (conv)
        purple_conversation_set_data(conv, meshcore::messaging::kNoKeyConversation,
                                     GINT_TO_POINTER(TRUE));
}

void show(meshcore::Connection *record, const DirectMessage &message) {
    std::string who = message.prefix.empty() ? kNoKeySender : message.prefix;
    std::string body = meshcore::messaging::with_marked_continuations(message.text.c_str());
    if (!message.author.empty())
        body = "Post by " + author_of_post(record, message.author) + ": " + body;
    GCharPtr text = meshcore::messaging::decorated_text(body.c_str(), message.hops, message.snr,
                                                       message.direct_route);
    GCharPtr shown(meshcore::messaging::text_to_display(text.get()));
    serv_got_im(record->gc(), who.c_str(), shown.get(), PURPLE_MESSAGE_RECV, message.received);
    if (message.prefix.empty())
        mark_no_key(record);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Delivered direct message from %s: %s\n",
                      who.c_str(), text.get());
}

bool known(meshcore::Connection *record, const DirectMessage &message) {
    return message.prefix.empty() ||
           meshcore::messaging::state_of(record).contacts.by_prefix(message.prefix);
}

} // namespace

namespace meshcore {
namespace messaging {

void deliver_direct_message(meshcore::Connection *record, const ReceivedMessage &message) {
    DirectMessage direct = read_direct(message);
    Heard heard;
    heard.when = time(nullptr);
    heard.has_snr = message.object && json_object_has_member(message.object, "SNR");
    heard.snr = message.snr;
    note_heard(record, direct.prefix, heard);
    MessagingState &state = state_of(record);
    if (!state.held.empty() || (!known(record, direct) && read_contacts_for_unknown(record))) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Direct message from %s waits for the contact list\n",
                          direct.prefix.c_str());
        state.held.push_back(std::move(direct));
        return;
    }
    show(record, direct);
}

void release_held_messages(meshcore::Connection *record) {
    std::vector<DirectMessage> held;
    held.swap(state_of(record).held);
    for (const DirectMessage &message : held)
        show(record, message);
}

void flush_held_messages(meshcore::Connection *record) {
    size_t waiting = state_of(record).held.size();
    if (waiting == 0)
        return;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Closing: showing %u direct messages without waiting for the contact list\n",
                      unsigned(waiting));
    release_held_messages(record);
}

} // namespace messaging
} // namespace meshcore
