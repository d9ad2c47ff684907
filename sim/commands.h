// What each tool command does to the radio and prints, as the real tool
// prints it with -j.
#pragma once

#include "command_chain.h"
#include "radio_state.h"

#include <string>
#include <vector>

namespace sim {

// Runs the commands in turn and returns everything they print.
std::string run_chain(RadioState& state, const std::vector<Command>& chain, long long now);
std::string run_command(RadioState& state, const Command& command, long long now);

// One received message exactly as `recv` prints it (newline included).
std::string format_received(const InboxMessage& message);
// Every waiting message, oldest first, as a JSON array of `recv`'s lines.
std::string sync_msgs(RadioState& state);

// What the tool's packet log (`set json_log_rx on`) prints for a channel
// message the radio heard on slot `channel_idx`: `on_air` is the text as
// the sender's radio put it ("NAME: text"), `path` the repeaters' hashes the
// copy came through (hex).  The real tool's record in its key order, one
// line; the cipher bytes stand in for AES (the same for every copy of one
// message, as on air), the hashes are computed as meshcore_py computes them.
std::string heard_channel_packet(const RadioState& state, int channel_idx, const std::string& on_air,
                                 long long timestamp, const std::string& path, double snr, int rssi,
                                 long long heard_at);

// The 32-hex secret and 2-hex hash the radio reports for a channel name.
std::string channel_secret_hex(const std::string& name);
std::string channel_hash_hex(const std::string& secret_hex);

}  // namespace sim
