/* The radio's people in the buddy list.
 *
 * Each chat node of the contact list is one buddy in the group "Meshcore",
 * named by its key prefix (the name its IM conversation has, however it was
 * opened) with its advertised name as the server alias, which Pidgin and
 * Finch show in the list and in the conversation's title.  Repeaters, room
 * servers and sensors are not people and get no buddy.  A listed contact's
 * status says when it was last heard (presence.cpp); one the radio no
 * longer lists stays in the buddy list (it may come back, and its
 * conversation history is under its key) but offline. */
#include "contacts.h"

#include <blist.h>
#include <debug.h>
#include <prpl.h>
#include <server.h>

#include <set>

namespace {

using meshcore::messaging::Contact;

const char *const kOffline = "offline";

/* The name a buddy shows.  A contact advertising the user's own name is
 * marked, as in channels, so that its IM does not read as the user's on
 * both sides.  Contacts whose keys share the 6 bytes the radio sends by are
 * one buddy, one conversation: the radio cannot tell them apart, and the
 * alias names them all. */
std::string alias_of(meshcore::Connection *record, const Contact &contact) {
    std::vector<const Contact *> sharing =
        meshcore::messaging::state_of(record).contacts.all_starting_with(contact.prefix);
    if (sharing.size() > 1) {
        std::string names;
        for (const Contact *other : sharing) {
            if (!names.empty())
                names += " or ";
            names += other->name.empty() ? other->key.substr(0, 16) : other->name;
        }
        return names + " (same key prefix)";
    }
    if (contact.name.empty() ||
        !meshcore::messaging::is_users_name(record, contact.name.c_str(), nullptr))
        return contact.name;
    return contact.name + meshcore::messaging::kOtherNodeMark;
}

void show_person(meshcore::Connection *record, PurpleGroup *group, const Contact &contact,
                 const char *status) {
    PurpleConnection *gc = record->gc();
    PurpleAccount *account = purple_connection_get_account(gc);
    const char *name = contact.prefix.c_str();
    if (PurpleBuddy *known = purple_find_buddy(account, name)) {
        meshcore::messaging::move_from_shared_group(PURPLE_BLIST_NODE(known), group,
                                                    MESHCORE_BUDDY_GROUP);
    } else {
        PurpleBuddy *buddy = purple_buddy_new(account, name, nullptr);
        purple_blist_add_buddy(buddy, nullptr, group, nullptr);
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added contact %s to the buddy list\n", name);
    }
    /* A contact's own radio chose the name: an alias, never the identity. */
    std::string alias = alias_of(record, contact);
    if (!alias.empty())
        serv_got_alias(gc, name, alias.c_str());
    purple_prpl_got_user_status(account, name, status, nullptr);
}

/* Buddies of this account the list no longer names are kept, offline. */
void mark_gone(PurpleAccount *account, const std::set<std::string> &listed) {
    GSList *buddies = purple_find_buddies(account, nullptr);
    for (GSList *l = buddies; l; l = l->next) {
        auto *buddy = static_cast<PurpleBuddy *>(l->data);
        const char *name = purple_buddy_get_name(buddy);
        if (name && !listed.count(name) &&
            PURPLE_BUDDY_IS_ONLINE(buddy))
            purple_prpl_got_user_status(account, name, kOffline, nullptr);
    }
    g_slist_free(buddies);
}

} // namespace

namespace meshcore {
namespace messaging {

/* The first account of this protocol in the account list keeps the plain
 * group names, which buddy lists stored before there were two radios use;
 * every other one gets its own, named after the account. */
PurpleGroup *account_group(PurpleAccount *account, const char *shared_name) {
    std::string name = shared_name;
    for (GList *l = purple_accounts_get_all(); l; l = l->next) {
        auto *other = static_cast<PurpleAccount *>(l->data);
        if (g_strcmp0(purple_account_get_protocol_id(other),
                      purple_account_get_protocol_id(account)) != 0)
            continue;
        if (other != account)
            name += std::string(" (") + purple_account_get_username(account) + ")";
        break;
    }
    PurpleGroup *group = purple_find_group(name.c_str());
    if (!group) {
        group = purple_group_new(name.c_str());
        purple_blist_add_group(group, nullptr);
    }
    return group;
}

void move_from_shared_group(PurpleBlistNode *node, PurpleGroup *group, const char *shared_name) {
    PurpleBlistNode *parent = node->parent;
    if (PURPLE_BLIST_NODE_IS_CONTACT(parent))
        parent = parent->parent;
    if (!parent || !PURPLE_BLIST_NODE_IS_GROUP(parent) || PURPLE_GROUP(parent) == group)
        return;
    const char *now_in = purple_group_get_name(PURPLE_GROUP(parent));
    if (g_strcmp0(now_in, shared_name) != 0)
        return; /* the user put it there */
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Moving an entry from '%s' to '%s'\n", now_in,
                      purple_group_get_name(group));
    if (PURPLE_BLIST_NODE_IS_BUDDY(node))
        purple_blist_add_buddy(PURPLE_BUDDY(node), nullptr, group, nullptr);
    else if (PURPLE_BLIST_NODE_IS_CHAT(node))
        purple_blist_add_chat(PURPLE_CHAT(node), group, nullptr);
}

void sync_contact_buddies(meshcore::Connection *record) {
    PurpleGroup *group =
        account_group(purple_connection_get_account(record->gc()), MESHCORE_BUDDY_GROUP);
    std::set<std::string> listed;
    const MessagingState &state = state_of(record);
    time_t now = time(nullptr);
    for (const Contact &contact : state.contacts.contacts()) {
        if (!contact.is_person())
            continue;
        Presence presence = presence_at(last_heard(state, contact, now), now);
        show_person(record, group, contact, status_id(presence));
        listed.insert(contact.prefix);
    }
    mark_gone(purple_connection_get_account(record->gc()), listed);
}

} // namespace messaging
} // namespace meshcore
