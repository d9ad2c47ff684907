#include "state_codec.h"

#include "json_reader.h"
#include "json_writer.h"
#include "text_bytes.h"


namespace sim {

namespace {

constexpr int kFormatVersion = 1;

// ---- writing ----

void write_bytes_value(JsonWriter& w, std::string_view bytes) {
    if (is_valid_utf8(bytes) || bytes.empty()) {
        w.string(bytes);
        return;
    }
    w.begin_object().field("hex", hex_encode(bytes)).end_object();
}

void write_bytes(JsonWriter& w, std::string_view name, std::string_view bytes) {
    w.key(name);
    write_bytes_value(w, bytes);
}

void write_radio(JsonWriter& w, const RadioSettings& r) {
    w.key("radio").begin_object();
    w.field("tx_power", r.tx_power).field("radio_freq", r.radio_freq).field("radio_bw", r.radio_bw);
    w.field("radio_sf", r.radio_sf).field("radio_cr", r.radio_cr);
    w.field("adv_lat", r.adv_lat).field("adv_lon", r.adv_lon);
    w.end_object();
}

void write_channels(JsonWriter& w, const std::vector<std::string>& channels) {
    w.key("channels").begin_array();
    for (const auto& name : channels) write_bytes_value(w, name);
    w.end_array();
}

void write_contacts(JsonWriter& w, const std::vector<Contact>& contacts) {
    w.key("contacts").begin_array();
    for (const auto& c : contacts) {
        w.begin_object().field("public_key", c.public_key);
        write_bytes(w, "adv_name", c.adv_name);
        w.field("type", c.type).field("last_advert", c.last_advert).field("out_path_len", c.out_path_len);
        w.field("out_path", c.out_path).field("adv_lat", c.adv_lat).field("adv_lon", c.adv_lon);
        w.field("acks", c.acks);
        w.end_object();
    }
    w.end_array();
}

const char* kind_name(MessageKind kind) {
    switch (kind) {
        case MessageKind::Channel: return "chan";
        case MessageKind::Direct: return "priv";
        case MessageKind::Raw: return "raw";
    }
    return "raw";
}

void write_message(JsonWriter& w, const InboxMessage& m) {
    w.begin_object().field("kind", kind_name(m.kind));
    w.field("channel_idx", m.channel_idx).field("pubkey_prefix", m.pubkey_prefix);
    w.field("path_len", m.path_len).field("path_hash_mode", m.path_hash_mode);
    w.key("snr");
    if (m.snr) w.number(*m.snr); else w.null();
    w.field("txt_type", m.txt_type).field("sender_timestamp", m.sender_timestamp);
    write_bytes(w, "text", m.text);
    w.field("txt_hash", (long long)m.txt_hash);
    write_bytes(w, "raw", m.raw);
    w.end_object();
}

void write_inbox(JsonWriter& w, const std::vector<InboxMessage>& inbox) {
    w.key("inbox").begin_array();
    for (const auto& m : inbox) write_message(w, m);
    w.end_array();
}

void write_sent(JsonWriter& w, const std::vector<SentRecord>& sent, const std::string& unread) {
    w.key("sent").begin_array();
    if (!unread.empty()) w.raw(unread);
    for (const auto& s : sent) {
        w.begin_object().field("command", s.command).field("channel", s.channel).field("dest", s.dest);
        write_bytes(w, "dest_name", s.dest_name);
        write_bytes(w, "text", s.text);
        w.end_object();
    }
    w.end_array();
}

void write_argv_log(JsonWriter& w, const std::vector<std::vector<std::string>>& log, const std::string& unread) {
    w.key("argv").begin_array();
    if (!unread.empty()) w.raw(unread);
    for (const auto& argv : log) {
        w.begin_array();
        for (const auto& arg : argv) write_bytes_value(w, arg);
        w.end_array();
    }
    w.end_array();
}

void write_faults(JsonWriter& w, const std::vector<Fault>& faults) {
    w.key("faults").begin_array();
    for (const auto& f : faults) {
        w.begin_object().field("kind", fault_kind_name(f.kind)).field("arg", f.arg);
        w.field("remaining", f.remaining).field("command", f.command);
        w.end_object();
    }
    w.end_array();
}

void write_bots(JsonWriter& w, const RadioState& state) {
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
    for (const auto& ack : state.pending_acks)
        w.begin_object().field("code", ack.code).field("trip_time", ack.trip_time_ms).end_object();
    w.end_array();
    w.key("stray_acks").begin_array();
    for (const auto& code : state.stray_acks) w.string(code);
    w.end_array();
    w.field("ack_wait_ms", state.ack_wait_ms);
}

// ---- reading ----

using Type = JsonValue::Type;

const JsonValue* member_of(const JsonValue& obj, const char* name, Type type) {
    const JsonValue* value = obj.find(name);
    return value && value->is(type) ? value : nullptr;
}

long long int_member(const JsonValue& obj, const char* name, long long fallback = 0) {
    const JsonValue* value = member_of(obj, name, Type::Number);
    return value ? value->integer : fallback;
}

double number_member(const JsonValue& obj, const char* name, double fallback = 0) {
    const JsonValue* value = member_of(obj, name, Type::Number);
    return value ? value->number : fallback;
}

std::string bytes_value(const JsonValue* value) {
    if (!value) return {};
    if (value->is(Type::String)) return value->string;
    const JsonValue* hex = value->is(Type::Object) ? member_of(*value, "hex", Type::String) : nullptr;
    if (!hex) return {};
    auto bytes = hex_decode(hex->string);
    if (!bytes) throw StateError("bad hex string in state file");
    return *bytes;
}

std::string bytes_member(const JsonValue& obj, const char* name) { return bytes_value(obj.find(name)); }

template <typename Fn>
void each_item(const JsonValue& obj, const char* name, Fn fn) {
    const JsonValue* array = member_of(obj, name, Type::Array);
    if (!array) return;
    for (const auto& item : array->items) fn(item);
}

template <typename Fn>
void each_object(const JsonValue& obj, const char* name, Fn fn) {
    each_item(obj, name, [&](const JsonValue& item) {
        if (!item.is(Type::Object)) throw StateError(std::string("state file: an item of ") + name + " is not an object");
        fn(item);
    });
}

void read_radio(const JsonValue* obj, RadioSettings& r) {
    if (!obj) return;
    r.tx_power = int(int_member(*obj, "tx_power", r.tx_power));
    r.radio_freq = number_member(*obj, "radio_freq", r.radio_freq);
    r.radio_bw = number_member(*obj, "radio_bw", r.radio_bw);
    r.radio_sf = int(int_member(*obj, "radio_sf", r.radio_sf));
    r.radio_cr = int(int_member(*obj, "radio_cr", r.radio_cr));
    r.adv_lat = number_member(*obj, "adv_lat", r.adv_lat);
    r.adv_lon = number_member(*obj, "adv_lon", r.adv_lon);
}

MessageKind kind_from_name(const std::string& name) {
    if (name == "chan") return MessageKind::Channel;
    if (name == "priv") return MessageKind::Direct;
    if (name == "raw") return MessageKind::Raw;
    throw StateError("state file: unknown message kind " + name);
}

InboxMessage read_message(const JsonValue& obj) {
    InboxMessage m;
    m.kind = kind_from_name(bytes_member(obj, "kind"));
    m.channel_idx = int(int_member(obj, "channel_idx"));
    m.pubkey_prefix = bytes_member(obj, "pubkey_prefix");
    m.path_len = int(int_member(obj, "path_len"));
    m.path_hash_mode = int(int_member(obj, "path_hash_mode"));
    if (const JsonValue* snr = member_of(obj, "snr", Type::Number)) m.snr = snr->number;
    m.txt_type = int(int_member(obj, "txt_type"));
    m.sender_timestamp = int_member(obj, "sender_timestamp");
    m.text = bytes_member(obj, "text");
    m.txt_hash = std::uint32_t(int_member(obj, "txt_hash"));
    m.raw = bytes_member(obj, "raw");
    return m;
}

std::vector<std::string> read_argv(const JsonValue& entry) {
    if (!entry.is(Type::Array)) throw StateError("state file: argv entry is not an array");
    std::vector<std::string> argv;
    argv.reserve(entry.items.size());
    for (const auto& arg : entry.items) argv.push_back(bytes_value(&arg));
    return argv;
}

Fault read_fault(const JsonValue& obj) {
    auto kind = fault_kind_from_name(bytes_member(obj, "kind"));
    if (!kind) throw StateError("state file: unknown fault kind");
    return Fault{*kind, int_member(obj, "arg"), int(int_member(obj, "remaining", 1)), bytes_member(obj, "command")};
}

void read_lists(const JsonValue& root, RadioState& s) {
    each_item(root, "channels", [&](const JsonValue& name) { s.channels.push_back(bytes_value(&name)); });
    each_object(root, "contacts", [&](const JsonValue& o) {
        Contact c{bytes_member(o, "public_key"), bytes_member(o, "adv_name"),
                  int(int_member(o, "type", 1)), int_member(o, "last_advert"),
                  int(int_member(o, "out_path_len", -1))};
        c.out_path = bytes_member(o, "out_path");
        c.adv_lat = number_member(o, "adv_lat");
        c.adv_lon = number_member(o, "adv_lon");
        const JsonValue* acks = member_of(o, "acks", Type::Bool);
        c.acks = !acks || acks->boolean;
        s.contacts.push_back(std::move(c));
    });
    each_object(root, "pending_acks", [&](const JsonValue& o) {
        s.pending_acks.push_back(PendingAck{bytes_member(o, "code"), int(int_member(o, "trip_time", kAckTripTimeMs))});
    });
    each_item(root, "stray_acks", [&](const JsonValue& code) { s.stray_acks.push_back(bytes_value(&code)); });
    each_object(root, "inbox", [&](const JsonValue& o) { s.inbox.push_back(read_message(o)); });
    each_object(root, "sent", [&](const JsonValue& o) {
        s.sent.push_back(SentRecord{bytes_member(o, "command"), int(int_member(o, "channel", -1)),
                                    bytes_member(o, "dest"), bytes_member(o, "dest_name"), bytes_member(o, "text")});
    });
    each_item(root, "argv", [&](const JsonValue& argv) { s.argv_log.push_back(read_argv(argv)); });
    each_object(root, "faults", [&](const JsonValue& o) { s.faults.push_back(read_fault(o)); });
    each_object(root, "channel_bots", [&](const JsonValue& o) {
        s.channel_bots.push_back(ChannelBot{int(int_member(o, "channel_idx")), bytes_member(o, "name")});
    });
    each_object(root, "direct_bots", [&](const JsonValue& o) {
        s.direct_bots.push_back(DirectBot{bytes_member(o, "name"), bytes_member(o, "public_key")});
    });
}

// The items of an array left as text: "[a,b]" gives "a,b".
std::string unread_items(const JsonValue* array) {
    if (!array || !array->is(Type::Raw) || array->string.front() != '[') return {};
    const std::string& text = array->string;
    std::size_t first = text.find_first_not_of(" \t\r\n", 1);
    std::size_t last = text.find_last_not_of(" \t\r\n", text.size() - 2);
    if (first == std::string::npos || last == std::string::npos || first > last || first >= text.size() - 1) return {};
    return text.substr(first, last - first + 1);
}

void read_unread_logs(const JsonValue& root, RadioState& s) {
    s.unread_logs.argv = unread_items(root.find("argv"));
    s.unread_logs.sent = unread_items(root.find("sent"));
}

RadioState read_root(const JsonValue& root) {
    if (int_member(root, "format") != kFormatVersion) throw StateError("not a simulated radio state file");
    RadioState s;
    s.node_name = bytes_member(root, "node_name");
    s.public_key = bytes_member(root, "public_key");
    const JsonValue* old_style = member_of(root, "old_style_channels", Type::Bool);
    s.old_style_channels = old_style && old_style->boolean;
    read_radio(member_of(root, "radio", Type::Object), s.radio);
    read_lists(root, s);
    read_unread_logs(root, s);
    s.run_count = int_member(root, "runs");
    s.overlap_count = int_member(root, "overlaps");
    s.latency_ms = int(int_member(root, "latency_ms"));
    s.ack_wait_ms = int(int_member(root, "ack_wait_ms", kAckWaitMs));
    if (s.channels.empty()) throw StateError("state file has no channel slots");
    return s;
}

}  // namespace

std::string encode_state(const RadioState& s) {
    JsonWriter w(JsonStyle{0, false, false});
    w.begin_object().field("format", kFormatVersion);
    write_bytes(w, "node_name", s.node_name);
    w.field("public_key", s.public_key).field("old_style_channels", s.old_style_channels);
    write_radio(w, s.radio);
    write_channels(w, s.channels);
    write_contacts(w, s.contacts);
    write_inbox(w, s.inbox);
    write_sent(w, s.sent, s.unread_logs.sent);
    write_argv_log(w, s.argv_log, s.unread_logs.argv);
    w.field("runs", s.run_count).field("overlaps", s.overlap_count).field("latency_ms", s.latency_ms);
    write_faults(w, s.faults);
    write_bots(w, s);
    write_acks(w, s);
    w.end_object();
    return w.text() + "\n";
}

RadioState decode_state(std::string_view json, LogLoading logs) {
    std::string error;
    std::vector<std::string_view> unread;
    if (logs == LogLoading::AppendOnly) unread = {"argv", "sent"};
    auto root = parse_json(json, &error, unread);
    if (!root) throw StateError("state file is not JSON: " + error);
    if (!root->is(JsonValue::Type::Object)) throw StateError("state file is not a JSON object");
    return read_root(*root);
}

}  // namespace sim
