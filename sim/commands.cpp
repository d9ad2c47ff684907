#include "commands.h"

#include "json_writer.h"
#include "text_bytes.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

constexpr const char* kPublicChannelSecret = "8b3387e9c5cdea6ac9e5edbaa115cd72";

JsonWriter pretty() { return JsonWriter(JsonStyle{4, true, true}); }
JsonWriter one_line() { return JsonWriter(JsonStyle{0, true, true}); }

std::string sha256_hex(const std::string& bytes) {
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                                bytes.size());
    std::string hex(digest);
    g_free(digest);
    return hex;
}

std::string infos(const RadioState& state) {
    const RadioSettings& r = state.radio;
    JsonWriter w = pretty();
    w.begin_object().field("adv_type", 1).field("tx_power", r.tx_power).field("max_tx_power", 22);
    w.field("public_key", state.public_key).field("adv_lat", r.adv_lat).field("adv_lon", r.adv_lon);
    w.field("radio_freq", r.radio_freq).field("radio_bw", r.radio_bw);
    w.field("radio_sf", r.radio_sf).field("radio_cr", r.radio_cr);
    w.field("name", state.node_name).end_object();
    return w.text() + "\n";
}

void write_channel(JsonWriter& w, int idx, const std::string& name) {
    std::string secret = channel_secret_hex(name);
    w.begin_object().field("channel_idx", idx).field("channel_name", name);
    w.field("channel_secret", secret).field("channel_hash", channel_hash_hex(secret)).end_object();
}

std::string get_channels(const RadioState& state) {
    JsonWriter w = pretty();
    w.begin_array();
    for (int idx = 0; idx < slot_count(state); ++idx) {
        const std::string& name = state.channels[std::size_t(idx)];
        if (!name.empty() || state.old_style_channels) write_channel(w, idx, name);
    }
    w.end_array();
    return w.text() + "\n";
}

std::string contacts(const RadioState& state) {
    JsonWriter w = pretty();
    w.begin_object();
    for (const auto& c : state.contacts) {
        w.key(c.public_key).begin_object();
        w.field("public_key", c.public_key).field("type", c.type).field("flags", 0);
        w.field("out_path_hash_mode", c.out_path_len < 0 ? -1 : 0);
        w.field("out_path_len", c.out_path_len).field("out_path", c.out_path);
        w.field("adv_name", c.adv_name).field("last_advert", c.last_advert);
        w.field("adv_lat", c.adv_lat).field("adv_lon", c.adv_lon).field("lastmod", c.last_advert);
        w.end_object();
    }
    w.end_object();
    return w.text() + "\n";
}

void write_snr(JsonWriter& w, const InboxMessage& m) {
    if (m.snr) w.field("SNR", *m.snr);
}

std::string format_channel_message(const InboxMessage& m) {
    JsonWriter w = one_line();
    w.begin_object().field("type", "CHAN");
    write_snr(w, m);
    w.field("channel_idx", m.channel_idx).field("path_hash_mode", m.path_hash_mode);
    w.field("path_len", m.path_len).field("txt_type", m.txt_type);
    w.field("sender_timestamp", m.sender_timestamp).field("text", m.text);
    w.field("txt_hash", (long long)m.txt_hash).end_object();
    return w.text() + "\n";
}

std::string format_direct_message(const InboxMessage& m) {
    JsonWriter w = one_line();
    w.begin_object().field("type", "PRIV");
    write_snr(w, m);
    w.field("pubkey_prefix", m.pubkey_prefix).field("path_hash_mode", m.path_hash_mode);
    w.field("path_len", m.path_len).field("txt_type", m.txt_type);
    w.field("sender_timestamp", m.sender_timestamp);
    /* A room server's post: the tool prints its author's signature between
     * the stamp and the text. */
    if (m.txt_type == 2 && !m.signature.empty()) w.field("signature", m.signature);
    w.field("text", m.text).end_object();
    return w.text() + "\n";
}

std::string recv(RadioState& state) {
    auto message = pop_message(state);
    return message ? format_received(*message) : std::string();
}

std::string error_object(const char* error, const char* member, const std::string& value) {
    JsonWriter w = one_line();
    w.begin_object().field("error", error).field(member, value).end_object();
    return w.text() + "\n";
}

std::string send_channel(RadioState& state, const std::string& word, const std::string& channel_arg,
                         const std::string& text, long long now) {
    auto idx = find_channel(state, channel_arg);
    if (!idx) return error_object("channel not found", "channel", channel_arg);
    std::string prefix = state.node_name + ": ";
    std::size_t room = prefix.size() < kChannelSendLimit ? kChannelSendLimit - prefix.size() : 0;
    std::string on_air = cut_utf8(text, room);
    record_send(state, SentRecord{word, *idx, "", "", on_air});
    answer_channel_send(state, *idx, on_air, now);
    return "{}\n";
}

std::string expected_ack(const RadioState& state, const Contact& contact, const std::string& text) {
    char ack[9];
    // Runs and sends of this run make it differ between two equal messages.
    std::string seed = std::to_string(state.run_count) + "/" + std::to_string(state.send_count);
    std::snprintf(ack, sizeof ack, "%08x", fnv1a(contact.public_key + text, fnv1a(seed)));
    return ack;
}

// The acks the radio pushes after a direct send: the stray ones set up for
// it, then the recipient's own, if it acknowledges.
void hear_acks(RadioState& state, const Contact& contact, const std::string& reply) {
    for (const std::string& code : state.stray_acks) state.pending_acks.push_back(PendingAck{code, kAckTripTimeMs});
    state.stray_acks.clear();
    if (!contact.acks) return;
    const std::string member = "\"expected_ack\": \"";
    std::size_t at = reply.find(member);
    if (at != std::string::npos)
        state.pending_acks.push_back(PendingAck{reply.substr(at + member.size(), 8), kAckTripTimeMs,
                                                state.ack_late_waits > 0 ? state.ack_late_waits + 1 : 0});
    state.ack_late_waits = 0;
}

// The first ack pushed, whatever message it is for, as the real tool prints
// it; none within the wait gives its one-line timeout. The wait holds the
// state lock: nothing else may use the radio's port meanwhile anyway.
std::string wait_ack(RadioState& state) {
    auto came = [](const PendingAck& ack) { return ack.comes_in_wait == 0; };
    auto come = std::find_if(state.pending_acks.begin(), state.pending_acks.end(), came);
    if (come == state.pending_acks.end()) {
        // This wait is one nearer for the late ones: one may come during it.
        for (PendingAck& ack : state.pending_acks) ack.comes_in_wait -= 1;
        come = std::find_if(state.pending_acks.begin(), state.pending_acks.end(), came);
    }
    if (come == state.pending_acks.end()) {
        if (state.ack_wait_ms > 0) g_usleep(gulong(state.ack_wait_ms) * 1000);
        return one_line().begin_object().field("error", "Timeout waiting ack").end_object().text() + "\n";
    }
    PendingAck ack = *come;
    state.pending_acks.erase(come);
    JsonWriter w = pretty();
    w.begin_object().field("code", ack.code).field("trip_time", ack.trip_time_ms).end_object();
    return w.text() + "\n";
}

std::string send_direct(RadioState& state, const std::string& dest, const std::string& text, long long now) {
    const Contact* contact = find_contact(state, dest);
    // The tool hands a whole-byte key prefix to the radio unchecked: the
    // radio refuses one it has no contact for.
    bool radio_prefix = dest.size() >= kPrefixHexDigits && dest.size() % 2 == 0 && is_hex(dest);
    if (!contact && radio_prefix) return "Error sending message: {'error_code': 2}\n";
    if (!contact) return error_object("unknown destination", "dest", dest);
    if (text.size() > kDirectSendLimit) return "Error sending message: {'error_code': 3}\n";
    JsonWriter w = pretty();
    // The real tool prints the radio's routing flag: 1 when the contact has
    // no known path and the message goes out by flood, 0 when routed.
    int flood = contact->out_path_len < 0 ? 1 : 0;
    w.begin_object().field("type", flood).field("expected_ack", expected_ack(state, *contact, text));
    w.field("suggested_timeout", state.suggested_timeout_ms).end_object();
    record_send(state, SentRecord{"msg", -1, contact->public_key, contact->adv_name, text});
    hear_acks(state, *contact, w.text());
    answer_direct_send(state, *contact, text, now);
    // A room this radio is logged in to keeps a plain message as a post of
    // ours; it sends it to nobody who wrote it.
    if (contact->type == 3 && contact->logged_in)
        add_room_post(state, *find_contact_mutable(state, contact->public_key),
                      RoomPost{to_lower_ascii(state.public_key.substr(0, 8)), text, now});
    return w.text() + "\n";
}

// A remote command (txt_type 1) to a repeater or sensor: the tool prints
// the radio's SENT with the code 00000000 that no ack ever carries; the
// node's answer is queued by the test (queue-priv --txt-type 1).
std::string send_remote_command(RadioState& state, const std::string& dest, const std::string& text) {
    const Contact* contact = find_contact(state, dest);
    bool radio_prefix = dest.size() >= kPrefixHexDigits && dest.size() % 2 == 0 && is_hex(dest);
    if (!contact && radio_prefix) return "Error sending cmd: {'error_code': 2}\n";
    if (!contact) return error_object("contact destination", "dest", dest);
    JsonWriter w = pretty();
    int flood = contact->out_path_len < 0 ? 1 : 0;
    w.begin_object().field("type", flood).field("expected_ack", "00000000");
    w.field("suggested_timeout", kSuggestedTimeoutMs).end_object();
    record_send(state, SentRecord{"cmd", -1, contact->public_key, contact->adv_name, text});
    return w.text() + "\n";
}

// `login NODE PASSWORD`: a room server, repeater or sensor lets us in on
// its password, or (a blank one) when it knows us already; a room then
// sends the posts this radio has not had.  The real tool waits for the
// radio's LOGIN_SUCCESS alone: a wrong password (which servers do not
// answer) and a node out of reach print the same.
std::string login(RadioState& state, const std::string& dest, const std::string& password) {
    Contact* node = find_contact_mutable(state, dest);
    if (!node) return error_object("contact unknown", "name", dest);
    std::string expected = !node->password.empty() ? node->password
                                                    : node->type == 3 ? "hello" : "password";
    bool in = node->type != 1 && (password == expected || (password.empty() && node->logged_in));
    if (!in) return "Login failed : Error or Timeout waiting response\n";
    node->logged_in = true;
    if (node->type == 3) push_room_posts(state, *node);
    JsonWriter w = pretty();
    w.begin_object().field("login_success", true).end_object();
    return w.text() + "\n";
}

// `logout NODE`: the radio's OK, printed as its payload; nothing changes on
// the server.
std::string logout(RadioState& state, const std::string& dest) {
    if (!find_contact(state, dest)) return "{\"error\": \"unknown contact\"}\n";
    return "{}\n";
}

// The radio's first free slot takes the channel; the tool prints nothing when
// it was set and "Error adding channel" when it was not.
std::string add_channel(RadioState& state, const std::vector<std::string>& args) {
    if (args.size() > 1 && args[1].size() != 32) return "Error adding channel\n";
    for (int idx = 0; idx < slot_count(state); ++idx)
        if (state.channels[std::size_t(idx)].empty()) {
            set_channel(state, idx, args.at(0));
            return {};
        }
    return "Error adding channel\n";
}

// A slot by number or name; emptied, it is no channel any more.
std::string remove_channel(RadioState& state, const std::string& channel_arg) {
    auto idx = find_channel(state, channel_arg);
    bool numeric = !channel_arg.empty() && std::all_of(channel_arg.begin(), channel_arg.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
    if (!idx && numeric) {
        long long n = std::stoll(channel_arg.substr(0, 9));
        if (n < slot_count(state)) idx = int(n);
    }
    if (!idx) return "Error deleting channel\n";
    set_channel(state, *idx, "");
    return {};
}

}  // namespace

std::string sync_msgs(RadioState& state) {
    std::string out = "[";
    while (auto message = pop_message(state)) {
        std::string line = format_received(*message);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        out += (out.size() > 1 ? ",\n" : "") + line;
    }
    return out + "]\n";
}

std::string channel_secret_hex(const std::string& name) {
    if (name.empty()) return std::string(32, '0');
    if (name == "Public") return kPublicChannelSecret;
    return sha256_hex(name).substr(0, 32);
}

std::string channel_hash_hex(const std::string& secret_hex) {
    auto secret = hex_decode(secret_hex);
    return sha256_hex(secret ? *secret : secret_hex).substr(0, 2);
}

namespace {

std::string sha256_bytes(const std::string& bytes) {
    auto digest = hex_decode(sha256_hex(bytes));
    return digest ? *digest : std::string();
}

// The first four bytes of a SHA-256, read little-endian, as meshcore_py's
// pkt_hash and msg_hash are.
long long hash32(const std::string& bytes) {
    std::string digest = sha256_bytes(bytes);
    unsigned long long value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | (unsigned char)digest[std::size_t(i)];
    return (long long)value;
}

std::string le32(long long value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(char((value >> (8 * i)) & 0xff));
    return bytes;
}

std::string byte_hex(int value) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", value & 0xff);
    return hex;
}

}  // namespace

std::string heard_channel_packet(const RadioState& state, int channel_idx, const std::string& on_air,
                                 long long timestamp, const std::string& path, double snr, int rssi,
                                 long long heard_at) {
    const std::string& name = state.channels.at(std::size_t(channel_idx));
    std::string secret = channel_secret_hex(name);
    std::string chan_hash = channel_hash_hex(secret);
    // [stamp, flags, text] zero padded to whole 16-byte blocks, "encrypted".
    std::string plain = le32(timestamp) + std::string(1, '\0') + on_air;
    std::string crypted;
    while (crypted.size() < (plain.size() + 15) / 16 * 16) crypted += sha256_bytes(secret + plain + crypted);
    crypted.resize((plain.size() + 15) / 16 * 16);
    std::string mac = sha256_bytes(secret + crypted).substr(0, 2);
    std::string pkt_payload = hex_encode(*hex_decode(chan_hash) + mac + crypted);
    std::size_t hops = path.size() / 2;
    std::string payload = "15" + byte_hex(int(hops)) + path + pkt_payload;
    std::string raw_hex = byte_hex(int(snr * 4)) + byte_hex(rssi) + payload;
    JsonWriter w = one_line();
    w.begin_object().field("raw_hex", raw_hex).field("recv_time", heard_at).field("snr", snr).field("rssi", rssi);
    w.field("payload", payload).field("payload_length", (long long)(payload.size() / 2)).field("header", 21);
    w.field("route_type", 1).field("route_typename", "FLOOD").field("payload_type", 5);
    w.field("payload_typename", "GRP_TXT").field("payload_ver", 0).field("path_len", (long long)hops);
    w.field("path_hash_size", 1).field("path", path).field("pkt_payload", pkt_payload);
    w.field("pkt_hash", hash32(*hex_decode(pkt_payload))).field("chan_hash", chan_hash);
    w.field("cipher_mac", hex_encode(mac)).field("crypted", hex_encode(crypted));
    w.field("chan_name", name).field("message", on_air).field("msg_hash", hash32(le32(timestamp) + on_air));
    w.field("sender_timestamp", timestamp).field("attempt", 0).field("txt_type", 0).end_object();
    return w.text() + "\n";
}

std::string format_received(const InboxMessage& message) {
    switch (message.kind) {
        case MessageKind::Channel: return format_channel_message(message);
        case MessageKind::Direct: return format_direct_message(message);
        case MessageKind::Raw: break;
    }
    const std::string& raw = message.raw;
    return (!raw.empty() && raw.back() == '\n') ? raw : raw + "\n";
}

std::string run_command(RadioState& state, const Command& command, long long now) {
    const std::string& word = command.word;
    const auto& args = command.args;
    if (word == "infos") return infos(state);
    if (word == "get_channels") return get_channels(state);
    if (word == "recv") return recv(state);
    if (word == "sync_msgs") return sync_msgs(state);
    if (word == "contacts") return contacts(state);
    if (word == "public") return send_channel(state, word, "0", args.at(0), now);
    if (word == "chan") return send_channel(state, word, args.at(0), args.at(1), now);
    if (word == "msg") return send_direct(state, args.at(0), args.at(1), now);
    if (word == "cmd") return send_remote_command(state, args.at(0), args.at(1));
    if (word == "login") return login(state, args.at(0), args.at(1));
    if (word == "logout") return logout(state, args.at(0));
    if (word == "add_channel") return add_channel(state, args);
    if (word == "remove_channel") return remove_channel(state, args.at(0));
    // The radio's bare OK, which the tool prints as the empty object.
    if (word == "advert") return "{}\n";
    if (word == "wait_ack" || word == "wa") return wait_ack(state);
    // Whole seconds, as the real tool's int(); a run ending in `sleep 0`
    // (the plugin's guard against a last word "chat") waits not at all.
    if (word == "sleep") {
        const std::string& seconds = args.at(0);
        if (!seconds.empty() && seconds.size() < 4 &&
            seconds.find_first_not_of("0123456789") == std::string::npos)
            g_usleep(gulong(std::stoi(seconds)) * G_USEC_PER_SEC);
    }
    return {};
}

// An ack is printed only by a `wait_ack` that runs when it comes; it comes
// right after its send, so any other command after the send loses it.
std::string run_chain(RadioState& state, const std::vector<Command>& chain, long long now) {
    std::string out;
    for (const auto& command : chain) {
        if (command.word != "wait_ack" && command.word != "wa") lose_acks_that_came(state);
        std::string reply = run_command(state, command, now);
        if (!take_quiet_fault(state, command.word)) out += reply;
    }
    return out;
}

}  // namespace sim
