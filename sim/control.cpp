/*
 * Turns one command line, PORT VERB ARGS, into a change to the simulated radio at that port or a
 * report on it. run_control looks the verb up in a table and hands its handler the remaining words
 * as VerbArgs. Handlers that change the radio pass a closure to update_state, create starts a new
 * radio through replace_state, and the inspecting verbs load the state or a log and print to
 * standard output. Bad input travels as a UsageError up to run_control, which answers with the
 * verb's usage line and exit status 2.
 */
#include "control.h"

#include "commands.h"

#include "faults.h"
#include "json_writer.h"
#include "radio_state.h"
#include "run_logs.h"
#include "text_bytes.h"
#include "verb_args.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <iostream>

namespace sim {

namespace {

// One day, 86,400,000 ms. That fits an int, which the handlers below rely on when they narrow the
// parsed long long.
constexpr long long kMaxMillis = 24LL * 3600 * 1000;
// The most slots create accepts, so slot indexes stop at 254. Whether an index exists on a given
// radio is a separate question, which channel, remove_channel and hear put to its state.
constexpr long long kMaxSlots = 255;

using Handler = std::function<void(const std::string& port, VerbArgs& args)>;

// One row of the verb table. The usage text is printed in the full list and again after a
// UsageError from this verb, so it has to follow what the handler reads.
struct Verb {
    const char* name;
    const char* usage;
    Handler handler;
};

void print(const std::string& line) { std::cout << line << '\n'; }

// A check that needs the stored state, such as whether a slot or a contact exists, has to sit
// inside fn and reports its failure by throwing UsageError from there.
void change(const std::string& port, const std::function<void(RadioState&)>& fn) { update_state(port, fn); }

JsonWriter compact() { return JsonWriter(JsonStyle{0, true, false}); }

// ---- radio set-up ----

void create(const std::string& port, VerbArgs& args) {
    args.read_options({"--name", "--key", "--slots"}, {"--old-style"});
    // The fallbacks below are read from this object, so an option left out keeps the value a plain
    // RadioOptions has.
    RadioOptions options;
    options.node_name = args.get("--name", options.node_name);
    if (args.has("--key")) options.public_key = hex_argument(args.get("--key"), "--key", kPublicKeyHexDigits);
    options.slot_count = int(args.get_integer("--slots", options.slot_count, 1, kMaxSlots));
    options.old_style_channels = args.has("--old-style");
    // The new radio is built from the options alone and takes nothing over from an earlier one,
    // which is why this does not go through change.
    replace_state(port, new_radio(options));
}

void set_name(const std::string& port, VerbArgs& args) {
    std::string name = args.take("NODE");
    args.expect_no_more();
    change(port, [&](RadioState& s) { s.node_name = name; });
}

// The radio's own advertised position, as `infos` reports it.
void set_position(const std::string& port, VerbArgs& args) {
    args.read_options({"--lat", "--lon"}, {});
    // A coordinate left out becomes 0 and does not keep its former value: set-position --lat 48
    // puts the radio at 48, 0.
    double lat = args.get_number("--lat", 0.0), lon = args.get_number("--lon", 0.0);
    args.expect_no_more();
    change(port, [&](RadioState& s) {
        s.radio.adv_lat = lat;
        s.radio.adv_lon = lon;
    });
}

void set_lora(const std::string& port, VerbArgs& args) {
    args.read_options({"--sf", "--bw", "--cr"}, {});
    // The fallbacks come from a fresh RadioSettings, not from the radio's present state. So
    // set-lora --sf 9 also puts radio_bw and radio_cr back to their defaults.
    RadioSettings d;
    int sf = int(args.get_integer("--sf", d.radio_sf, 5, 12));
    double bw = args.get_number("--bw", d.radio_bw);
    int cr = int(args.get_integer("--cr", d.radio_cr, 5, 8));
    args.expect_no_more();
    change(port, [&](RadioState& s) {
        s.radio.radio_sf = sf;
        s.radio.radio_bw = bw;
        s.radio.radio_cr = cr;
    });
}

void channel(const std::string& port, VerbArgs& args) {
    std::string idx_text = args.take("IDX");
    std::string name = args.take("NAME");
    args.expect_no_more();
    int idx = int(integer_argument(idx_text, "IDX", 0, kMaxSlots - 1));
    change(port, [&](RadioState& s) {
        // The range check above only knows the largest possible radio; set_channel refuses an
        // index beyond this one's slots. With 40 slots, index 40 passes integer_argument and fails
        // here.
        if (!set_channel(s, idx, name)) throw UsageError("IDX is past the radio's " + std::to_string(slot_count(s)) + " slots");
    });
}

void remove_channel(const std::string& port, VerbArgs& args) {
    int idx = int(integer_argument(args.take("IDX"), "IDX", 0, kMaxSlots - 1));
    args.expect_no_more();
    change(port, [&](RadioState& s) {
        // An empty name is what clears a slot, so removal shares set_channel's index check with
        // the channel verb.
        if (!set_channel(s, idx, "")) throw UsageError("IDX is past the radio's slots");
    });
}

void contact(const std::string& port, VerbArgs& args) {
    std::string name = args.take("NAME");
    std::string key = hex_argument(args.take("PUBKEY64"), "PUBKEY64", kPublicKeyHexDigits);
    args.read_options({"--type", "--last-advert", "--path", "--lat", "--lon"}, {"--no-ack"});
    Contact c{key, name, int(args.get_integer("--type", 1, 0, 255)), (long long)std::time(nullptr), -1};
    c.last_advert = args.get_integer("--last-advert", c.last_advert, 0, 0xFFFFFFFFLL);
    if (args.has("--path")) {
        // One byte of hash per hop, as radios in path hash mode 0 keep it;
        // an empty path is a neighbour heard directly.
        c.out_path = args.get("--path");
        // The text's own length is passed as the number of digits wanted, so this call only tests
        // the characters. An odd count gets past it and is caught by the next check.
        if (!c.out_path.empty()) c.out_path = hex_argument(c.out_path, "--path", c.out_path.size());
        if (c.out_path.size() % 2 != 0) throw UsageError("--path must be whole bytes of hex");
        // Two hex digits make one hop: --path a1b2c3 gives 3. An empty --path gives 0, which
        // differs from leaving the option out, where the length keeps the value c was built with.
        c.out_path_len = int(c.out_path.size() / 2);
    }
    c.adv_lat = args.get_number("--lat", 0.0);
    c.adv_lon = args.get_number("--lon", 0.0);
    c.acks = !args.has("--no-ack");
    change(port, [&](RadioState& s) { put_contact(s, std::move(c)); });
}

// A room server's (or a repeater's, a sensor's) log-in password.
void node_password(const std::string& port, VerbArgs& args) {
    std::string node = args.take("NODE");
    std::string password = args.take("PASSWORD");
    args.expect_no_more();
    change(port, [&](RadioState& s) {
        // The node must already be a contact. The pointer leads into the state being updated, so
        // the password is written in place and the pointer must not be kept after the closure
        // ends.
        Contact* c = find_contact_mutable(s, node);
        if (!c) throw UsageError("no contact " + node);
        c->password = password;
    });
}

// A post on a room server, by a contact (name or key) or a key prefix.
void room_post(const std::string& port, VerbArgs& args) {
    std::string room_name = args.take("ROOM");
    std::string text = args.take("TEXT");
    args.read_options({"--author", "--timestamp"}, {});
    change(port, [&](RadioState& s) {
        Contact* room = find_contact_mutable(s, room_name);
        if (!room || room->type != 3) throw UsageError(room_name + " is no room server");
        // The author is settled in steps: the room's own key by default, then the key of a contact
        // if the text finds one, and otherwise the text itself as a key prefix. A contact wins
        // when the text could be either.
        std::string author = args.get("--author", room->public_key);
        if (const Contact* by = find_contact(s, author)) author = by->public_key;
        if (author.size() < 8 || !is_hex(author)) throw UsageError("--author must be a contact or 8+ hex digits");
        long long when = args.get_integer("--timestamp", (long long)std::time(nullptr), 0, 0xFFFFFFFFLL);
        // Just the first 8 digits are kept, in lower case, so a full key and its prefix name the
        // same author: ABCDEF0123 is stored as abcdef01.
        add_room_post(s, *room, RoomPost{to_lower_ascii(author.substr(0, 8)), text, when});
    });
}

void remove_contact_verb(const std::string& port, VerbArgs& args) {
    std::string key = hex_argument(args.take("PUBKEY64"), "PUBKEY64", kPublicKeyHexDigits);
    args.expect_no_more();
    change(port, [&](RadioState& s) {
        if (!remove_contact(s, key)) throw UsageError("no contact with that key");
    });
}

// ---- inbox ----

void read_message_options(VerbArgs& args, InboxMessage& m) {
    // Each fallback below is the value m was built with, so an option left out keeps it. Callers
    // take their positional words first and call this last, before queueing.
    args.read_options({"--path-len", "--snr", "--txt-type", "--timestamp", "--signature"}, {"--no-snr"});
    if (args.has("--snr") && args.has("--no-snr")) throw UsageError("--snr and --no-snr exclude each other");
    m.path_len = int(args.get_integer("--path-len", m.path_len, 0, 255));
    // Set on every call, even without --path-len, so that the two fields agree: a path_len of
    // kDirectRoutePathLen goes with mode -1, any other length with mode 0.
    m.path_hash_mode = m.path_len == kDirectRoutePathLen ? -1 : 0;
    // This empties the optional, which is not the same as an SNR of 0. With neither option the
    // message keeps the SNR it was built with.
    if (args.has("--no-snr")) m.snr.reset();
    if (args.has("--snr")) m.snr = args.get_number("--snr", 0);
    m.txt_type = int(args.get_integer("--txt-type", m.txt_type, 0, 255));
    m.sender_timestamp = args.get_integer("--timestamp", m.sender_timestamp, 0, 0xFFFFFFFFLL);
    if (args.has("--signature")) m.signature = hex_argument(args.get("--signature"), "--signature", 8);
}

// The closure borrows message by reference, which holds because the parameter lives until change
// returns.
void queue(const std::string& port, InboxMessage message) {
    change(port, [&](RadioState& s) { queue_message(s, message); });
}

void queue_chan(const std::string& port, VerbArgs& args) {
    int idx = int(integer_argument(args.take("IDX"), "IDX", 0, kMaxSlots - 1));
    // Words are taken in the order of the usage line, one take in each statement. Two takes among
    // the arguments of one call would run in an order C++ leaves open, and IDX and TEXT could
    // swap.
    InboxMessage m = channel_message(idx, args.take("TEXT"), (long long)std::time(nullptr));
    read_message_options(args, m);
    queue(port, std::move(m));
}

void queue_priv(const std::string& port, VerbArgs& args) {
    std::string prefix = hex_argument(args.take("PREFIX12"), "PREFIX12", kPrefixHexDigits);
    InboxMessage m = direct_message(prefix, args.take("TEXT"), (long long)std::time(nullptr));
    read_message_options(args, m);
    queue(port, std::move(m));
}

void queue_raw(const std::string& port, VerbArgs& args) {
    std::string line = args.take("LINE");
    args.expect_no_more();
    queue(port, raw_message(line));
}

void queue_raw_hex(const std::string& port, VerbArgs& args) {
    std::string hex = args.take("HEX");
    args.expect_no_more();
    // Hex can carry bytes that a program argument cannot, above all a zero byte, which would end
    // the C string in argv. Empty optional means the digits could not be decoded.
    auto bytes = hex_decode(hex);
    if (!bytes) throw UsageError("HEX must be an even number of hex digits");
    queue(port, raw_message(*bytes));
}

// Repeats: each PATH[:SNR[:RSSI[:DELAY_MS]]] a copy of every channel
// message sent, heard after DELAY_MS; none: nothing comes back.
void echoes(const std::string& port, VerbArgs& args) {
    std::vector<SendEcho> list;
    for (;;) {
        std::string word;
        // take throws when no word is left. Here that is the normal end of the list, so the
        // exception stops the loop and does not reach run_control as an error.
        try {
            word = args.take("PATH");
        } catch (const UsageError&) {
            break;
        }
        std::vector<std::string> fields;
        // Splits at each colon and keeps empty fields. At the last field colon is npos, and the
        // huge count makes substr run to the end of the word: a1b2:5.5:-90 gives a1b2, 5.5 and
        // -90. At least one field results, so fields[0] exists below.
        for (std::size_t start = 0;;) {
            std::size_t colon = word.find(':', start);
            fields.push_back(word.substr(start, colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        SendEcho echo;
        if (!fields[0].empty()) echo.path = hex_argument(fields[0], "PATH", fields[0].size());
        if (fields.size() > 1) echo.snr = std::stod(fields[1]);
        if (fields.size() > 2) echo.rssi = int(integer_argument(fields[2], "RSSI", -128, 127));
        if (fields.size() > 3) echo.delay_ms = int(integer_argument(fields[3], "DELAY_MS", 0, 600000));
        // Without DELAY_MS the copies are spaced by their position. The list does not hold this
        // copy yet, so the first is heard after 100 ms, the second after 200 ms.
        echo.delay_ms = fields.size() > 3 ? echo.delay_ms : int(100 * (list.size() + 1));
        list.push_back(echo);
    }
    // The new list replaces the former one, so the verb without words switches repeats off.
    change(port, [&](RadioState& s) { s.send_echoes = list; });
}

// A channel packet the radio hears now (a peer's message, or a copy of
// ours): TEXT as the sender's radio put it on air ("NAME: text").
void hear(const std::string& port, VerbArgs& args) {
    int idx = int(integer_argument(args.take("IDX"), "IDX", 0, kMaxSlots - 1));
    std::string text = args.take("TEXT");
    args.read_options({"--timestamp", "--path", "--snr", "--rssi"}, {});
    // One reading of the clock serves as the default sender time and as the time of hearing, so
    // the two cannot differ by a tick. --timestamp moves the sender time only.
    long long now = (long long)std::time(nullptr);
    long long stamp = args.get_integer("--timestamp", now, 0, 0xFFFFFFFFLL);
    std::string path = args.has("--path") ? hex_argument(args.get("--path"), "--path", args.get("--path").size()) : "";
    double snr = args.get_number("--snr", 5.0);
    int rssi = int(args.get_integer("--rssi", -75, -128, 127));
    change(port, [&](RadioState& s) {
        // Tested before the packet is built, because the packet is made for the slot that idx
        // names in this radio's state.
        if (std::size_t(idx) >= s.channels.size()) throw UsageError("no such slot");
        s.heard.push_back(heard_channel_packet(s, idx, text, stamp, path, snr, rssi, now));
    });
}

// The radio pushes an advert (0x80: a contact advertised itself) or a
// path update (0x81: a new route to it) for the contact of KEY.
void contact_push(const std::string& port, VerbArgs& args) {
    std::string kind = args.take("KIND");
    if (kind != "advert" && kind != "path_update") throw UsageError("KIND is advert or path_update");
    std::string key = hex_argument(args.take("PUBKEY64"), "PUBKEY64", kPublicKeyHexDigits);
    args.expect_no_more();
    // Kind and key are stored as one string with a single space between them, so whatever reads
    // the entry has to split it there.
    change(port, [&](RadioState& s) { s.contact_pushes.push_back(kind + " " + key); });
}

// ---- inspection ----

void print_sent(const SentRecord& record, bool with_time) {
    JsonWriter w = compact();
    w.begin_object().field("command", record.command);
    // A message to a contact is reported with dest and dest_name, any other command with its
    // channel. Fields appear in the order they are added, and at_ms comes last so that both
    // listings start alike.
    if (record.command == "msg" || record.command == "cmd")
        w.field("dest", record.dest).field("dest_name", record.dest_name);
    else w.field("channel", record.channel);
    w.field("text", record.text);
    if (with_time) w.field("at_ms", record.at_ms);
    w.end_object();
    print(w.text());
}

void print_argv(const std::vector<std::string>& argv) {
    JsonWriter w = compact();
    w.begin_array();
    for (const auto& arg : argv) w.string(arg);
    w.end_array();
    print(w.text());
}

// Makes a Handler from a plain reporting function, which gets the state as const and so cannot
// change it. The lambda holds its own copy of fn, as the verb table keeps the handler long after
// show has returned.
Handler show(std::function<void(const RadioState&)> fn) {
    return [fn](const std::string& port, VerbArgs& args) {
        args.expect_no_more();
        fn(load_state(port));
    };
}

// The logs of a radio that is there: a missing state file is an error here
// too, not an empty log.
Handler show_log(std::function<void(const std::string& port)> fn) {
    return [fn](const std::string& port, VerbArgs& args) {
        args.expect_no_more();
        load_state(port);
        fn(port);
    };
}

// ---- behaviour ----

void latency(const std::string& port, VerbArgs& args) {
    int ms = int(integer_argument(args.take("MS"), "MS", 0, kMaxMillis));
    args.expect_no_more();
    change(port, [&](RadioState& s) { s.latency_ms = ms; });
}

// Reads ARG by what it means for the kind: a signal name or number, a code up to 255, a byte count
// up to 4 GiB, or milliseconds for the other kinds that take one.
long long fault_argument(FaultKind kind, const std::string& text) {
    switch (kind) {
        case FaultKind::Signal: {
            auto sig = parse_signal(text);
            if (!sig) throw UsageError("unknown signal " + text);
            return *sig;
        }
        case FaultKind::Exit:
        case FaultKind::RadioError: return integer_argument(text, "CODE", 0, 255);
        // The LL is needed: shifting a 32-bit int by 32 is undefined. The limit is also why the
        // argument is carried as a long long.
        case FaultKind::Huge: return integer_argument(text, "BYTES", 0, 1LL << 32);
        default: return integer_argument(text, "MS", 0, kMaxMillis);
    }
}

void fault(const std::string& port, VerbArgs& args) {
    std::string kind_name = args.take("KIND");
    auto kind = fault_kind_from_name(kind_name);
    if (!kind) throw UsageError("unknown fault kind " + kind_name);
    Fault f;
    f.kind = *kind;
    // The kind has to be known before ARG can be taken, since it decides both whether there is one
    // and how it is read.
    if (fault_kind_takes_arg(f.kind)) f.arg = fault_argument(f.kind, args.take("ARG"));
    args.read_options({"--count", "--command"}, {});
    // One use unless --count says more. Faults are appended below, so repeated calls build up a
    // list in the order they were given.
    f.remaining = int(args.get_integer("--count", 1, 1, 1000000));
    f.command = args.get("--command");
    change(port, [&](RadioState& s) { s.faults.push_back(f); });
}

void clear_faults(const std::string& port, VerbArgs& args) {
    args.expect_no_more();
    change(port, [&](RadioState& s) { s.faults.clear(); });
}

void bot(const std::string& port, VerbArgs& args) {
    int idx = int(integer_argument(args.take("IDX"), "IDX", 0, kMaxSlots - 1));
    std::string name = args.take("NAME");
    args.expect_no_more();
    change(port, [&](RadioState& s) { add_channel_bot(s, idx, name); });
}

void ack_wait(const std::string& port, VerbArgs& args) {
    long long ms = integer_argument(args.take("MS"), "MS", 0, kMaxMillis);
    args.expect_no_more();
    change(port, [&](RadioState& s) { s.ack_wait_ms = int(ms); });
}

void ack_late(const std::string& port, VerbArgs& args) {
    long long waits = integer_argument(args.take("WAITS"), "WAITS", 0, 100);
    args.expect_no_more();
    change(port, [&](RadioState& s) { s.ack_late_waits = int(waits); });
}

void suggested_timeout(const std::string& port, VerbArgs& args) {
    long long ms = integer_argument(args.take("MS"), "MS", 0, kMaxMillis);
    args.expect_no_more();
    change(port, [&](RadioState& s) { s.suggested_timeout_ms = int(ms); });
}

void stray_ack(const std::string& port, VerbArgs& args) {
    std::string code = hex_argument(args.take("CODE8"), "CODE8", 8);
    args.expect_no_more();
    change(port, [&](RadioState& s) { s.stray_acks.push_back(code); });
}

void dm_bot(const std::string& port, VerbArgs& args) {
    std::string name = args.take("NAME");
    std::string key = hex_argument(args.take("PUBKEY64"), "PUBKEY64", kPublicKeyHexDigits);
    args.expect_no_more();
    change(port, [&](RadioState& s) { add_direct_bot(s, name, key); });
}

// The table is built on the first call and lives as long as the process, so the pointers find_verb
// returns stay valid. A new verb needs a handler and a row here; lookup and the usage list both
// read the table.
const std::vector<Verb>& verbs() {
    static const std::vector<Verb> table = {
        {"create", "create [--name NODE] [--key HEX64] [--slots N] [--old-style]", create},
        {"set-name", "set-name NODE", set_name},
        {"set-position", "set-position --lat X --lon Y", set_position},
        {"set-lora", "set-lora [--sf N] [--bw KHZ] [--cr N]", set_lora},
        {"channel", "channel IDX NAME", channel},
        {"remove-channel", "remove-channel IDX", remove_channel},
        {"contact", "contact NAME PUBKEY64 [--type N] [--last-advert T] [--path HEX] [--lat X --lon Y] [--no-ack]",
         contact},
        {"remove-contact", "remove-contact PUBKEY64", remove_contact_verb},
        {"node-password", "node-password NODE PASSWORD", node_password},
        {"room-post", "room-post ROOM TEXT [--author NAME|HEX8] [--timestamp T]", room_post},
        {"queue-chan", "queue-chan IDX TEXT [--path-len N] [--snr X | --no-snr] [--txt-type N] [--timestamp T]",
         queue_chan},
        {"queue-priv", "queue-priv PREFIX12 TEXT [--path-len N] [--snr X | --no-snr] [--txt-type N] [--timestamp T] [--signature HEX8]",
         queue_priv},
        {"queue-raw", "queue-raw LINE", queue_raw},
        {"echoes", "echoes [PATH[:SNR[:RSSI[:DELAY_MS]]]]...", echoes},
        {"hear", "hear IDX TEXT [--timestamp T] [--path HEX] [--snr X] [--rssi N]", hear},
        {"contact-push", "contact-push advert|path_update PUBKEY64", contact_push},
        {"queue-raw-hex", "queue-raw-hex HEX", queue_raw_hex},
        {"inbox", "inbox", show([](const RadioState& s) { print(std::to_string(s.inbox.size())); })},
        {"sent", "sent", show_log([](const std::string& port) { for (const auto& r : read_sent_log(port)) print_sent(r, false); })},
        {"sent-times", "sent-times", show_log([](const std::string& port) { for (const auto& r : read_sent_log(port)) print_sent(r, true); })},
        {"argv", "argv", show_log([](const std::string& port) { for (const auto& a : read_argv_log(port)) print_argv(a); })},
        {"runs", "runs", show([](const RadioState& s) { print(std::to_string(s.run_count)); })},
        {"overlaps", "overlaps", show([](const RadioState& s) { print(std::to_string(s.overlap_count)); })},
        {"latency", "latency MS", latency},
        {"fault", "fault KIND [ARG] [--count N] [--command CMD]", fault},
        {"clear-faults", "clear-faults", clear_faults},
        {"bot", "bot IDX NAME", bot},
        {"dm-bot", "dm-bot NAME PUBKEY64", dm_bot},
        {"ack-wait", "ack-wait MS", ack_wait},
        {"stray-ack", "stray-ack CODE8", stray_ack},
        {"ack-late", "ack-late WAITS", ack_late},
        {"suggested-timeout", "suggested-timeout MS", suggested_timeout},
    };
    return table;
}

// Written to standard error, so that standard output holds nothing but what a verb reports and a
// script can parse it.
void print_usage() {
    std::cerr << "usage: meshcore-sim PORT VERB ARGS...\n";
    for (const auto& verb : verbs()) std::cerr << "  " << verb.usage << '\n';
    std::cerr << "fault kinds: delay MS, hang, exit CODE, signal SIG, empty, garbage, huge BYTES,\n"
                 "             invalid-utf8, error-line, json-error, radio-error CODE, busy, denied, silent,\n"
                 "             print-hang, fork-hold, stop\n";
}

const Verb* find_verb(const std::string& name) {
    for (const auto& verb : verbs())
        if (name == verb.name) return &verb;
    return nullptr;
}

}  // namespace

// Returns the exit status: 0 when the verb succeeded, 1 when the state could not be used or the
// output not written, 2 for wrong usage. The size check comes first because args[1] and begin() +
// 2 below need both PORT and VERB.
int run_control(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        print_usage();
        return 2;
    }
    const Verb* verb = find_verb(args[1]);
    if (!verb) {
        std::cerr << "meshcore-sim: unknown verb " << args[1] << '\n';
        print_usage();
        return 2;
    }
    VerbArgs verb_args(std::vector<std::string>(args.begin() + 2, args.end()));
    try {
        verb->handler(args[0], verb_args);
    } catch (const UsageError& error) {
        std::cerr << "meshcore-sim " << verb->name << ": " << error.what() << "\nusage: meshcore-sim PORT "
                  << verb->usage << '\n';
        return 2;
    } catch (const StateError& error) {
        std::cerr << "meshcore-sim " << verb->name << ": " << error.what() << '\n';
        return 1;
    }
    // The flush pushes buffered text out before the stream is tested, so a failed write, on a full
    // disk for instance, ends in status 1.
    std::cout.flush();
    return std::cout ? 0 : 1;
}

}  // namespace sim
