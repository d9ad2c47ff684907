/*
 * Turns a RadioState into one JSON object and back. encode_state opens the root object and has the
 * write_ functions add their members to it; decode_state parses the text, and read_root checks the
 * format before the read_ functions fill a new state. Both directions share nothing but the key
 * strings, so a key changed on one side only is silently read as its fallback. Missing members
 * mostly fall back to defaults, while an unknown kind, a list item that should be an object and is
 * not, or an empty channel list raises StateError.
 */
#include "state_codec.h"

#include "json_writer.h"
#include "stored_values.h"


namespace sim {

namespace {

// Format 1 kept the logs inside the state file; they are files of their own now.
constexpr int kLogsInsideFormat = 1;
// encode_state writes this number and read_root accepts no other, so raising it makes existing
// state files unreadable unless read_root learns to convert them.
constexpr int kFormatVersion = 2;

// ---- writing ----

void write_radio(JsonWriter& w, const RadioSettings& r) {
    // The values sit in an object of their own, which read_radio receives through object_member.
    w.key("radio").begin_object();
    w.field("tx_power", r.tx_power).field("radio_freq", r.radio_freq).field("radio_bw", r.radio_bw);
    w.field("radio_sf", r.radio_sf).field("radio_cr", r.radio_cr);
    w.field("adv_lat", r.adv_lat).field("adv_lon", r.adv_lon);
    w.end_object();
}

void write_channels(JsonWriter& w, const std::vector<std::string>& channels) {
    // Position matters: read_lists appends in file order, so each name returns at the index it
    // had. Empty names are written too, as dropping them would shift the later ones.
    w.key("channels").begin_array();
    for (const auto& name : channels) write_bytes_value(w, name);
    w.end_array();
}

void write_contacts(JsonWriter& w, const std::vector<Contact>& contacts) {
    w.key("contacts").begin_array();
    for (const auto& c : contacts) {
        w.begin_object().field("public_key", c.public_key);
        // Names, passwords and post texts go through write_bytes because they may hold bytes that
        // are not UTF-8; the key and path are written as plain strings. read_contact uses
        // bytes_member for both sorts, which accepts either form.
        write_bytes(w, "adv_name", c.adv_name);
        w.field("type", c.type).field("last_advert", c.last_advert).field("out_path_len", c.out_path_len);
        w.field("out_path", c.out_path).field("adv_lat", c.adv_lat).field("adv_lon", c.adv_lon);
        w.field("acks", c.acks);
        write_bytes(w, "password", c.password);
        w.field("logged_in", c.logged_in).field("sync_since", c.sync_since);
        // Written even when there are no posts; the array must be closed before the contact's
        // object.
        w.key("posts").begin_array();
        for (const auto& post : c.posts) {
            w.begin_object().field("author", post.author);
            write_bytes(w, "text", post.text);
            w.field("timestamp", post.timestamp).end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
}

// These names are the file's spelling of the enum and must stay matched with kind_from_name, which
// throws on anything else.
const char* kind_name(MessageKind kind) {
    switch (kind) {
        case MessageKind::Channel: return "chan";
        case MessageKind::Direct: return "priv";
        case MessageKind::Raw: return "raw";
    }
    // Reached only by a value outside the enumerators; it still gives a name that can be read
    // back.
    return "raw";
}

void write_message(JsonWriter& w, const InboxMessage& m) {
    w.begin_object().field("kind", kind_name(m.kind));
    w.field("channel_idx", m.channel_idx).field("pubkey_prefix", m.pubkey_prefix);
    w.field("path_len", m.path_len).field("path_hash_mode", m.path_hash_mode);
    w.key("snr");
    // An absent reading is stored as null, not 0, since 0 is a possible measurement. read_message
    // tests has_number, so null leaves the optional unset.
    if (m.snr) w.number(*m.snr); else w.null();
    w.field("txt_type", m.txt_type).field("sender_timestamp", m.sender_timestamp);
    write_bytes(w, "text", m.text);
    // Widened so that the upper half of the 32-bit range stays positive: 0xFFFFFFFF is stored as
    // 4294967295, and read_message narrows it back to the same bits.
    w.field("txt_hash", (long long)m.txt_hash);
    w.field("signature", m.signature);
    write_bytes(w, "raw", m.raw);
    w.end_object();
}

void write_inbox(JsonWriter& w, const std::vector<InboxMessage>& inbox) {
    w.key("inbox").begin_array();
    for (const auto& m : inbox) write_message(w, m);
    w.end_array();
}

void write_faults(JsonWriter& w, const std::vector<Fault>& faults) {
    w.key("faults").begin_array();
    for (const auto& f : faults) {
        // Stored by name, so renumbering the enum does not change what a saved fault means;
        // fault_kind_from_name has to know each name written here.
        w.begin_object().field("kind", fault_kind_name(f.kind)).field("arg", f.arg);
        w.field("remaining", f.remaining).field("command", f.command);
        w.end_object();
    }
    w.end_array();
}

void write_bots(JsonWriter& w, const RadioState& state) {
    // The two kinds of bot get separate arrays because they are bound differently, one to a
    // channel index and the other to a public key.
    w.key("channel_bots").begin_array();
    for (const auto& bot : state.channel_bots) {
        w.begin_object().field("channel_idx", bot.channel_idx);
        write_bytes(w, "name", bot.name);
        w.end_object();
    }
    w.end_array();
    w.key("direct_bots").begin_array();
    for (const auto& bot : state.direct_bots) {
        w.begin_object().field("public_key", bot.public_key);
        write_bytes(w, "name", bot.name);
        w.end_object();
    }
    w.end_array();
}

void write_acks(JsonWriter& w, const RadioState& state) {
    w.key("pending_acks").begin_array();
    // The key is `trip_time` although the member is trip_time_ms; read_lists looks for the same
    // short key.
    for (const auto& ack : state.pending_acks)
        w.begin_object().field("code", ack.code).field("trip_time", ack.trip_time_ms).field("comes_in_wait", ack.comes_in_wait).end_object();
    w.end_array();
    w.key("stray_acks").begin_array();
    for (const auto& code : state.stray_acks) w.string(code);
    w.end_array();
    // With both arrays closed, these three land directly in the root object, where read_root looks
    // for them. The function must therefore be called while the root is open.
    w.field("ack_wait_ms", state.ack_wait_ms);
    w.field("ack_late_waits", state.ack_late_waits);
    w.field("suggested_timeout_ms", state.suggested_timeout_ms);
}

void write_heard(JsonWriter& w, const RadioState& state) {
    w.key("send_echoes").begin_array();
    for (const auto& echo : state.send_echoes)
        w.begin_object().field("path", echo.path).field("snr", echo.snr).field("rssi", echo.rssi)
            .field("delay_ms", echo.delay_ms).end_object();
    w.end_array();
    w.key("heard").begin_array();
    // Heard lines and contact pushes may be arbitrary bytes, so each item is either a string or a
    // hex object.
    for (const auto& line : state.heard) write_bytes_value(w, line);
    w.end_array();
    w.key("contact_pushes").begin_array();
    for (const auto& push : state.contact_pushes) write_bytes_value(w, push);
    w.end_array();
}

// ---- reading ----

template <typename Fn>
void each_item(JsonObject* obj, const char* name, Fn fn) {
    // A member that is missing or is not an array counts as an empty list: `fn` is not called and
    // no error is raised.
    JsonArray* array = array_member(obj, name);
    if (!array) return;
    for (guint i = 0; i < json_array_get_length(array); ++i) fn(json_array_get_element(array, i));
}

// Unlike a missing list, an item of the wrong type is an error. Skipping it would lose the entry
// for good at the next save.
template <typename Fn>
void each_object(JsonObject* obj, const char* name, Fn fn) {
    each_item(obj, name, [&](JsonNode* item) {
        if (!JSON_NODE_HOLDS_OBJECT(item))
            throw StateError(std::string("state file: an item of ") + name + " is not an object");
        fn(json_node_get_object(item));
    });
}

void read_radio(JsonObject* obj, RadioSettings& r) {
    // Without a `radio` object the settings keep the values RadioSettings starts with.
    if (!obj) return;
    // Each fallback is the member's current value, so a file that names only some settings changes
    // only those.
    r.tx_power = int(int_member(obj, "tx_power", r.tx_power));
    r.radio_freq = number_member(obj, "radio_freq", r.radio_freq);
    r.radio_bw = number_member(obj, "radio_bw", r.radio_bw);
    r.radio_sf = int(int_member(obj, "radio_sf", r.radio_sf));
    r.radio_cr = int(int_member(obj, "radio_cr", r.radio_cr));
    r.adv_lat = number_member(obj, "adv_lat", r.adv_lat);
    r.adv_lon = number_member(obj, "adv_lon", r.adv_lon);
}

MessageKind kind_from_name(const std::string& name) {
    if (name == "chan") return MessageKind::Channel;
    if (name == "priv") return MessageKind::Direct;
    if (name == "raw") return MessageKind::Raw;
    // A missing kind arrives here as an empty string, so it is refused as well.
    throw StateError("state file: unknown message kind " + name);
}

InboxMessage read_message(JsonObject* obj) {
    InboxMessage m;
    m.kind = kind_from_name(bytes_member(obj, "kind"));
    m.channel_idx = int(int_member(obj, "channel_idx"));
    m.pubkey_prefix = bytes_member(obj, "pubkey_prefix");
    m.path_len = int(int_member(obj, "path_len"));
    m.path_hash_mode = int(int_member(obj, "path_hash_mode"));
    if (has_number(obj, "snr")) m.snr = number_member(obj, "snr");
    m.txt_type = int(int_member(obj, "txt_type"));
    m.sender_timestamp = int_member(obj, "sender_timestamp");
    m.text = bytes_member(obj, "text");
    m.txt_hash = std::uint32_t(int_member(obj, "txt_hash"));
    m.raw = bytes_member(obj, "raw");
    m.signature = bytes_member(obj, "signature");
    return m;
}

Fault read_fault(JsonObject* obj) {
    auto kind = fault_kind_from_name(bytes_member(obj, "kind"));
    if (!kind) throw StateError("state file: unknown fault kind");
    // A fault stored without `remaining` gets 1.
    return Fault{*kind, int_member(obj, "arg"), int(int_member(obj, "remaining", 1)), bytes_member(obj, "command")};
}

Contact read_contact(JsonObject* o) {
    // The braces fill Contact's first five members by position, so reordering those members would
    // need the same change here. The fallbacks are type 1 and path length -1.
    Contact c{bytes_member(o, "public_key"), bytes_member(o, "adv_name"), int(int_member(o, "type", 1)),
              int_member(o, "last_advert"), int(int_member(o, "out_path_len", -1))};
    c.out_path = bytes_member(o, "out_path");
    c.adv_lat = number_member(o, "adv_lat");
    c.adv_lon = number_member(o, "adv_lon");
    // A contact acknowledges unless the file says otherwise, whereas logged_in below starts out
    // false.
    c.acks = bool_member(o, "acks", true);
    c.password = bytes_member(o, "password");
    c.logged_in = bool_member(o, "logged_in", false);
    c.sync_since = int_member(o, "sync_since");
    // Posts are appended in file order, the order write_contacts stored them in.
    each_object(o, "posts", [&](JsonObject* p) {
        c.posts.push_back(RoomPost{bytes_member(p, "author"), bytes_member(p, "text"), int_member(p, "timestamp")});
    });
    return c;
}

void read_lists(JsonObject* root, RadioState& s) {
    // An item of an unsupported type becomes an empty name rather than being skipped, so later
    // channels keep their index: ["a", 5, "b"] is read as "a", "", "b".
    each_item(root, "channels", [&](JsonNode* name) { s.channels.push_back(bytes_value(name)); });
    each_object(root, "contacts", [&](JsonObject* o) { s.contacts.push_back(read_contact(o)); });
    each_object(root, "pending_acks", [&](JsonObject* o) {
        // An entry without these members gets the trip time kAckTripTimeMs and wait 0.
        s.pending_acks.push_back(PendingAck{bytes_member(o, "code"), int(int_member(o, "trip_time", kAckTripTimeMs)),
                                            int(int_member(o, "comes_in_wait", 0))});
    });
    each_item(root, "stray_acks", [&](JsonNode* code) { s.stray_acks.push_back(bytes_value(code)); });
    each_object(root, "inbox", [&](JsonObject* o) { s.inbox.push_back(read_message(o)); });
    each_object(root, "faults", [&](JsonObject* o) { s.faults.push_back(read_fault(o)); });
    each_object(root, "send_echoes", [&](JsonObject* o) {
        // An echo that gives only its path is read with SNR 6.0, RSSI -80 and a delay of 100 ms.
        s.send_echoes.push_back(SendEcho{bytes_member(o, "path"), number_member(o, "snr", 6.0),
                                         int(int_member(o, "rssi", -80)), int(int_member(o, "delay_ms", 100))});
    });
    each_item(root, "heard", [&](JsonNode* line) { s.heard.push_back(bytes_value(line)); });
    each_item(root, "contact_pushes", [&](JsonNode* push) { s.contact_pushes.push_back(bytes_value(push)); });
    each_object(root, "channel_bots", [&](JsonObject* o) {
        s.channel_bots.push_back(ChannelBot{int(int_member(o, "channel_idx")), bytes_member(o, "name")});
    });
    each_object(root, "direct_bots", [&](JsonObject* o) {
        // DirectBot is filled by position, name first, although the file lists the public key
        // first.
        s.direct_bots.push_back(DirectBot{bytes_member(o, "name"), bytes_member(o, "public_key")});
    });
}

RadioState read_root(JsonObject* root) {
    // Checked before any other member, so a file with another layout is refused instead of being
    // half read through fallbacks.
    long long format = int_member(root, "format");
    if (format == kLogsInsideFormat)
        throw StateError("a simulated radio state file of an older format (its logs inside); create the radio again");
    if (format != kFormatVersion) throw StateError("not a simulated radio state file");
    RadioState s;
    s.node_name = bytes_member(root, "node_name");
    s.public_key = bytes_member(root, "public_key");
    s.old_style_channels = bool_member(root, "old_style_channels");
    read_radio(object_member(root, "radio"), s.radio);
    read_lists(root, s);
    s.run_count = int_member(root, "runs");
    s.overlap_count = int_member(root, "overlaps");
    s.send_count = int_member(root, "sends");
    s.latency_ms = int(int_member(root, "latency_ms"));
    // These fallbacks are the named constants, so a file lacking the keys gets the standard
    // timings.
    s.ack_wait_ms = int(int_member(root, "ack_wait_ms", kAckWaitMs));
    s.ack_late_waits = int(int_member(root, "ack_late_waits", 0));
    s.suggested_timeout_ms = int(int_member(root, "suggested_timeout_ms", kSuggestedTimeoutMs));
    // A missing or mistyped `channels` member ends up here as an empty list. encode_state does not
    // make this check, so a new state needs at least one channel, even an unnamed one, before it
    // is saved.
    if (s.channels.empty()) throw StateError("state file has no channel slots");
    return s;
}

}  // namespace

std::string encode_state(const RadioState& s) {
    // Every begin_object and begin_array in the helpers has its matching end there, so each helper
    // returns with the root object open for the next.
    JsonWriter w(JsonStyle{0, false, false});
    w.begin_object().field("format", kFormatVersion);
    write_bytes(w, "node_name", s.node_name);
    w.field("public_key", s.public_key).field("old_style_channels", s.old_style_channels);
    write_radio(w, s.radio);
    write_channels(w, s.channels);
    write_contacts(w, s.contacts);
    write_inbox(w, s.inbox);
    w.field("runs", s.run_count).field("overlaps", s.overlap_count).field("sends", s.send_count);
    w.field("latency_ms", s.latency_ms);
    write_faults(w, s.faults);
    write_bots(w, s);
    write_acks(w, s);
    write_heard(w, s);
    w.end_object();
    return w.text() + "\n";
}

RadioState decode_state(std::string_view json) {
    std::string error;
    // The parser owns the whole node tree and must live until read_root returns. The strings are
    // copied into the state, so the result does not depend on it.
    ParserPtr parser = parse_document(json, &error);
    if (!parser) throw StateError("state file is not JSON: " + error);
    JsonNode* root = document_root(parser);
    // An empty document can parse without having a root, hence the null test before the type test.
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) throw StateError("state file is not a JSON object");
    return read_root(json_node_get_object(root));
}

}  // namespace sim
