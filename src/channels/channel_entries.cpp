/* The buddy-list chat entries of the channels: one per slot, named as the
 * radio names it, found by the slot number in "channel_id".  An entry also
 * remembers that the user left its channel, so that leaving survives a
 * restart of the client (libpurple saves the list with the entry).
 *
 * bitlbee removes an account from libpurple, buddy list and all, whenever
 * it signs off, and makes a new one to sign on again (also to reconnect
 * after an error): the entry's mark is gone with it.  The slots left are
 * therefore also kept for the rest of the process under the account's
 * name, so that a channel parted in bitlbee is not joined again by the
 * next sign-on. */
#include "channels_internal.h"

#include <debug.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace meshcore {
namespace channels {
namespace {

using meshcore::GCharPtr;

constexpr const char *kLeftSetting = "meshcore-left";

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

PurpleGroup *channels_group() {
    PurpleGroup *group = purple_find_group(MESHCORE_CHANNELS_GROUP);
    if (!group) {
        group = purple_group_new(MESHCORE_CHANNELS_GROUP);
        purple_blist_add_group(group, nullptr);
    }
    return group;
}

PurpleChat *add_entry(PurpleAccount *account, gint32 slot, const char *name) {
    GCharPtr id(g_strdup_printf("%d", slot));
    /* The entry owns its components from here on. */
    PurpleChat *entry = purple_chat_new(account, name, components_new(name, id.get()));
    purple_blist_add_chat(entry, channels_group(), nullptr);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added NEW chat '%s' (ID: %d) to buddy list\n",
                      name, slot);
    return entry;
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

/* Slots left, by account name, for as long as the process runs. */
std::map<std::string, std::set<gint32>> &slots_left_in_process() {
    static std::map<std::string, std::set<gint32>> left;
    return left;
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

bool left_flag(PurpleChat *entry) {
    return purple_blist_node_get_bool(PURPLE_BLIST_NODE(entry), kLeftSetting);
}

void set_left_flag(PurpleChat *entry, bool left) {
    if (left)
        purple_blist_node_set_bool(PURPLE_BLIST_NODE(entry), kLeftSetting, TRUE);
    else
        purple_blist_node_remove_setting(PURPLE_BLIST_NODE(entry), kLeftSetting);
}

} // namespace

PurpleChat *slot_entry(PurpleAccount *account, gint32 slot) {
    for (PurpleChat *entry : account_entries(account)) {
        gint32 n;
        if (entry_slot(entry, &n) && n == slot)
            return entry;
    }
    return nullptr;
}

bool user_left(PurpleAccount *account, gint32 slot) {
    PurpleChat *entry = slot_entry(account, slot);
    return (entry && left_flag(entry)) || left_in_process(account, slot);
}

void remember_left(MeshcoreProtocolData *record, gint32 slot, bool left) {
    PurpleAccount *account = purple_connection_get_account(record->gc);
    remember_left_in_process(account, slot, left);
    PurpleChat *entry = slot_entry(account, slot);
    if (!entry && !left)
        return;
    if (!entry) {
        const char *name = slot_name(record, slot);
        GCharPtr placeholder(g_strdup_printf("Channel_%d", slot));
        entry = add_entry(account, slot, name ? name : placeholder.get());
    }
    set_left_flag(entry, left);
}

/* A slot the radio emptied holds no channel to stay out of: whatever is put
 * there later is another channel. */
void forget_emptied_slots(PurpleAccount *account, const SlotTable &table) {
    std::set<gint32> &slots = slots_left_in_process()[account_name(account)];
    for (auto slot = slots.begin(); slot != slots.end();)
        slot = table.count(*slot) ? std::next(slot) : slots.erase(slot);
}

void follow_entries(MeshcoreProtocolData *record, const SlotTable &table) {
    PurpleAccount *account = purple_connection_get_account(record->gc);
    forget_emptied_slots(account, table);
    std::set<gint32> have;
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
            if (left_flag(entry))
                set_left_flag(slot_entry(account, slot), true);
            remove_entry(entry, "a second entry of its slot");
        } else {
            have.insert(slot);
            rename_entry(entry, listed->second.c_str());
        }
    }
    /* Entries made by hand name a channel without a slot: the radio's slot
     * of that name adopts the first, the rest would be second entries. */
    for (PurpleChat *entry : without_slot) {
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
    for (const auto &listed : table)
        if (!have.count(listed.first))
            add_entry(account, listed.first, listed.second.c_str());
}

} // namespace channels
} // namespace meshcore
