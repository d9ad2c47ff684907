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

// Feeds the replacement output to `sink` (standard output) and `errors`
// (standard error), in pieces for the huge filler.
void write_fault_output(const Fault& fault, const std::string& port, const std::string& first_word,
                        const OutputSink& sink, const OutputSink& errors);

// What meshcore-cli 1.6 prints when the port cannot be opened (errno 2: no
// such device, 13: permission denied, 16: busy): one "Error: ..." line on
// standard output and a Python traceback on standard error.
void write_port_failure(int error_number, const std::string& port, const OutputSink& sink,
                        const OutputSink& errors);

// Parses "9", "KILL" or "SIGKILL"; nothing for an unknown signal.
std::optional<int> parse_signal(std::string_view text);

}  // namespace sim
