/* How present a contact is, from when it was last heard.
 *
 * The mesh has no presence protocol: a node says it is there only by its
 * adverts, which radios send rarely (every few hours, some only twice a
 * day, to spare the shared air time), and by the messages it sends.  So a
 * contact heard within half a day is available (it has most likely sent
 * no later advert yet), one heard within three days is away (its owner may
 * have switched it off, or it is out of reach for now), and one not heard
 * for longer, or never, is offline. */
#include "contacts.h"

#include <blist.h>
#include <prpl.h>

namespace {

constexpr time_t kAvailableSeconds = 12 * 60 * 60;
constexpr time_t kAwaySeconds = 3 * 24 * 60 * 60;

} // namespace

namespace meshcore {
namespace messaging {

time_t last_heard(const MessagingState &state, const Contact &contact, time_t now) {
    time_t advert = time_t(contact.last_advert);
    if (advert > now)
        advert = now;
    auto heard = state.heard.find(contact.prefix);
    if (heard != state.heard.end() && heard->second.when > advert)
        return heard->second.when;
    return advert;
}

Presence presence_at(time_t last_heard, time_t now) {
    if (last_heard <= 0)
        return Presence::Offline;
    time_t age = now - last_heard;
    if (age < kAvailableSeconds)
        return Presence::Available;
    if (age < kAwaySeconds)
        return Presence::Away;
    return Presence::Offline;
}

const char *status_id(Presence presence) {
    switch (presence) {
    case Presence::Available:
        return "available";
    case Presence::Away:
        return "away";
    case Presence::Offline:
        break;
    }
    return "offline";
}

void note_heard(meshcore::Connection *record, const std::string &prefix, const Heard &heard) {
    if (prefix.empty())
        return;
    state_of(record).heard[prefix] = heard;
    PurpleAccount *account = purple_connection_get_account(record->gc());
    if (purple_find_buddy(account, prefix.c_str()))
        purple_prpl_got_user_status(account, prefix.c_str(), status_id(Presence::Available),
                                    nullptr);
}

} // namespace messaging
} // namespace meshcore
