/*
 * Routes one text, by reader name, into the channel or messaging code, adding the traffic that two
 * of the readers need around it. A contact list is parsed a second time here to pick senders for
 * made-up direct messages, and a packet line is preceded by registering a sent message. Whatever a
 * feed changes stays in the record until the caller clears it.
 */
#include "reader_feeds.h"
#include "channels/channels.h"
#include "messaging/contacts.h"
#include "messaging/messaging_probe.h"
#include <json-glib/json-glib.h>

namespace readerfeeds {
namespace {

/* The keys a contact list names that can be a sender's: 12 hex digits or
 * more, as the radio reports a sender by the first 12. */
std::vector<std::string> sender_prefixes(const char *text) {
    std::vector<std::string> prefixes;
    meshcore::GObjectPtr<JsonParser> parser(meshcore::json::parse(text, nullptr));
    JsonNode *root = parser ? json_parser_get_root(parser.get()) : nullptr;
    // No parser, no root or a root that is not an object all give an empty list, so no message
    // follows.
    if (!root || !JSON_NODE_HOLDS_OBJECT(root))
        return prefixes;
    GList *keys = json_object_get_members(json_node_get_object(root));
    // The limit counts accepted prefixes, not keys looked at: keys that fail the test do not use
    // it up.
    for (GList *l = keys; l && prefixes.size() < 4; l = l->next) {
        std::string key = static_cast<const char *>(l->data);
        bool hex = key.size() >= meshcore::messaging::kKeyPrefixHexDigits;
        for (char c : key)
            hex = hex && g_ascii_isxdigit(c);
        if (hex)
            prefixes.push_back(key.substr(0, meshcore::messaging::kKeyPrefixHexDigits));
    }
    // Frees the list cells only; the key strings belong to the parsed object, and the prefixes are
    // copies that outlive it.
    g_list_free(keys);
    return prefixes;
}

void feed_contact_list(meshcore::Connection *record, const char *text) {
    meshcore::messaging::update_contacts(record, text);
    for (const std::string &prefix : sender_prefixes(text)) {
        // A prefix is hex digits only, so it can be spliced into the JSON without escaping.
        std::string message = "{\"type\": \"PRIV\", \"SNR\": 10.0, \"pubkey_prefix\": \"" +
                              prefix +
                              "\", \"path_len\": 255, \"path_hash_mode\": -1, "
                              "\"txt_type\": 0, \"text\": \"hi there\"}";
        meshcore::messaging::handle_received(record, message.c_str());
    }
}

/* A line of the session's packet log, while a message of ours on Public
 * ("SimRadio: hello", stamped 1797864361) awaits its repeats. */
void feed_heard_packet(meshcore::Connection *record, const char *text) {
    meshcore::messaging::listen_for_repeats_of(record, 0, "11", "Public", "SimRadio: hello",
                                               1797864361, 1797864362);
    meshcore::messaging::packet_heard(record, text);
}

} // namespace

const std::vector<std::string> &readers() {
    static const std::vector<std::string> names = {"channel_list", "received_message",
                                                   "contact_list", "heard_packet"};
    return names;
}

// A name that matches no branch does nothing, without an error, so a name added to readers() needs
// a branch here too.
void feed(const std::string &reader, meshcore::Connection *record, const char *text) {
    if (reader == "channel_list")
        meshcore::channels::apply_channel_list(record, text);
    else if (reader == "received_message")
        meshcore::messaging::handle_received(record, text);
    else if (reader == "contact_list")
        feed_contact_list(record, text);
    else if (reader == "heard_packet")
        feed_heard_packet(record, text);
}

} // namespace readerfeeds
