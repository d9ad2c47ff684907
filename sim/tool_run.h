// One run of the stand-in tool, from argv to exit status.
#pragma once

#include <string>
#include <vector>

namespace sim {

// `args` excludes the program name. Returns the exit status (or never
// returns, for the faults that hang or kill the run).
int run_tool(const std::vector<std::string>& args);

}  // namespace sim
