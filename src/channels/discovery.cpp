/* Channel discovery: the radio's channel list into the buddy list.
 *
 * A pass asks the tool for the list through the connection's queue and does
 * its work when the answer comes back; the host's main loop never waits.
 * The list is read from the radio on every pass: the tool's live session
 * would answer from the list it read at its start (tool.h, queue_radio_read). 
 * Each list read replaces the connection's slot table, and the buddy list
 * and the conversations follow it (follow.cpp).  The runner logs the reply
 * once, with the channel keys taken out. */
#include "channels_internal.h"
#include "../messaging/contacts.h"

#include <debug.h>

namespace {

using meshcore::GCharPtr;

const char *const kGetChannels[] = {"get_channels", nullptr};

void finish_pass(meshcore::Connection *record, GCharPtr output) {
    record->channels().discovery_pending = false;
    if (output)
        meshcore::channels::apply_channel_list(record, output.get());
    else
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Failed to discover channels\n");
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== NETWORK DISCOVERY COMPLETE ===\n");
}

} // namespace

/* The 60-second timer and the first pass at login.  A pass is not started
 * while another one waits in the queue or runs: the tool would read the same
 * list twice and the second answer would add nothing. */
extern "C" gboolean meshcore_discover_network(gpointer data) noexcept {
    auto *record = static_cast<meshcore::Connection *>(data);
    if (!record || !record->connected())
        return FALSE;
    if (record->channels().discovery_pending)
        return TRUE;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "=== STARTING NETWORK DISCOVERY ===\n");
    record->channels().discovery_pending = true;
    if (!meshcore::tool::queue_radio_read(record, kGetChannels,
                                          meshcore::tool::RunPriority::Background, finish_pass)) {
        finish_pass(record, nullptr);
        return TRUE;
    }
    /* The new session the read waits for reads the contact list at its
     * start as well: taken now, it costs no process of its own, and the
     * contacts follow the radio as often as the channels do. */
    if (meshcore::tool::session_in_use(record->runner()))
        meshcore::messaging::read_contacts(record);
    return TRUE;
}
