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

#include <functional>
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

/* The hops of the route the radio keeps to `contact`, one hash (hex) each;
 * empty for a neighbour or a flood. */
std::vector<std::string> route_hops(const messaging::Contact &contact);
/* A hop's hash with the name of the node it stands for where the book
 * resolves it ("a1 (Hilltop RPT)"); a 1-byte hash that several nodes
 * share is said to be ambiguous. */
std::string hop_name(const MessagingState &state, const std::string &hash);
/* The route as users read it: "direct", "flood (no route known)", or the
 * hops with their names. */
std::string route_text(const MessagingState &state, const messaging::Contact &contact);

/* Asks a repeater or sensor for its status and telemetry (req_status,
 * req_telemetry) and a repeater also for its neighbours (req_neighbours),
 * one after the other; `done` gets all their facts once the last has
 * answered (for each that did not, one saying why), unless the connection
 * closed. */
void ask_node_reports(meshcore::Connection *conn, const messaging::Contact &contact,
                      std::function<void(const std::vector<Fact> &)> done);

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

/* The route and node commands (node_commands.cpp): /path, /trace,
 * /resetpath, /floodadv, /status, /telemetry, /neighbours, /login. */
extern "C" {
PurpleCmdRet meshcore_cmd_path(PurpleConversation *conv, const gchar *cmd, gchar **args,
                               gchar **error, void *data) noexcept;
PurpleCmdRet meshcore_cmd_trace(PurpleConversation *conv, const gchar *cmd, gchar **args,
                                gchar **error, void *data) noexcept;
PurpleCmdRet meshcore_cmd_resetpath(PurpleConversation *conv, const gchar *cmd, gchar **args,
                                    gchar **error, void *data) noexcept;
PurpleCmdRet meshcore_cmd_floodadv(PurpleConversation *conv, const gchar *cmd, gchar **args,
                                   gchar **error, void *data) noexcept;
PurpleCmdRet meshcore_cmd_status(PurpleConversation *conv, const gchar *cmd, gchar **args,
                                 gchar **error, void *data) noexcept;
PurpleCmdRet meshcore_cmd_telemetry(PurpleConversation *conv, const gchar *cmd, gchar **args,
                                    gchar **error, void *data) noexcept;
PurpleCmdRet meshcore_cmd_neighbours(PurpleConversation *conv, const gchar *cmd, gchar **args,
                                     gchar **error, void *data) noexcept;
PurpleCmdRet meshcore_cmd_login(PurpleConversation *conv, const gchar *cmd, gchar **args,
                                gchar **error, void *data) noexcept;
/* The descriptor's blist_node_menu: a buddy's route actions, and a node's
 * log-in and requests. */
GList *meshcore_blist_node_menu(PurpleBlistNode *node) noexcept;
}

#endif
