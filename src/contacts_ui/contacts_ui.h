/* What users read about contacts: Get Info, tooltips, /whois, /contacts.
 * Private to the contacts_ui subsystem. */
#ifndef MESHCORE_CONTACTS_UI_H
#define MESHCORE_CONTACTS_UI_H

#include "../messaging/contacts.h"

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
MeshcoreProtocolData *record_of(PurpleConnection *gc);

} // namespace contacts_ui
} // namespace meshcore

#endif
