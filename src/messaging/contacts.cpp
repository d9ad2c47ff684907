/* The radio's contact list: read into the contact book, one buddy per
 * person, and each person's presence. */
#include "messaging/contacts.h"
#include "channels/channels.h"
#include "json/json.h"

#include <blist.h>
#include <debug.h>
#include <prpl.h>
#include <server.h>

#include <algorithm>
#include <functional>
#include <set>

/* The radio's contact list: who a direct message comes from and goes to.
 *
 * A person on the mesh is a public key; the name a radio advertises is
 * whatever its owner typed, not unique and not checked (anyone may call
 * their radio "Bob", or "Bob (b0b000000000)").  So a contact's buddy and
 * IM conversation are named by the first 12 hex digits of its key, the
 * prefix that received direct messages carry and `msg` takes, and the
 * advertised name is only shown, as the buddy's server alias.  A name the
 * user types is looked up here and the message goes to the one key it
 * stands for, never to the tool's own name matching.  The list is read at
 * login, and again when a message comes from a prefix the list does not
 * know, but not more than once a minute: a stranger writing often must
 * not cost a tool run per message. */
namespace {

using meshcore::GCharPtr;
using meshcore::messaging::Contact;
using meshcore::messaging::is_hex;

std::string lower(const char *text) {
    GCharPtr down(g_ascii_strdown(text, -1));
    return down.get();
}


/* The hops' hashes are hex; anything else the tool printed is not shown. */
std::string path_of(JsonObject *object) {
    const char *path = meshcore::json::string_member(object, "out_path");
    return path && is_hex(path) ? lower(path) : std::string();
}

void read_heard_fields(JsonObject *fields, Contact *contact) {
    contact->last_advert =
        std::max<gint64>(0, meshcore::json::integer_member_or(fields, "last_advert", 0));
    contact->out_path_len = meshcore::json::integer_member_or(fields, "out_path_len", -1);
    contact->out_path = path_of(fields);
    contact->latitude = meshcore::json::number_member_or(fields, "adv_lat", 0.0);
    contact->longitude = meshcore::json::number_member_or(fields, "adv_lon", 0.0);
}

/* Names compare the way people read them, so "Bob" and "bob" clash. */
std::string folded(const std::string &name) {
    GCharPtr normal(g_utf8_normalize(name.c_str(), -1, G_NORMALIZE_DEFAULT));
    GCharPtr fold(g_utf8_casefold(normal ? normal.get() : name.c_str(), -1));
    return fold.get();
}

/* One member of the reply: its key names it; a contact without a name gets
 * the empty one. */
bool read_contact(const char *key, JsonNode *value, Contact *contact) {
    std::string hex = lower(key);
    if (hex.size() < meshcore::messaging::kKeyPrefixHexDigits || !is_hex(hex))
        return false;
    contact->key = hex;
    contact->prefix = hex.substr(0, meshcore::messaging::kKeyPrefixHexDigits);
    JsonObject *fields = meshcore::json::object_of(value);
    const char *name = meshcore::json::string_member(fields, "adv_name");
    contact->name = meshcore::messaging::printable_name(name);
    /* A reply without a type comes from a tool that knew only people. */
    contact->type =
        meshcore::json::integer_member_or(fields, "type", meshcore::messaging::kChatNode);
    if (fields)
        read_heard_fields(fields, contact);
    return true;
}

/* The named contacts `wanted` picks: people only, or every node (a
 * repeater's, a room's or a sensor's name too). */
std::vector<const Contact *> people_where(const std::vector<Contact> &contacts,
                                          const std::function<bool(const Contact &)> &wanted,
                                          bool people_only = true) {
    std::vector<const Contact *> found;
    for (const Contact &contact : contacts)
        if ((contact.is_person() || !people_only) && !contact.name.empty() && wanted(contact))
            found.push_back(&contact);
    return found;
}

/* Whom the user may have meant by a name nobody has: the people whose
 * name holds it, else everybody. */
std::vector<const Contact *> candidates_for(const std::vector<Contact> &contacts,
                                            const std::string &folded_typed, bool people_only) {
    std::vector<const Contact *> near = people_where(
        contacts,
        [&](const Contact &c) { return folded(c.name).find(folded_typed) != std::string::npos; },
        people_only);
    if (!near.empty())
        return near;
    return people_where(contacts, [](const Contact &) { return true; }, people_only);
}

/* Presence ages and the radio adds contacts it hears adverts from: five
 * minutes keeps the list fresh for one cheap run (a few milliseconds on the
 * serial port, one tool start), against the hours between adverts. */
constexpr guint kContactsRefreshSeconds = 5 * 60;

void start_refreshing(meshcore::Connection *conn);

/* Takes a reply into the book and the buddy list; whatever waited for the
 * list goes on either way, with what the book knows. */
bool take_contact_list(meshcore::Connection *conn, const char *text) {
    meshcore::MessagingState &state = meshcore::messaging::state_of(conn);
    bool taken = false;
    if (!text) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Could not read the contact list\n");
    } else if (!state.contacts.read_reply(text)) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Unexpected contact list reply\n");
    } else {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Contact list read: %u contacts\n",
                          unsigned(state.contacts.size()));
        meshcore::messaging::sync_contact_buddies(conn);
        start_refreshing(conn);
        taken = true;
    }
    meshcore::messaging::release_held_messages(conn);
    meshcore::messaging::resolve_unresolved_sends(conn);
    return taken;
}

void on_contacts_read(meshcore::Connection *conn, GCharPtr output,
                      const meshcore::tool::RunVerdict &) {
    meshcore::messaging::state_of(conn).contacts_pending = false;
    take_contact_list(conn, output.get());
}

} // namespace

extern "C" {
static gboolean meshcore_refresh_contacts(gpointer data) noexcept {
    auto *conn = static_cast<meshcore::Connection *>(data);
    try {
        /* With a live session every discovery pass reads the list (a new
         * session reads it at its start): one more here would be one more
         * session of the tool. */
        if (meshcore::tool::session_in_use(conn->runner()))
            return G_SOURCE_CONTINUE;
        /* A list read lately makes this one worth no run. */
        const meshcore::MessagingState &state = meshcore::messaging::state_of(conn);
        if (state.contacts_asked && g_get_monotonic_time() - state.contacts_asked_at <
                                        gint64(kContactsRefreshSeconds) * G_USEC_PER_SEC / 2)
            return G_SOURCE_CONTINUE;
        meshcore::messaging::read_contacts(conn);
    } catch (...) {
        purple_debug_error(MESHCORE_DEBUG_CATEGORY, "Could not ask for the contact list\n");
    }
    return G_SOURCE_CONTINUE;
}
}

namespace {

void start_refreshing(meshcore::Connection *conn) {
    meshcore::MessagingState &state = meshcore::messaging::state_of(conn);
    if (!state.refresh_timer.running())
        state.refresh_timer.start_seconds(kContactsRefreshSeconds, meshcore_refresh_contacts,
                                          conn);
}

} // namespace

namespace meshcore {
namespace messaging {

bool ContactBook::read_reply(const char *text) {
    GObjectPtr<JsonParser> parser = json::parse(text, nullptr);
    JsonObject *object = json::root_object(parser.get());
    if (!object || json_object_has_member(object, "error"))
        return false;
    /* A radio that does not answer makes the tool print an empty list too:
     * that must not forget every name the last answer gave. */
    if (json_object_get_size(object) == 0 && !contacts_.empty()) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Empty contact list reply; keeping the %u contacts known\n",
                          unsigned(contacts_.size()));
        return true;
    }
    std::vector<Contact> read;
    GList *keys = json_object_get_members(object);
    for (GList *l = keys; l; l = l->next) {
        auto *key = static_cast<const char *>(l->data);
        Contact contact;
        if (read_contact(key, json_object_get_member(object, key), &contact))
            read.push_back(std::move(contact));
    }
    g_list_free(keys);
    contacts_ = std::move(read);
    return true;
}

const Contact *ContactBook::by_prefix(const std::string &prefix) const {
    if (prefix.size() < kKeyPrefixHexDigits)
        return nullptr;
    for (const Contact &contact : contacts_)
        if (contact.key.compare(0, prefix.size(), prefix) == 0)
            return &contact;
    return nullptr;
}

std::vector<const Contact *> ContactBook::all_starting_with(const std::string &hex) const {
    std::vector<const Contact *> found;
    if (hex.empty())
        return found;
    for (const Contact &contact : contacts_)
        if (contact.key.compare(0, hex.size(), hex) == 0)
            found.push_back(&contact);
    return found;
}

Resolution ContactBook::resolve(const std::string &typed) const { return resolve_among(typed, true); }

Resolution ContactBook::resolve_node(const std::string &typed) const {
    return resolve_among(typed, false);
}

Resolution ContactBook::resolve_among(const std::string &typed, bool people_only) const {
    Resolution result;
    if (is_key_prefix(typed)) {
        result.kind = Resolution::Kind::Key;
        result.prefix = lower(typed.c_str()).substr(0, kKeyPrefixHexDigits);
        return result;
    }
    std::vector<const Contact *> found = people_where(
        contacts_, [&](const Contact &c) { return c.name == typed; }, people_only);
    if (found.empty()) {
        std::string wanted = folded(typed);
        found = people_where(
            contacts_, [&](const Contact &c) { return folded(c.name) == wanted; }, people_only);
        if (found.empty()) {
            result.candidates = candidates_for(contacts_, wanted, people_only);
            return result;
        }
    }
    if (found.size() > 1) {
        result.kind = Resolution::Kind::Ambiguous;
        result.candidates = std::move(found);
        return result;
    }
    result.kind = Resolution::Kind::Key;
    result.prefix = found[0]->prefix;
    return result;
}

bool is_key_prefix(const std::string &text) {
    return text.size() >= kKeyPrefixHexDigits && is_hex(text);
}

void open_state(meshcore::Connection *conn) {
    if (conn->messaging())
        return;
    conn->set_messaging(std::make_unique<MessagingState>());
    settle_at_sign_off(conn);
    take_closed_channels_from_process(conn);
}

MessagingState &state_of(meshcore::Connection *conn) {
    return *conn->messaging();
}

void read_contacts(meshcore::Connection *conn) {
    MessagingState &state = state_of(conn);
    if (state.contacts_pending)
        return;
    state.contacts_asked = true;
    state.contacts_asked_at = g_get_monotonic_time();
    /* From the radio, not from what a live session read at its start. */
    state.contacts_pending = meshcore::tool::queue_radio_read(conn, {"contacts"},
                                                              tool::RunPriority::Background,
                                                              on_contacts_read);
}

/* A stranger who writes often costs one read a minute, no more. */
constexpr gint64 kContactsReadInterval = 60 * G_USEC_PER_SEC;

bool read_contacts_for_unknown(meshcore::Connection *conn) {
    MessagingState &state = state_of(conn);
    if (state.contacts_pending)
        return true;
    if (state.contacts_asked &&
        g_get_monotonic_time() - state.contacts_asked_at < kContactsReadInterval)
        return false;
    read_contacts(conn);
    /* A key the radio's list lacked may be a contact added on the radio,
     * beside a channel added with it. */
    meshcore::channels::lists_may_have_changed(conn, "a sender the contact list lacks");
    return state.contacts_pending;
}

} // namespace messaging
} // namespace meshcore

gboolean meshcore::messaging::update_contacts(meshcore::Connection *conn, const char *text) {
    if (!conn)
        return FALSE;
    meshcore::MessagingState &state = meshcore::messaging::state_of(conn);
    if (!take_contact_list(conn, text))
        return FALSE;
    /* The list is known: the first poll need not read it again. */
    state.contacts_asked = true;
    state.contacts_asked_at = g_get_monotonic_time();
    join_waiting_rooms(conn);
    return TRUE;
}

/* The radio's people in the buddy list.
 *
 * Each chat node of the contact list is one buddy in the group "Meshcore",
 * named by its key prefix (the name its IM conversation has, however it was
 * opened) with its advertised name as the server alias, which Pidgin and
 * Finch show in the list and in the conversation's title.  Repeaters, room
 * servers and sensors are not people: each is a buddy all the same, named
 * the same way, in a group of their own ("Meshcore nodes"), so that the
 * user can reach them (Get Info, their route, a repeater's remote command
 * line in its IM window) without mistaking them for people.  A listed contact's
 * status says when it was last heard (below); one the radio no
 * longer lists stays in the buddy list (it may come back, and its
 * conversation history is under its key) but offline. */
namespace {

using meshcore::messaging::Contact;

const char *const kOffline = "offline";

/* The name a buddy shows.  A contact advertising the user's own name is
 * marked, as in channels, so that its IM does not read as the user's on
 * both sides.  Contacts whose keys share the 6 bytes the radio sends by are
 * one buddy, one conversation: the radio cannot tell them apart, and the
 * alias names them all. */
std::string alias_of(meshcore::Connection *conn, const Contact &contact) {
    std::vector<const Contact *> sharing =
        meshcore::messaging::state_of(conn).contacts.all_starting_with(contact.prefix);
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
        !meshcore::messaging::is_users_name(conn, contact.name.c_str(), nullptr))
        return contact.name;
    return contact.name + meshcore::messaging::kOtherNodeMark;
}

void show_contact(meshcore::Connection *conn, PurpleGroup *group, const char *shared_group,
                  const Contact &contact, const char *status) {
    PurpleConnection *gc = conn->gc();
    PurpleAccount *account = purple_connection_get_account(gc);
    const char *name = contact.prefix.c_str();
    if (PurpleBuddy *known = purple_find_buddy(account, name)) {
        meshcore::messaging::move_from_shared_group(PURPLE_BLIST_NODE(known), group,
                                                    shared_group);
    } else {
        PurpleBuddy *buddy = purple_buddy_new(account, name, nullptr);
        purple_blist_add_buddy(buddy, nullptr, group, nullptr);
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Added contact %s to the buddy list\n", name);
    }
    /* A contact's own radio chose the name: an alias, never the identity. */
    std::string alias = alias_of(conn, contact);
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

/* The time a message was last heard from `prefix` by an earlier run of the
 * client, which the buddy list kept. */
static void restore_heard(meshcore::Connection *conn, const std::string &prefix) {
    MessagingState &state = state_of(conn);
    if (state.heard.count(prefix))
        return;
    PurpleBuddy *buddy =
        purple_find_buddy(purple_connection_get_account(conn->gc()), prefix.c_str());
    const char *saved =
        buddy ? purple_blist_node_get_string(PURPLE_BLIST_NODE(buddy), kLastHeardSetting)
              : nullptr;
    gint64 when = 0;
    if (!saved || !g_ascii_string_to_signed(saved, 10, 1, G_MAXINT64, &when, nullptr))
        return;
    state.heard[prefix].when = time_t(when);
}

void sync_contact_buddies(meshcore::Connection *conn) {
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    PurpleGroup *people = account_group(account, MESHCORE_BUDDY_GROUP);
    PurpleGroup *nodes = nullptr; /* made once a node is listed */
    std::set<std::string> listed;
    MessagingState &state = state_of(conn);
    time_t now = time(nullptr);
    for (const Contact &contact : state.contacts.contacts()) {
        if (!contact.is_person() && !nodes)
            nodes = account_group(account, MESHCORE_NODE_GROUP);
        const char *shared = contact.is_person() ? MESHCORE_BUDDY_GROUP : MESHCORE_NODE_GROUP;
        restore_heard(conn, contact.prefix);
        Presence presence = presence_at(last_heard(state, contact, now), now);
        show_contact(conn, contact.is_person() ? people : nodes, shared, contact,
                     status_id(presence));
        listed.insert(contact.prefix);
    }
    mark_gone(purple_connection_get_account(conn->gc()), listed);
    sync_room_entries(conn);
}

} // namespace messaging
} // namespace meshcore

/* How present a contact is, from when it was last heard.
 *
 * The mesh has no presence protocol: a node says it is there only by its
 * adverts, which radios send rarely (every few hours, some only twice a
 * day, to spare the shared air time), and by the messages it sends.  So a
 * contact heard within half a day is available (it has most likely sent
 * no later advert yet), one heard within three days is away (its owner may
 * have switched it off, or it is out of reach for now), and one not heard
 * for longer, or never, is offline. */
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

void note_heard(meshcore::Connection *conn, const std::string &prefix, const Heard &heard) {
    if (prefix.empty())
        return;
    state_of(conn).heard[prefix] = heard;
    PurpleAccount *account = purple_connection_get_account(conn->gc());
    if (PurpleBuddy *buddy = purple_find_buddy(account, prefix.c_str())) {
        GCharPtr when(g_strdup_printf("%" G_GINT64_FORMAT, gint64(heard.when)));
        purple_blist_node_set_string(PURPLE_BLIST_NODE(buddy), kLastHeardSetting, when.get());
        purple_prpl_got_user_status(account, prefix.c_str(), status_id(Presence::Available),
                                    nullptr);
    }
}

void note_heard_on_channel(meshcore::Connection *conn, const char *name, time_t when) {
    if (!name || !*name || is_users_name(conn, name, nullptr))
        return;
    MessagingState &state = state_of(conn);
    const Contact *only = nullptr;
    for (const Contact &contact : state.contacts.contacts()) {
        if (!contact.is_person() || contact.name != name)
            continue;
        if (only)
            return; /* two people advertise it: it tells neither */
        only = &contact;
    }
    if (!only || state.contacts.all_starting_with(only->prefix).size() > 1)
        return;
    Heard heard = state.heard.count(only->prefix) ? state.heard[only->prefix] : Heard{};
    if (heard.when >= when)
        return;
    heard.when = when;
    note_heard(conn, only->prefix, heard);
}

} // namespace messaging
} // namespace meshcore
