/* /whois NAME and /contacts, in every conversation of a Meshcore account.
 *
 * /whois writes what Get Info shows into the conversation typed in, for
 * hosts without an info window (Finch's is a dialog, bitlbee has none).
 * /contacts reads the radio's contact list now, so that a contact the radio
 * has just heard of is there without waiting for the next refresh, and
 * says how many people it holds.  Both are in the protocol's one table of
 * commands (commands/commands.cpp). */
#include "contacts_ui/contacts_ui.h"

#include <cmds.h>
#include <debug.h>

#include <memory>

namespace {

using meshcore::GCharPtr;
using meshcore::MessagingState;
using meshcore::contacts_ui::Fact;
using meshcore::messaging::Contact;
using meshcore::messaging::Resolution;

// Takes plain text: the conversion through text_to_display happens here and nowhere earlier, so
// callers hand over names as they are and don't escape them first. PURPLE_MESSAGE_NO_LOG keeps the
// answer out of the conversation's log.
void write_system(PurpleConversation *conv, const std::string &plain) {
    GCharPtr html(meshcore::messaging::text_to_display(plain.c_str()));
    meshcore::messaging::write_notice(
        conv, html.get(), PurpleMessageFlags(PURPLE_MESSAGE_SYSTEM | PURPLE_MESSAGE_NO_LOG));
}

// Joins with a newline before each fact but the first: {Name, Bob} and {Type, person} give "Name:
// Bob", a newline and "Type: person", with none trailing. An empty list gives an empty string.
std::string facts_text(const std::vector<Fact> &facts) {
    std::string text;
    for (const Fact &fact : facts)
        text += (text.empty() ? "" : "\n") + fact.first + ": " + fact.second;
    return text;
}

meshcore::Connection *online_connection_of(PurpleConversation *conv) {
    return meshcore::contacts_ui::online_connection_of(purple_conversation_get_gc(conv));
}

std::string whois_text(const MessagingState &state, const std::string &typed) {
    Resolution found = state.contacts.resolve_node(typed);
    time_t now = time(nullptr);
    if (found.kind == Resolution::Kind::Key) {
        // Resolving to a key does not prove that the book holds such a contact, so the lookup is
        // checked before the pointer is used.
        const Contact *contact = state.contacts.by_prefix(found.prefix);
        if (contact)
            return facts_text(meshcore::contacts_ui::contact_facts(state, *contact, now));
        return "No contact of the radio has the key " + found.prefix;
    }
    if (found.kind == Resolution::Kind::Unknown)
        return "No contact of the radio is named " + typed;
    // What is left is a name with several holders. Their facts follow as blocks parted by a blank
    // line, and the Key line in each tells them apart.
    std::string text = "More than one contact is named " + typed + ":";
    for (const Contact *contact : found.candidates)
        text += "\n\n" + facts_text(meshcore::contacts_ui::contact_facts(state, *contact, now));
    return text;
}

PurpleCmdRet whois(PurpleConversation *conv, gchar **args, gchar **error) {
    meshcore::Connection *conn = online_connection_of(conv);
    // g_strstrip trims the argument in place and returns the same pointer, so there is nothing to
    // free. An argument of blanks becomes empty and is caught below with the missing one.
    std::string typed = args && args[0] ? g_strstrip(args[0]) : "";
    // Must come before state_of(conn), which needs a connection. The message is a g_strdup copy
    // because libpurple frees it.
    if (!conn) {
        *error = g_strdup("The account is not connected");
        return PURPLE_CMD_RET_FAILED;
    }
    if (typed.empty()) {
        *error = g_strdup("Whom? /whois NAME");
        return PURPLE_CMD_RET_FAILED;
    }
    write_system(conv, whois_text(meshcore::messaging::state_of(conn), typed));
    return PURPLE_CMD_RET_OK;
}

std::string people_count(const MessagingState &state) {
    time_t now = time(nullptr);
    // Indexed by the value of presence_at's result. The sentence below reads 0 as available, 1 as
    // away and 2 as offline, so that order and the size of three have to change together with the
    // enum.
    unsigned counts[3] = {0, 0, 0};
    unsigned people = 0;
    for (const Contact &contact : state.contacts.contacts()) {
        if (!contact.is_person())
            continue;
        ++people;
        ++counts[int(meshcore::messaging::presence_at(
            meshcore::messaging::last_heard(state, contact, now), now))];
    }
    // One person who is away reads "1 person known: 0 available, 1 away, 0 offline".
    return std::to_string(people) + (people == 1 ? " person" : " people") + " known: " +
           std::to_string(counts[0]) + " available, " + std::to_string(counts[1]) + " away, " +
           std::to_string(counts[2]) + " offline";
}

/* Where the answer goes: the conversation, found again by name, since the
 * user may have closed it while the tool ran. */
struct Asker {
    PurpleAccount *account;
    PurpleConversationType type;
    // A copy, since the string libpurple returns goes away with the conversation.
    std::string name;
};

void answer(meshcore::Connection *conn, const Asker &asker, const char *reply) {
    // Done before looking for the conversation, so the fresh list reaches the book even when
    // nobody is left to read the answer.
    bool read = meshcore::messaging::update_contacts(conn, reply);
    PurpleConversation *conv =
        purple_find_conversation_with_account(asker.type, asker.name.c_str(), asker.account);
    if (!conv)
        return;
    std::string text = people_count(meshcore::messaging::state_of(conn));
    // A failed read still gives the counts, taken from the book as it stands, with the failure
    // said first.
    if (!read)
        text = "Could not read the contact list; " + text;
    write_system(conv, text);
}

PurpleCmdRet contacts(PurpleConversation *conv, gchar **, gchar **error) {
    meshcore::Connection *conn = online_connection_of(conv);
    if (!conn) {
        *error = g_strdup("The account is not connected");
        return PURPLE_CMD_RET_FAILED;
    }
    Asker asker{purple_conversation_get_account(conv), purple_conversation_get_type(conv),
                purple_conversation_get_name(conv)};
    // The answer comes after this function has returned, so the lambda holds its own copy of asker
    // and uses the connection it is handed. PURPLE_CMD_RET_OK below therefore means that the read
    // was queued, not that it worked.
    gboolean queued = meshcore::tool::queue_radio_read(
        conn, {"contacts"}, meshcore::tool::RunPriority::User,
        [asker](meshcore::Connection *r, GCharPtr output, const meshcore::tool::RunVerdict &) {
            answer(r, asker, output.get());
        });
    if (!queued) {
        *error = g_strdup("Could not ask the radio for its contacts");
        return PURPLE_CMD_RET_FAILED;
    }
    return PURPLE_CMD_RET_OK;
}

} // namespace

extern "C" {

PurpleCmdRet meshcore_cmd_whois(PurpleConversation *conv, const gchar *, gchar **args,
                                gchar **error, void *) noexcept {
    // libpurple calls this from C, and an exception leaving a noexcept function would end the
    // whole program, so it stops here.
    try {
        return whois(conv, args, error);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "/whois failed\n");
        return PURPLE_CMD_RET_FAILED;
    }
}

PurpleCmdRet meshcore_cmd_contacts(PurpleConversation *conv, const gchar *, gchar **,
                                   gchar **error, void *) noexcept {
    try {
        return contacts(conv, nullptr, error);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "/contacts failed\n");
        return PURPLE_CMD_RET_FAILED;
    }
}

} // extern "C"
