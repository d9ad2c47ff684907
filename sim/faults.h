// What an injected fault prints in place of the command's real output.
#pragma once

#include "radio_state.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

using OutputSink = std::function<void(std::string_view)>;

// True for the kinds whose whole effect is the text they print.
bool fault_replaces_output(FaultKind kind);

// Feeds the replacement output to `sink`, in pieces for the huge filler.
void write_fault_output(const Fault& fault, const std::string& port, const std::string& first_word,
                        const OutputSink& sink);

// Parses "9", "KILL" or "SIGKILL"; nothing for an unknown signal.
std::optional<int> parse_signal(std::string_view text);

}  // namespace sim
