/* Commands: what the user types as a command rather than as a message.
 *
 * How data flows through it: an action ("/me waves") reaches the send slots
 * as text and leaves as_sent_on_air in the form peers read;
 * the protocol's own commands (/advert here, /whois and /contacts in
 * contacts_ui/) are listed in one table (commands.cpp) that is registered
 * with libpurple at plugin load; they run the tool through the queue as
 * user runs and say in the conversation typed in what came of it.  Nothing
 * is kept between commands. */
#ifndef MESHCORE_COMMANDS_H
#define MESHCORE_COMMANDS_H

#include "meshcore.h"
#include "tool/tool.h"

#include <string>

namespace meshcore {
namespace commands {

/* `text` as it goes on air: an action ("/me waves", which Pidgin's and
 * Finch's /me and bitlbee's CTCP ACTION all hand over) becomes
 * "* NODE waves"; anything else is returned as it is. */
std::string as_sent_on_air(meshcore::Connection *conn, const std::string &text);

/* The protocol's own commands (/advert, /whois, /contacts), listed by /help in conversations of
 * this protocol; registered while the plugin is loaded. */
void register_all();
void unregister_all();

/* The account's actions (the radio's advert, what is known of the radio):
 * a new list of PurplePluginAction for libpurple's `actions` slot. */
GList *account_actions();

} // namespace commands
} // namespace meshcore

#endif
