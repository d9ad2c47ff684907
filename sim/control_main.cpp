// meshcore-sim: sets up and inspects the simulated radio behind the stand-in
// meshcore-cli.
#include "control.h"

int main(int argc, char** argv) {
    return sim::run_control(std::vector<std::string>(argv + 1, argv + argc));
}
