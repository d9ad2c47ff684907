/* Leaving a channel: it stays closed until the user joins it again.
 *
 * The channel's buddy-list entry remembers that the user left it, so that
 * leaving survives a restart of the client (libpurple saves the list with
 * the entry).  bitlbee removes an account from libpurple, buddy list and
 * all, whenever it signs off, and makes a new one to sign on again (also to
 * reconnect after an error): the entry's mark is gone with it.  The slots
 * left are therefore also kept for the rest of the process under the
 * account's name, so that a channel parted in bitlbee is not joined again
 * by the next sign-on; deleting the account forgets them.
 *
 * libpurple asks the protocol to leave a chat when the user closes a joined
 * chat's window (or parts it, in bitlbee).  A disconnect marks every chat
 * left before close runs, and so does quitting the client (libpurple ends
 * all connections before it destroys conversations), so neither reaches
 * here; a client that closes its windows once it is quitting must not make
 * every channel stay closed after a restart either, hence the quitting
 * mark. */
#include "channels/channels_internal.h"
#include "messaging/contacts.h"
#include "messaging/messaging.h"

#include <core.h>
#include <debug.h>
#include <signals.h>

#include <map>
#include <set>
#include <string>

namespace {

using meshcore::channels::connection_of;

extern "C" void mark_quitting(void *) noexcept {
    for (GList *item = purple_connections_get_all(); item; item = item->next) {
        auto *gc = static_cast<PurpleConnection *>(item->data);
        PurplePlugin *prpl = purple_connection_get_prpl(gc);
        if (!prpl || g_strcmp0(purple_plugin_get_id(prpl), MESHCORE_PLUGIN_ID) != 0)
            continue;
        if (meshcore::Connection *conn = connection_of(gc))
            conn->channels().quitting = true;
    }
}

} // namespace

namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

constexpr const char *kLeftSetting = "meshcore-left";

/* Slots left, by account name, for as long as the process runs.  Never
 * destroyed: a host may quit libpurple (which destroys its accounts, and
 * tells us) from an exit handler, after static objects are gone. */
std::map<std::string, std::set<gint32>> &slots_left_in_process() {
    static auto *left = new std::map<std::string, std::set<gint32>>;
    return *left;
}

std::string account_name(PurpleAccount *account) {
    const char *name = purple_account_get_username(account);
    return name ? name : "";
}

bool left_in_process(PurpleAccount *account, gint32 slot) {
    auto found = slots_left_in_process().find(account_name(account));
    return found != slots_left_in_process().end() && found->second.count(slot) > 0;
}

void remember_left_in_process(PurpleAccount *account, gint32 slot, bool left) {
    std::set<gint32> &slots = slots_left_in_process()[account_name(account)];
    if (left)
        slots.insert(slot);
    else
        slots.erase(slot);
}

} // namespace

bool entry_left(PurpleChat *entry) {
    return purple_blist_node_get_bool(PURPLE_BLIST_NODE(entry), kLeftSetting);
}

void set_entry_left(PurpleChat *entry, bool left) {
    if (left)
        purple_blist_node_set_bool(PURPLE_BLIST_NODE(entry), kLeftSetting, TRUE);
    else
        purple_blist_node_remove_setting(PURPLE_BLIST_NODE(entry), kLeftSetting);
}

bool user_left(PurpleAccount *account, gint32 slot) {
    PurpleChat *entry = slot_entry(account, slot);
    return (entry && entry_left(entry)) || left_in_process(account, slot);
}

void remember_left(meshcore::Connection *conn, gint32 slot, bool left) {
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    remember_left_in_process(account, slot, left);
    PurpleChat *entry = slot_entry(account, slot);
    if (!entry && !left)
        return;
    if (!entry) {
        const char *name = slot_name(conn, slot);
        GCharPtr placeholder = placeholder_name(slot);
        std::string shown = conversation_name(conn, slot);
        entry = add_entry(account, slot, name ? name : placeholder.get(),
                          name ? shown.c_str() : placeholder.get());
    }
    set_entry_left(entry, left);
}

void forget_left_in_process(PurpleAccount *account) {
    slots_left_in_process().erase(account_name(account));
}

/* A slot the radio emptied holds no channel to stay out of: whatever is put
 * there later is another channel. */
void forget_emptied_slots(PurpleAccount *account, const SlotTable &table) {
    std::set<gint32> &slots = slots_left_in_process()[account_name(account)];
    for (auto slot = slots.begin(); slot != slots.end();)
        slot = table.count(*slot) ? std::next(slot) : slots.erase(slot);
}

void watch_quitting(PurplePlugin *plugin) {
    if (void *core = purple_get_core())
        purple_signal_connect(core, "quitting", plugin, PURPLE_CALLBACK(mark_quitting), nullptr);
}

} // namespace channels
} // namespace meshcore

extern "C" void meshcore_chat_leave(PurpleConnection *gc, int id) noexcept {
    using namespace meshcore::channels;
    meshcore::Connection *conn = connection_of(gc);
    if (!conn)
        return;
    if (conn->channels().quitting) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Channel %d closed while the client quits: not left\n", id);
        return;
    }
    if (meshcore::messaging::is_room_chat(conn, id)) {
        meshcore::messaging::leave_room(conn, id);
        return;
    }
    if (id < 0 || id >= kSlotLimit)
        return;
    remember_left(conn, id, true);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                      "Left channel %d; it stays closed until joined again\n", id);
}
