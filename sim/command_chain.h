// How the tool reads its argv: short options first (getopt style), then a
// chain of commands, each taking a fixed number of words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr const char* kDefaultPort = "/dev/ttyUSB0";

struct Command {
    std::string word;
    std::vector<std::string> args;
};

struct Invocation {
    bool json = false;
    bool help = false;
    std::string port = kDefaultPort;
    std::string baud = "115200";
    std::string first_word;       // the first word after the options, command or not
    std::vector<Command> chain;   // the commands before any that could not be read
    std::string option_error;     // set when the options could not be read
    std::string chain_error;      // why the chain stopped early, if it did
};

// Number of words a command takes, or nothing for a word that is no command.
std::optional<int> command_arity(std::string_view word);

// `args` excludes the program name.
Invocation parse_invocation(const std::vector<std::string>& args);

}  // namespace sim
