/* Where a typed direct message goes: the one key its recipient stands for.
 *
 * The conversation typed into is named by a key prefix (opened from the
 * buddy list or by a received message) or by whatever the user typed as
 * the recipient.  `msg` is only ever given a 12-hex prefix: the tool reads
 * a name that looks like hex as a key and otherwise takes the first
 * contact whose name matches in any case, which reached the wrong person.
 * A name is looked up in the contact list; one the list does not have
 * waits for the list to be read again (a contact may have been added on
 * the radio), and one that still names nobody, or several people, is
 * refused with the names the user may have meant.  A conversation opened
 * under a typed name continues under the prefix, so that the person's
 * answers arrive in the same window. */
#include "contacts.h"

#include <debug.h>

namespace {

using meshcore::GCharPtr;
using meshcore::MessagingState;
using meshcore::messaging::Contact;
using meshcore::messaging::OutgoingMessage;
using meshcore::messaging::Resolution;

/* How many names a refusal lists before it only counts the rest. */
constexpr size_t kCandidatesShown = 10;

PurpleConversation *im_named(meshcore::Connection *record, const std::string &name) {
    return purple_find_conversation_with_account(PURPLE_CONV_TYPE_IM, name.c_str(),
                                                 purple_connection_get_account(record->gc()));
}

/* "alice (a11ce0a11ce0), Alice (a11ce1a11ce1)", markup shown as text. */
std::string candidate_list(const std::vector<const Contact *> &candidates) {
    std::string list;
    for (size_t i = 0; i < candidates.size() && i < kCandidatesShown; ++i) {
        GCharPtr name(g_markup_escape_text(candidates[i]->name.c_str(), -1));
        if (!list.empty())
            list += ", ";
        list += std::string(name.get()) + " (" + candidates[i]->prefix + ")";
    }
    if (candidates.size() > kCandidatesShown)
        list += " and " + std::to_string(candidates.size() - kCandidatesShown) + " more";
    return list;
}

std::string refusal_reason(const std::string &typed, const Resolution &resolution) {
    GCharPtr name(g_markup_escape_text(typed.c_str(), -1));
    std::string quoted = std::string("\"") + name.get() + "\"";
    if (resolution.kind == Resolution::Kind::Ambiguous)
        return "several contacts are named " + quoted + ": " +
               candidate_list(resolution.candidates) +
               "; open the one you mean from the buddy list";
    if (resolution.candidates.empty())
        return "no contact is named " + quoted + " and the radio knows no contacts";
    return "no contact is named " + quoted + "; contacts: " +
           candidate_list(resolution.candidates);
}

void refuse(meshcore::Connection *record, const OutgoingMessage &message,
            const std::string &reason) {
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Direct message to %s not sent: %s\n",
                         message.recipient.c_str(), reason.c_str());
    PurpleConversation *conv = im_named(record, message.recipient);
    if (!conv)
        return;
    GCharPtr notice(g_strdup_printf("Message not sent (%s): %s", reason.c_str(),
                                    message.typed.c_str()));
    meshcore::messaging::write_notice(conv, notice.get(), PURPLE_MESSAGE_ERROR);
}

/* Logs are kept by conversation name: the log follows the new name, so
 * that the person's history stays in one place. */
void log_under_new_name(PurpleConversation *conv) {
    if (!purple_conversation_is_logging(conv))
        return;
    purple_conversation_close_logs(conv);
    purple_conversation_set_logging(conv, FALSE);
    purple_conversation_set_logging(conv, TRUE);
}

/* The conversation typed into becomes the person's, named by the prefix,
 * unless the person's is open already: then that one carries on, and the
 * one typed into says where the message went.  libpurple hands the send
 * slot the conversation's own name, which the rename frees: the slot copies
 * it first, and libpurple reads it afterwards only for auto-replies, which
 * this protocol does not offer. */
void continue_under_prefix(meshcore::Connection *record, const std::string &typed_into,
                           const std::string &prefix) {
    if (typed_into == prefix)
        return;
    PurpleConversation *typed = im_named(record, typed_into);
    PurpleConversation *person = im_named(record, prefix);
    if (typed && (!person || person == typed)) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Conversation %s continues as %s\n",
                          typed_into.c_str(), prefix.c_str());
        purple_conversation_set_name(typed, prefix.c_str());
        log_under_new_name(typed);
        return;
    }
    if (typed) {
        const Contact *contact = meshcore::messaging::state_of(record).contacts.by_prefix(prefix);
        std::string who = contact && !contact->name.empty()
                              ? candidate_list({contact})
                              : prefix;
        GCharPtr notice(g_strdup_printf("Sent in the conversation with %s", who.c_str()));
        meshcore::messaging::write_notice(typed, notice.get(), PURPLE_MESSAGE_SYSTEM);
    }
}

/* The radio addresses a direct message by the first 6 bytes of a key and
 * takes the first contact they match: when two contacts share them, a
 * message typed to one may reach the other.  Empty when `prefix` is one
 * contact's, else why nothing goes out. */
std::string shared_prefix_reason(const meshcore::messaging::ContactBook &book,
                                 const std::string &prefix) {
    std::vector<const Contact *> sharing = book.all_starting_with(prefix);
    if (sharing.size() < 2)
        return std::string();
    std::string names;
    for (const Contact *contact : sharing) {
        GCharPtr name(g_markup_escape_text(contact->name.c_str(), -1));
        if (!names.empty())
            names += ", ";
        names += std::string(name.get()) + " (" + contact->key.substr(0, 16) + "...)";
    }
    return std::to_string(sharing.size()) + " contacts share the key prefix " + prefix +
           " that the radio sends by: " + names +
           "; the radio cannot tell them apart, so it could reach the wrong one";
}

bool has_no_key(meshcore::Connection *record, const std::string &conversation) {
    PurpleConversation *conv = im_named(record, conversation);
    return conv && purple_conversation_get_data(conv, meshcore::messaging::kNoKeyConversation);
}

enum class Outcome { Queued, Held, Refused };

Outcome try_send(meshcore::Connection *record, OutgoingMessage message, bool may_read) {
    MessagingState &state = meshcore::messaging::state_of(record);
    if (has_no_key(record, message.recipient)) {
        refuse(record, message, "the sender gave no key, so no reply can reach them");
        return Outcome::Refused;
    }
    Resolution resolution = state.contacts.resolve(message.recipient);
    if (resolution.kind == Resolution::Kind::Unknown && may_read) {
        state.unresolved.push_back(std::move(message));
        meshcore::messaging::read_contacts(record);
        if (!state.contacts_pending)
            meshcore::messaging::resolve_unresolved_sends(record);
        return Outcome::Held;
    }
    if (resolution.kind != Resolution::Kind::Key) {
        refuse(record, message, refusal_reason(message.recipient, resolution));
        return Outcome::Refused;
    }
    std::string shared = shared_prefix_reason(state.contacts, resolution.prefix);
    if (!shared.empty()) {
        refuse(record, message, shared);
        return Outcome::Refused;
    }
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Direct message to %s goes to key prefix %s\n",
                      message.recipient.c_str(), resolution.prefix.c_str());
    continue_under_prefix(record, message.recipient, resolution.prefix);
    message.destination = resolution.prefix;
    message.recipient = resolution.prefix;
    meshcore::messaging::queue_send(record, message);
    return Outcome::Queued;
}

} // namespace

namespace meshcore {
namespace messaging {

bool send_direct(meshcore::Connection *record, OutgoingMessage message) {
    MessagingState &state = state_of(record);
    /* Behind a message that waits for the list, to keep the typed order. */
    if (!state.unresolved.empty()) {
        state.unresolved.push_back(std::move(message));
        return true;
    }
    return try_send(record, std::move(message), true) != Outcome::Refused;
}

void refuse_unresolved_sends(meshcore::Connection *record) {
    std::deque<OutgoingMessage> waiting;
    waiting.swap(state_of(record).unresolved);
    for (const OutgoingMessage &message : waiting)
        refuse(record, message, "the connection closed before the contact list was read");
}

void resolve_unresolved_sends(meshcore::Connection *record) {
    std::deque<OutgoingMessage> waiting;
    waiting.swap(state_of(record).unresolved);
    for (OutgoingMessage &message : waiting)
        try_send(record, std::move(message), false);
}

} // namespace messaging
} // namespace meshcore
