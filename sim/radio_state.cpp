/*
 * Applies the rules of the simulated radio to a RadioState that the caller holds; it touches no
 * file. Messages are built by channel_message, direct_message or raw_message, then go through
 * queue_message, which cuts the text and makes room, until pop_message takes the oldest. Bot
 * replies and room posts take the same way into the inbox. Contact keys are lowercased by
 * put_contact, and the exact key comparisons elsewhere rely on that. Faults wait in a list and are
 * used up as runs or commands match them.
 */
#include "radio_state.h"

#include "text_bytes.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace sim {

namespace {

constexpr double kDefaultSnr = 5.0;
constexpr double kBotSnr = 7.5;

// Raw messages have no limit of their own; queue_message never asks for one.
std::size_t received_text_limit(MessageKind kind) {
    return kind == MessageKind::Direct ? kReceivedDirectTextLimit : kReceivedChannelTextLimit;
}

// The inbox must not be empty, since the fallback erases its first element. Direct and raw
// messages are given up only when no channel message is left.
void drop_one_for_room(std::vector<InboxMessage>& inbox) {
    auto oldest_channel = std::find_if(inbox.begin(), inbox.end(), [](const InboxMessage& m) {
        return m.kind == MessageKind::Channel;
    });
    inbox.erase(oldest_channel != inbox.end() ? oldest_channel : inbox.begin());
}

bool fault_applies(const Fault& fault, std::string_view first_command) {
    if (fault.kind == FaultKind::Quiet) return false;  // hits a command, not a run
    return fault.command.empty() || fault.command == first_command;
}

struct FaultName {
    FaultKind kind;
    const char* name;
    bool takes_arg;
};

// Links each fault kind to its name and to whether it needs an argument. A new FaultKind needs a
// row here and a larger array size, or fault_entry answers with the first row, "delay".
constexpr std::array<FaultName, 20> kFaultNames{{
    {FaultKind::Delay, "delay", true},
    {FaultKind::Hang, "hang", false},
    {FaultKind::Exit, "exit", true},
    {FaultKind::Signal, "signal", true},
    {FaultKind::Empty, "empty", false},
    {FaultKind::Garbage, "garbage", false},
    {FaultKind::Huge, "huge", true},
    {FaultKind::InvalidUtf8, "invalid-utf8", false},
    {FaultKind::ErrorLine, "error-line", false},
    {FaultKind::JsonError, "json-error", false},
    {FaultKind::RadioError, "radio-error", true},
    {FaultKind::Busy, "busy", false},
    {FaultKind::Denied, "denied", false},
    {FaultKind::Silent, "silent", false},
    {FaultKind::Unanswered, "unanswered", false},
    {FaultKind::LinkLost, "link-lost", true},
    {FaultKind::Quiet, "quiet", false},
    {FaultKind::PrintHang, "print-hang", false},
    {FaultKind::ForkHold, "fork-hold", false},
    {FaultKind::Stop, "stop", false},
}};

const FaultName& fault_entry(FaultKind kind) {
    for (const auto& entry : kFaultNames)
        if (entry.kind == kind) return entry;
    return kFaultNames[0];
}

}  // namespace

// Eight random 32-bit words of eight hex digits each give the 64 digits of a public key, already
// in lowercase.
std::string random_public_key() {
    std::string key;
    for (int i = 0; i < 8; ++i) {
        // Eight digits and the terminating zero.
        char word[9];
        g_snprintf(word, sizeof word, "%08x", g_random_int());
        key += word;
    }
    return key;
}

RadioState new_radio(const RadioOptions& options) {
    RadioState state;
    state.node_name = options.node_name;
    state.public_key = options.public_key.empty() ? random_public_key() : to_lower_ascii(options.public_key);
    state.old_style_channels = options.old_style_channels;
    // At least one slot is made even for a count of 0 or less, because the next line writes to
    // slot 0.
    state.channels.assign(std::size_t(std::max(1, options.slot_count)), "");
    state.channels[0] = "Public";
    return state;
}

void queue_message(RadioState& state, InboxMessage message) {
    // Raw messages keep their bytes in raw, not text, and are stored uncut.
    if (message.kind != MessageKind::Raw)
        message.text = cut_utf8(message.text, received_text_limit(message.kind));
    // Room is made before the push, so the new message is never the one dropped. Only one goes per
    // call: a full inbox of 16 drops to 15 and is back at 16.
    if (state.inbox.size() >= kInboxCapacity) drop_one_for_room(state.inbox);
    state.inbox.push_back(std::move(message));
}

std::optional<InboxMessage> pop_message(RadioState& state) {
    if (state.inbox.empty()) return std::nullopt;
    InboxMessage message = std::move(state.inbox.front());
    state.inbox.erase(state.inbox.begin());
    return message;
}

InboxMessage channel_message(int channel_idx, std::string text, long long timestamp) {
    InboxMessage message;
    message.kind = MessageKind::Channel;
    message.channel_idx = channel_idx;
    message.path_len = 1;
    message.snr = kDefaultSnr;
    message.sender_timestamp = timestamp;
    // Computed before text is moved away below. The mask clears the top bit, so the hash also fits
    // a signed 32-bit integer.
    message.txt_hash = fnv1a(text, std::uint32_t(timestamp)) & 0x7FFFFFFFu;
    message.text = std::move(text);
    return message;
}

InboxMessage direct_message(std::string pubkey_prefix, std::string text, long long timestamp) {
    InboxMessage message;
    message.kind = MessageKind::Direct;
    // Lowercased but not shortened: callers pass the 12-digit prefix, as key_prefix makes it.
    message.pubkey_prefix = to_lower_ascii(pubkey_prefix);
    message.path_len = kDirectRoutePathLen;
    message.path_hash_mode = -1;
    message.snr = kDefaultSnr;
    message.sender_timestamp = timestamp;
    message.text = std::move(text);
    return message;
}

InboxMessage raw_message(std::string bytes) {
    InboxMessage message;
    message.kind = MessageKind::Raw;
    message.raw = std::move(bytes);
    return message;
}

// As meshcore-cli reads `msg DEST`: whole bytes of 12 or more hex digits
// are a key prefix of which the radio uses the first 6 bytes; any other hex
// is tried as a key prefix before it is tried as a name; the first match wins.
const Contact* find_contact(const RadioState& state, std::string_view dest) {
    bool hex = !dest.empty() && is_hex(dest);
    // A full 64-digit key is cut to its first 12 digits too, so it finds the first contact that
    // shares them. With 13 digits nothing is cut: all of them must match, and a name is tried
    // afterwards.
    if (hex && dest.size() >= kPrefixHexDigits && dest.size() % 2 == 0) dest = dest.substr(0, kPrefixHexDigits);
    if (hex) {
        for (const auto& contact : state.contacts)
            if (starts_with_ignore_case(contact.public_key, dest)) return &contact;
        // Twelve digits were meant as a key, so a contact that happens to have them as its name is
        // not found. Shorter hex such as "cafe" goes on to the names.
        if (dest.size() == kPrefixHexDigits) return nullptr;
    }
    for (const auto& contact : state.contacts)
        if (names_equal_ignore_case(contact.adv_name, dest)) return &contact;
    return nullptr;
}

// Compares the whole key, unlike find_contact, so a prefix finds nothing.
const Contact* find_contact_by_key(const RadioState& state, std::string_view public_key) {
    for (const auto& contact : state.contacts)
        if (equals_ignore_case(contact.public_key, public_key)) return &contact;
    return nullptr;
}

// Adds a contact or replaces the one with the same key. The replacement keeps its place in the
// list, which matters because lookups take the first match, but every field is overwritten,
// including posts and login. Pointers from find_contact may dangle after an append.
void put_contact(RadioState& state, Contact contact) {
    contact.public_key = to_lower_ascii(contact.public_key);
    for (auto& existing : state.contacts) {
        if (existing.public_key == contact.public_key) {
            existing = std::move(contact);
            return;
        }
    }
    state.contacts.push_back(std::move(contact));
}

// Returns whether a contact was there. Erasing shifts the later contacts, so pointers obtained
// earlier must not be used afterwards.
bool remove_contact(RadioState& state, std::string_view public_key) {
    auto& contacts = state.contacts;
    auto old_size = contacts.size();
    contacts.erase(std::remove_if(contacts.begin(), contacts.end(),
                                  [&](const Contact& c) { return equals_ignore_case(c.public_key, public_key); }),
                   contacts.end());
    return contacts.size() != old_size;
}

int slot_count(const RadioState& state) { return int(state.channels.size()); }

std::optional<int> find_channel(const RadioState& state, std::string_view number_or_name) {
    // Text made only of digits is read as a slot number and never as a name, so a channel called
    // "7" is reached only through its slot.
    bool numeric = !number_or_name.empty() &&
                   std::all_of(number_or_name.begin(), number_or_name.end(), [](char c) { return g_ascii_isdigit(c); });
    if (numeric) {
        auto idx = parse_integer(number_or_name);
        // No test for negative numbers is needed, as a minus sign is not a digit. A number that
        // does not parse, is past the last slot or names an empty slot finds nothing.
        if (!idx || *idx >= slot_count(state) || state.channels[std::size_t(*idx)].empty()) return std::nullopt;
        return int(*idx);
    }
    // Empty slots are skipped, so an empty name does not match one. With duplicate names the
    // lowest slot wins.
    for (int idx = 0; idx < slot_count(state); ++idx)
        if (!state.channels[std::size_t(idx)].empty() && state.channels[std::size_t(idx)] == number_or_name)
            return idx;
    return std::nullopt;
}

// An empty name frees the slot; the number of slots stays as new_radio set it.
bool set_channel(RadioState& state, int idx, std::string name) {
    if (idx < 0 || idx >= slot_count(state)) return false;
    state.channels[std::size_t(idx)] = std::move(name);
    return true;
}

std::optional<Fault> take_fault(RadioState& state, std::string_view first_command) {
    auto& faults = state.faults;
    auto it = std::find_if(faults.begin(), faults.end(),
                           [&](const Fault& f) { return fault_applies(f, first_command); });
    if (it == faults.end()) return std::nullopt;
    // Copied first, because the erase below invalidates the iterator. The copy still has the count
    // from before this run: with 3 remaining, the caller sees 3 and the list keeps 2.
    Fault taken = *it;
    if (--it->remaining <= 0) faults.erase(it);
    return taken;
}

// The counterpart of take_fault for single commands: it looks only at quiet faults, which
// take_fault passes over, so neither uses up the other's entries.
bool take_quiet_fault(RadioState& state, std::string_view command) {
    auto& faults = state.faults;
    auto it = std::find_if(faults.begin(), faults.end(), [&](const Fault& f) {
        return f.kind == FaultKind::Quiet && (f.command.empty() || f.command == command);
    });
    if (it == faults.end()) return false;
    if (--it->remaining <= 0) faults.erase(it);
    return true;
}

const char* fault_kind_name(FaultKind kind) { return fault_entry(kind).name; }

bool fault_kind_takes_arg(FaultKind kind) { return fault_entry(kind).takes_arg; }

std::optional<FaultKind> fault_kind_from_name(std::string_view name) {
    for (const auto& entry : kFaultNames)
        if (name == entry.name) return entry.kind;
    return std::nullopt;
}

// Adding the same name to the same channel again does nothing; otherwise each message would be
// echoed twice. Different names on one channel all answer.
void add_channel_bot(RadioState& state, int channel_idx, std::string name) {
    for (const auto& bot : state.channel_bots)
        if (bot.channel_idx == channel_idx && bot.name == name) return;
    state.channel_bots.push_back({channel_idx, std::move(name)});
}

void add_direct_bot(RadioState& state, std::string name, std::string public_key) {
    // answer_direct_send compares this key exactly with the contact's, so both must be lowercase.
    public_key = to_lower_ascii(public_key);
    // The bot must also be a contact, or no direct message could be addressed to it. Name and key
    // are copied here because they are moved into the bot list below. A contact that already has
    // this key is replaced whole.
    put_contact(state, Contact{public_key, name, 1, 0, -1});
    auto& bots = state.direct_bots;
    // Keeps one bot per key, so adding it again under another name renames it and each message
    // still gets one reply.
    bots.erase(std::remove_if(bots.begin(), bots.end(),
                              [&](const DirectBot& b) { return b.public_key == public_key; }),
               bots.end());
    bots.push_back({std::move(name), std::move(public_key)});
}

void answer_channel_send(RadioState& state, int channel_idx, std::string_view text, long long now) {
    for (const auto& bot : state.channel_bots) {
        if (bot.channel_idx != channel_idx) continue;
        // The name goes into the text, as a channel message has no sender field: bot "Bob" answers
        // "hi" with "Bob: echo: hi". queue_message may still cut the result.
        InboxMessage reply = channel_message(channel_idx, bot.name + ": echo: " + std::string(text), now);
        reply.snr = kBotSnr;
        queue_message(state, std::move(reply));
    }
}

void answer_direct_send(RadioState& state, const Contact& contact, std::string_view text, long long now) {
    for (const auto& bot : state.direct_bots) {
        // Contacts without a bot get no answer. The reply carries no name, because its key prefix
        // already tells who sent it.
        if (bot.public_key != contact.public_key) continue;
        InboxMessage reply = direct_message(key_prefix(bot.public_key), "echo: " + std::string(text), now);
        reply.snr = kBotSnr;
        queue_message(state, std::move(reply));
    }
}

Contact* find_contact_mutable(RadioState& state, std::string_view dest) {
    const Contact* found = find_contact(state, dest);
    if (!found) return nullptr;
    // Turns the const pointer into an index and takes the same element through the mutable state.
    // The result is valid only until the contact list changes.
    return &state.contacts[std::size_t(found - state.contacts.data())];
}

// A real room keeps its last 32 posts.
constexpr std::size_t kRoomPostsKept = 32;

// After a post stamped 100, one that comes with 90 is stored as 101. push_room_posts depends on
// this, since it compares each stamp with the newest one already sent.
void add_room_post(RadioState& state, Contact& room, RoomPost post) {
    // A room stamps each post later than the one before (its sync point).
    if (!room.posts.empty() && post.timestamp <= room.posts.back().timestamp)
        post.timestamp = room.posts.back().timestamp + 1;
    room.posts.push_back(std::move(post));
    // The oldest posts go first, whether or not this radio has been sent them.
    if (room.posts.size() > kRoomPostsKept)
        room.posts.erase(room.posts.begin(), room.posts.end() - kRoomPostsKept);
    // Without a login the post just stays in the room; a later push_room_posts still finds it, as
    // sync_since has not moved.
    if (room.logged_in) push_room_posts(state, room);
}

std::size_t push_room_posts(RadioState& state, Contact& room) {
    // Authors are stored as 8 hex digits, so the radio's own key is cut to the same length before
    // comparing.
    std::string own = to_lower_ascii(state.public_key.substr(0, 8));
    std::size_t queued = 0;
    for (const RoomPost& post : room.posts) {
        if (post.timestamp <= room.sync_since || post.author == own) continue;
        InboxMessage message = direct_message(key_prefix(room.public_key), post.text, post.timestamp);
        // Marks the message as a signed room post, whose author is in signature; the key prefix is
        // that of the room.
        message.txt_type = 2;
        message.signature = post.author;
        message.path_len = kDirectRoutePathLen;
        message.path_hash_mode = -1;
        queue_message(state, std::move(message));
        ++queued;
    }
    // Moves past every kept post, the radio's own included, so calling this again without a new
    // post queues nothing.
    for (const RoomPost& post : room.posts) room.sync_since = std::max(room.sync_since, post.timestamp);
    return queued;
}

// A key shorter than 12 digits comes back whole, in lowercase.
std::string key_prefix(std::string_view public_key) {
    return to_lower_ascii(public_key.substr(0, kPrefixHexDigits));
}

void record_send(RadioState& state, SentRecord record) {
    // Overwrites whatever time the caller put in the record.
    record.at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    state.sent.push_back(std::move(record));
    // The running total is kept apart from sent, which holds only the entries added by this
    // change, so its size is not the number of sends.
    state.send_count += 1;
}

// An ack with comes_in_wait 0 is dropped, while one with 2 stays with its count unchanged.
void lose_acks_that_came(RadioState& state) {
    state.pending_acks.erase(std::remove_if(state.pending_acks.begin(), state.pending_acks.end(),
                                            [](const PendingAck& ack) { return ack.comes_in_wait <= 0; }),
                             state.pending_acks.end());
}

}  // namespace sim
