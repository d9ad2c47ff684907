// The stand-in's interactive session: started without a command, it reads
// `$$CMD ARGS` lines on stdin and prints what the real tool prints around
// them (banner, prompts with carriage returns, echoed lines, replies), plus
// the radio's messages as they arrive.
#pragma once

#include "command_chain.h"

#include <string>
#include <vector>

namespace sim {

// Runs until `quit`, end of input or a fault ends it; the exit status.
int run_session(const Invocation& inv, const std::vector<std::string>& args);

// The interactive mode a run enters after its commands when its last word
// is "chat", "im" or "interactive", as the real tool's does: its start-up
// fetches and prints every waiting message, then it reads standard input
// (the null device for the plugin's runs: it ends at once).
int run_interactive_after_commands(const Invocation& inv);

}  // namespace sim
