// The control program: sets up and inspects a simulated radio for tests
// and the demo. `args` excludes the program name: PORT VERB ARGS...
#pragma once

#include <string>
#include <vector>

namespace sim {

int run_control(const std::vector<std::string>& args);

}  // namespace sim
