/* What messaging still holds when the account closes.
 *
 * The tool runner is gone by now, so nothing more comes back from the radio:
 * a direct message that waited for the contact list is shown as it is, and
 * every text not sent in full is reported where the user finds it after
 * reconnecting.  Nothing here may start a run. */
#include "contacts.h"

void meshcore_messaging_free(MeshcoreProtocolData *record) {
    if (!record || !record->messaging)
        return;
    meshcore::messaging::flush_held_messages(record);
    meshcore::messaging::abandon_sends(record);
    meshcore::messaging::stop_quiet_arrivals(record);
    delete record->messaging;
    record->messaging = nullptr;
}
