/* The radio's contact list: what names a direct message's sender.
 *
 * A direct message names its sender only by a key prefix; the `contacts`
 * reply maps keys to the names people gave their radios.  Each contact's IM
 * conversation is named by that name, unless another contact has the same
 * name (names are not unique on the mesh): then both carry their prefix, so
 * that a reply reaches the right key.  The list is read at the first poll
 * and again when a message comes from a prefix the list does not know, but
 * not more than once a minute: a stranger writing often must not cost a
 * tool run per message. */
#include "contacts.h"

#include <debug.h>

#include <algorithm>
#include <map>

namespace {

using meshcore::GCharPtr;
using meshcore::messaging::Contact;

bool is_hex(const std::string &text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return g_ascii_isxdigit(c); });
}

std::string lower(const char *text) {
    GCharPtr down(g_ascii_strdown(text, -1));
    return down.get();
}

const char *string_of(JsonObject *object, const char *name) {
    JsonNode *node = json_object_get_member(object, name);
    if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_STRING)
        return nullptr;
    return json_node_get_string(node);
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
    const char *name = value && JSON_NODE_HOLDS_OBJECT(value)
                           ? string_of(json_node_get_object(value), "adv_name")
                           : nullptr;
    contact->name = meshcore::messaging::printable_name(name);
    return true;
}

void on_contacts_read(MeshcoreProtocolData *record, GCharPtr output) {
    meshcore::MessagingState &state = meshcore::messaging::state_of(record);
    state.contacts_pending = false;
    if (!output)
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Could not read the contact list\n");
    else if (!state.contacts.read_reply(output.get()))
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY, "Unexpected contact list reply\n");
    else
        purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Contact list read: %u contacts\n",
                          unsigned(state.contacts.size()));
    meshcore::messaging::release_held_messages(record);
}

} // namespace

namespace meshcore {
namespace messaging {

bool ContactBook::read_reply(const char *text) {
    GObjectPtr<JsonParser> parser(meshcore_parse_json(text, nullptr));
    JsonNode *root = parser ? json_parser_get_root(parser.get()) : nullptr;
    if (!root || !JSON_NODE_HOLDS_OBJECT(root))
        return false;
    JsonObject *object = json_node_get_object(root);
    if (json_object_has_member(object, "error"))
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
    name_conversations();
    return true;
}

void ContactBook::name_conversations() {
    std::map<std::string, int> uses;
    for (Contact &contact : contacts_)
        if (!contact.name.empty())
            ++uses[folded(contact.name)];
    for (Contact &contact : contacts_) {
        if (contact.name.empty())
            contact.conversation = contact.prefix;
        else if (uses[folded(contact.name)] > 1)
            contact.conversation = contact.name + " (" + contact.prefix + ")";
        else
            contact.conversation = contact.name;
    }
}

const Contact *ContactBook::by_prefix(const std::string &prefix) const {
    if (prefix.size() < kKeyPrefixHexDigits)
        return nullptr;
    for (const Contact &contact : contacts_)
        if (contact.key.compare(0, prefix.size(), prefix) == 0)
            return &contact;
    return nullptr;
}

const Contact *ContactBook::by_conversation(const char *who) const {
    if (!who)
        return nullptr;
    std::string wanted = folded(who);
    for (const Contact &contact : contacts_)
        if (folded(contact.conversation) == wanted)
            return &contact;
    return nullptr;
}

MessagingState &state_of(MeshcoreProtocolData *record) {
    if (!record->messaging) {
        record->messaging = new MessagingState();
        settle_at_sign_off(record);
    }
    return *record->messaging;
}

void read_contacts(MeshcoreProtocolData *record) {
    MessagingState &state = state_of(record);
    if (state.contacts_pending)
        return;
    static const char *const command[] = {"contacts", nullptr};
    state.contacts_asked = true;
    state.contacts_asked_at = g_get_monotonic_time();
    state.contacts_pending = execute_meshcore_cli(record, command, RunPriority::Background,
                                                  on_contacts_read);
}

/* A stranger who writes often costs one read a minute, no more. */
constexpr gint64 kContactsReadInterval = 60 * G_USEC_PER_SEC;

bool read_contacts_for_unknown(MeshcoreProtocolData *record) {
    MessagingState &state = state_of(record);
    if (state.contacts_pending)
        return true;
    if (state.contacts_asked &&
        g_get_monotonic_time() - state.contacts_asked_at < kContactsReadInterval)
        return false;
    read_contacts(record);
    return state.contacts_pending;
}

std::string direct_destination(MeshcoreProtocolData *record, const char *who) {
    const Contact *contact = state_of(record).contacts.by_conversation(who);
    return contact ? contact->prefix : std::string(who ? who : "");
}

} // namespace messaging
} // namespace meshcore
