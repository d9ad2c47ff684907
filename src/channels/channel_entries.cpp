/* The buddy-list chat entries of the channels: one per slot, named as the
 * radio names it, found by the slot number in "channel_id".  An entry also
 * carries the mark that the user left its channel (leave.cpp). */
#include "channels_internal.h"
#include "messaging/messaging.h"

#include <debug.h>

#include <set>
#include <string>
#include <vector>

namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

std::vector<PurpleChat *> account_entries(PurpleAccount *account) {
    std::vector<PurpleChat *> entries;
    for (PurpleBlistNode *group = purple_blist_get_root(); group; group = group->next)
        for (PurpleBlistNode *node = group->child; node; node = node->next)
            if (PURPLE_BLIST_NODE_IS_CHAT(node) &&
                purple_chat_get_account(PURPLE_CHAT(node)) == account)
                entries.push_back(PURPLE_CHAT(node));
    return entries;
}

const char *component(PurpleChat *entry, const char *key) {
    return static_cast<const char *>(g_hash_table_lookup(purple_chat_get_components(entry), key));
}

bool entry_slot(PurpleChat *entry, gint32 *slot) {
    return read_slot_number(component(entry, "channel_id"), slot);
}

PurpleGroup *channels_group(PurpleAccount *account) {
    return meshcore::messaging::account_group(account, MESHCORE_CHANNELS_GROUP);
}

/* An alias the user gave the entry stays; one that only repeated the old
 * name follows the new one. */
void rename_entry(PurpleChat *entry, const char *name) {
    const char *old = component(entry, "channel");
    if (g_strcmp0(old, name) == 0)
        return;
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Chat entry '%s' renamed to '%s'\n",
                      old ? old : "", name);
    bool alias_was_name = !entry->alias || g_strcmp0(entry->alias, old) == 0;
    g_hash_table_replace(purple_chat_get_components(entry), const_cast<char *>("channel"),
                         g_strdup(name));
    if (alias_was_name)
        purple_blist_alias_chat(entry, name);
    purple_blist_schedule_save();
}

void set_slot(PurpleChat *entry, gint32 slot) {
    g_hash_table_replace(purple_chat_get_components(entry), const_cast<char *>("channel_id"),
                         g_strdup_printf("%d", slot));
    purple_blist_schedule_save();
}

void remove_entry(PurpleChat *entry, const char *why) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Removing chat entry '%s': %s\n",
                      component(entry, "channel") ? component(entry, "channel") : "", why);
    purple_blist_remove_chat(entry);
}

} // namespace

PurpleChat *add_entry(PurpleAccount *account, gint32 slot, const char *name) {
    GCharPtr id(g_strdup_printf("%d", slot));
    /* The entry owns its components from here on. */
    PurpleChat *entry = purple_chat_new(account, name, components_new(name, id.get()));
    purple_blist_add_chat(entry, channels_group(account), nullptr);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added NEW chat '%s' (ID: %d) to buddy list\n",
                      name, slot);
    return entry;
}

PurpleChat *slot_entry(PurpleAccount *account, gint32 slot) {
    for (PurpleChat *entry : account_entries(account)) {
        gint32 n;
        if (entry_slot(entry, &n) && n == slot)
            return entry;
    }
    return nullptr;
}

namespace {

/* Entries that carry a slot: renamed as the radio names it, removed when
 * the slot is empty or already has an entry (a second entry's left mark
 * goes to the first).  The slots that keep an entry go into `have`; entries
 * without a slot are returned. */
std::vector<PurpleChat *> follow_numbered(PurpleAccount *account, const SlotTable &table,
                                          std::set<gint32> &have) {
    std::vector<PurpleChat *> without_slot;
    for (PurpleChat *entry : account_entries(account)) {
        gint32 slot;
        if (!entry_slot(entry, &slot)) {
            without_slot.push_back(entry);
            continue;
        }
        auto listed = table.find(slot);
        if (listed == table.end()) {
            remove_entry(entry, "its slot is empty on the radio");
        } else if (have.count(slot)) {
            if (entry_left(entry))
                set_entry_left(slot_entry(account, slot), true);
            remove_entry(entry, "a second entry of its slot");
        } else {
            have.insert(slot);
            rename_entry(entry, listed->second.c_str());
        }
    }
    return without_slot;
}

/* Entries made by hand name a channel without a slot: the radio's slot of
 * that name adopts the first, the rest would be second entries. */
void adopt_hand_made(meshcore::Connection *record, const std::vector<PurpleChat *> &entries,
                     std::set<gint32> &have) {
    for (PurpleChat *entry : entries) {
        gint32 slot;
        if (!slot_of_name(record, component(entry, "channel"), &slot))
            continue;
        if (have.count(slot)) {
            remove_entry(entry, "a second entry of its slot");
            continue;
        }
        set_slot(entry, slot);
        have.insert(slot);
    }
}

} // namespace

void follow_entries(meshcore::Connection *record, const SlotTable &table) {
    PurpleAccount *account = purple_connection_get_account(record->gc());
    forget_emptied_slots(account, table);
    std::set<gint32> have;
    adopt_hand_made(record, follow_numbered(account, table, have), have);
    PurpleGroup *group = channels_group(account);
    for (PurpleChat *entry : account_entries(account))
        meshcore::messaging::move_from_shared_group(PURPLE_BLIST_NODE(entry), group,
                                                    MESHCORE_CHANNELS_GROUP);
    for (const auto &listed : table)
        if (!have.count(listed.first))
            add_entry(account, listed.first, listed.second.c_str());
}

} // namespace channels
} // namespace meshcore
