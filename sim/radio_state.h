// The simulated radio: everything one state file holds, and the rules the
// radio applies to it. Tests link this library and drive it directly; the
// stand-in tool and the control program are thin layers over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace sim {

constexpr std::size_t kInboxCapacity = 16;
constexpr std::size_t kReceivedChannelTextLimit = 165;
constexpr std::size_t kReceivedDirectTextLimit = 160;
constexpr std::size_t kChannelSendLimit = 160;  // "NODENAME: " included
constexpr std::size_t kDirectSendLimit = 160;
constexpr std::size_t kPrefixHexDigits = 12;
constexpr std::size_t kPublicKeyHexDigits = 64;
constexpr int kDirectRoutePathLen = 255;
// The real tool's `wait_ack` waits this long for an ack, fixed.
constexpr int kAckWaitMs = 5000;
// The radio's "suggested_timeout" for a direct send, in ms.
constexpr int kSuggestedTimeoutMs = 3000;
// How long a contact that acks takes to (the radio's trip time, ms).
constexpr int kAckTripTimeMs = 1200;

enum class MessageKind { Channel, Direct, Raw };

struct InboxMessage {
    MessageKind kind = MessageKind::Channel;
    int channel_idx = 0;              // Channel
    std::string pubkey_prefix;        // Direct: 12 lowercase hex digits
    int path_len = 0;
    int path_hash_mode = 0;
    std::optional<double> snr;        // empty: stored before a client connected
    int txt_type = 0;
    long long sender_timestamp = 0;
    std::string text;                 // any bytes
    std::uint32_t txt_hash = 0;       // Channel
    std::string signature;            // Direct, txt_type 2: a room post's author, 8 hex
    std::string raw;                  // Raw: printed by recv exactly as is
};

// A post a room server keeps: its author's key prefix (8 hex, what the
// room signs it with), the text and when it was written.
struct RoomPost {
    std::string author;
    std::string text;
    long long timestamp = 0;
};

struct Contact {
    Contact() = default;
    Contact(std::string key, std::string name, int type_, long long advert, int path_len)
        : public_key(std::move(key)), adv_name(std::move(name)), type(type_), last_advert(advert),
          out_path_len(path_len) {}

    std::string public_key;  // 64 lowercase hex digits
    std::string adv_name;
    int type = 1;            // 1 chat node, 2 repeater, 3 room, 4 sensor
    long long last_advert = 0;
    int out_path_len = -1;   // hops of the route the radio keeps; -1 none (flood)
    std::string out_path;    // the hops' hashes, hex, one byte each
    double adv_lat = 0.0;    // advertised position; both 0 when none
    double adv_lon = 0.0;
    bool acks = true;        // acknowledges direct messages it gets
    // Room servers, repeaters and sensors: the password a login needs
    // (empty: the firmware's default, "hello" for a room, "password" else).
    std::string password;
    bool logged_in = false;  // a login succeeded (the server keeps us in its ACL)
    // Rooms: the posts it keeps, and the newest one this radio was sent.
    std::vector<RoomPost> posts;
    long long sync_since = 0;
};

// An ack the radio pushed: the code of the message acknowledged.
struct PendingAck {
    std::string code;        // 8 hex digits, as `msg` printed it in "expected_ack"
    int trip_time_ms = kAckTripTimeMs;
    int comes_in_wait = 0;   // 0: it came; N: during the Nth `wait_ack` from now (a long way back)
};

struct SentRecord {
    std::string command;     // "chan", "public", "msg" or "cmd"
    int channel = -1;        // chan/public
    std::string dest;        // msg: the contact's full public key
    std::string dest_name;   // msg: the contact's name
    std::string text;        // what went on air (after the radio's cut)
    long long at_ms = 0;     // when the radio took it: wall clock, ms
};

enum class FaultKind {
    Delay, Hang, Exit, Signal, Empty, Garbage, Huge, InvalidUtf8, ErrorLine, JsonError,
    // The radio refuses the command with a firmware error code (the arg).
    RadioError,
    // The real tool's forms when there is no radio: each prints on standard
    // output and standard error what meshcore-cli 1.6 prints.
    Busy, Denied, Silent,
    // A radio that took a send's frame and answered nothing: the tool's
    // form for it (the text may be on air).
    Unanswered,
    // The library's link to the radio dropped under the tool (a Bluetooth
    // radio gone): its complaint on standard error as the command tries to
    // send, then, after the tool's wait (ARG ms), the unanswered form.
    LinkLost,
    // One command of a chain prints nothing, wherever it stands in the
    // chain, and the rest goes on (its --command names it; it never
    // replaces the run as the others do).
    Quiet,
    // The tool answers, then does not end: it hangs, a child of it keeps
    // the output open, or it stops itself.
    PrintHang, ForkHold, Stop
};

struct Fault {
    FaultKind kind = FaultKind::Empty;
    long long arg = 0;       // delay/huge: amount, exit/radio-error: code, signal: number
    int remaining = 1;       // runs it still hits
    std::string command;     // only runs whose first command word is this; "" for any
};

struct ChannelBot {
    int channel_idx = 0;
    std::string name;
};

struct DirectBot {
    std::string name;
    std::string public_key;
};

// A repeat of a channel message this radio sends, as the radio hears it
// from a repeater: the copy's path (the repeaters' hashes, hex), its SNR and
// RSSI, and how long after the send it comes.
struct SendEcho {
    std::string path;
    double snr = 6.0;
    int rssi = -80;
    int delay_ms = 100;
};

struct RadioSettings {
    int tx_power = 22;
    double radio_freq = 869.525;
    // Fast settings, so that parts paced by air time (~0.1 s) keep tests quick.
    double radio_bw = 500.0;
    int radio_sf = 7;
    int radio_cr = 5;
    double adv_lat = 0.0;
    double adv_lon = 0.0;
};

struct RadioState {
    std::string node_name = "SimRadio";
    std::string public_key;
    bool old_style_channels = false;       // list empty slots in get_channels
    std::vector<std::string> channels;     // one name per slot, "" when empty
    RadioSettings radio;
    std::vector<Contact> contacts;
    std::vector<InboxMessage> inbox;       // oldest first
    // Log entries this change adds. The logs themselves are files of their
    // own (run_logs.h), so a loaded state has none here and save_state
    // appends these: what a run costs does not grow with the runs before it.
    std::vector<SentRecord> sent;
    std::vector<std::vector<std::string>> argv_log;
    long long run_count = 0;
    long long overlap_count = 0;
    long long send_count = 0;              // every send the radio made
    int latency_ms = 0;
    std::vector<Fault> faults;             // oldest first
    std::vector<ChannelBot> channel_bots;
    std::vector<DirectBot> direct_bots;
    // Acks pushed to the tool that no `wait_ack` has taken yet. The tool
    // prints an ack only while a `wait_ack` runs: any other command, or a new
    // run of the tool, loses what came before.
    std::vector<PendingAck> pending_acks;
    // Acks of other messages (codes) that arrive with the next direct send,
    // ahead of its own.
    std::vector<std::string> stray_acks;
    int ack_wait_ms = kAckWaitMs;  // tests shorten the tool's fixed wait
    // The next direct send's ack comes only after this many `wait_ack`s
    // timed out (once; 0: promptly).
    int ack_late_waits = 0;
    int suggested_timeout_ms = kSuggestedTimeoutMs;  // what `msg` reports
    // The repeats heard of every channel message sent (none: no repeater
    // in range), and packets heard from elsewhere: lines of the tool's
    // packet log, taken by a session that prints the log.
    std::vector<SendEcho> send_echoes;
    std::vector<std::string> heard;
    // What the radio pushed of its contacts meanwhile, "advert KEY" or
    // "path_update KEY" (0x80, 0x81): a session prints each when told to
    // (`set print_adverts on`, `set print_path_updates on`).
    std::vector<std::string> contact_pushes;
};

struct RadioOptions {
    std::string node_name = "SimRadio";
    std::string public_key;  // empty: a random one
    int slot_count = 8;
    bool old_style_channels = false;
};

// A fresh radio with channel 0 "Public" and nothing else.
RadioState new_radio(const RadioOptions& options);
std::string random_public_key();

// Inbox: texts are cut to what the radio would have stored, and a full inbox
// drops its oldest channel message (or its oldest message if none is one).
void queue_message(RadioState& state, InboxMessage message);
std::optional<InboxMessage> pop_message(RadioState& state);
InboxMessage channel_message(int channel_idx, std::string text, long long timestamp);
InboxMessage direct_message(std::string pubkey_prefix, std::string text, long long timestamp);
InboxMessage raw_message(std::string bytes);

// Contacts: a destination is a key prefix when it is hex (12+ digits: only
// ever a prefix), else a name (any case); the first match wins, as in the tool.
const Contact* find_contact(const RadioState& state, std::string_view dest);
const Contact* find_contact_by_key(const RadioState& state, std::string_view public_key);
void put_contact(RadioState& state, Contact contact);

// The acks that came while no `wait_ack` ran: the tool printed nothing of
// them, and they are gone.  Late ones have not come yet.
void lose_acks_that_came(RadioState& state);
bool remove_contact(RadioState& state, std::string_view public_key);

// Channels: a slot number, or an exact channel name.
std::optional<int> find_channel(const RadioState& state, std::string_view number_or_name);
int slot_count(const RadioState& state);
bool set_channel(RadioState& state, int idx, std::string name);  // false if out of range

// Faults: the first queued fault that applies to a run starting with
// `first_command` is used up by one run and returned.
std::optional<Fault> take_fault(RadioState& state, std::string_view first_command);
// Takes a `quiet` fault for `command` (a command word anywhere in a chain).
bool take_quiet_fault(RadioState& state, std::string_view command);
const char* fault_kind_name(FaultKind kind);
std::optional<FaultKind> fault_kind_from_name(std::string_view name);
bool fault_kind_takes_arg(FaultKind kind);

// Bots answer what the radio sends, so demos and tests see replies.
void add_channel_bot(RadioState& state, int channel_idx, std::string name);
void add_direct_bot(RadioState& state, std::string name, std::string public_key);
void answer_channel_send(RadioState& state, int channel_idx, std::string_view text, long long now);
void answer_direct_send(RadioState& state, const Contact& contact, std::string_view text, long long now);

// Room servers: a post is kept; one written by somebody else goes to this
// radio at once when it is logged in (as a signed direct message).
void add_room_post(RadioState& state, Contact& room, RoomPost post);
// Every kept post newer than the last one sent, not written by this radio,
// queued as the room's signed direct messages.  The number queued.
std::size_t push_room_posts(RadioState& state, Contact& room);
Contact* find_contact_mutable(RadioState& state, std::string_view dest);

std::string key_prefix(std::string_view public_key);

// What went on air: logged, and counted for the acks of later sends.
void record_send(RadioState& state, SentRecord record);

// ---- the state file on disk ----
// Every load-modify-save runs under flock(2) on "PORT.lock", and saves go
// through a temporary file and rename(2): a reader never sees half a file
// and concurrent runs never lose an update.

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool state_exists(const std::string& port);

// Reads without the lock: renames are atomic, so this sees one whole version.
RadioState load_state(const std::string& port);

// Holds PORT.lock while alive. Blocks until the lock is free.
class StateLock {
public:
    explicit StateLock(const std::string& port);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_ = -1;
};

// Caller must hold the StateLock for `port`. Appends the state's new log
// entries to the logs, then writes the state.
void save_state(const std::string& port, const RadioState& state);

// Lock, load, let `change` modify, save. Nothing is saved if `change` throws.
void update_state(const std::string& port, const std::function<void(RadioState&)>& change);

// Lock and write `state` over whatever the port held, its logs emptied.
void replace_state(const std::string& port, const RadioState& state);

}  // namespace sim
