/* Contacts UI: what users read about the radio's contacts.
 *
 * How data flows through it: the contact book that messaging keeps from
 * the radio's last `contacts` reply (messaging/contacts.h), with what was
 * last heard from each contact, is turned into facts, label and plain
 * value (contact_info.cpp).  Get Info and the buddy list's tooltip (the
 * descriptor's get_info and tooltip_text slots) hand them to libpurple's
 * notify user info; /whois NAME and /contacts (contact_commands.cpp, in
 * the table of commands/commands.cpp) write them into the conversation they were
 * typed in, escaped, since libpurple renders what it is given as HTML.
 * Nothing here is kept: every view reads the book as it is at that moment,
 * and /contacts asks the radio for a fresh list first. */
#ifndef MESHCORE_CONTACTS_UI_H
#define MESHCORE_CONTACTS_UI_H

#include "messaging/contacts.h"

#include <cmds.h>

#include <string>
#include <utility>
#include <vector>

namespace meshcore {
namespace contacts_ui {

/* One line of what is known of a contact: a label and its plain value. */
using Fact = std::pair<std::string, std::string>;

/* Everything known of `contact`: name, key, type, status, route, last
 * heard, position when known, the last message's SNR when one came. */
std::vector<Fact> contact_facts(const MessagingState &state, const messaging::Contact &contact,
                                time_t now);
/* The two a tooltip shows: last heard and route. */
std::vector<Fact> tooltip_facts(const MessagingState &state, const messaging::Contact &contact,
                                time_t now);

/* The record of the connection `gc` belongs to; NULL when not connected. */
meshcore::Connection *online_connection_of(PurpleConnection *gc);

} // namespace contacts_ui
} // namespace meshcore

/* /whois NAME and /contacts, as the table of commands registers them. */
extern "C" {
PurpleCmdRet meshcore_cmd_whois(PurpleConversation *conv, const gchar *cmd, gchar **args,
                                gchar **error, void *data) noexcept;
PurpleCmdRet meshcore_cmd_contacts(PurpleConversation *conv, const gchar *cmd, gchar **args,
                                   gchar **error, void *data) noexcept;
}

#endif
