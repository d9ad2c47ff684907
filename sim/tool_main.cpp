// The stand-in meshcore-cli: behaves like the real tool against a simulated
// radio whose state lives in the file named by -s.
#include "tool_run.h"

int main(int argc, char** argv) {
    return sim::run_tool(std::vector<std::string>(argv + 1, argv + argc));
}
