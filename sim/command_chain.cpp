/*
 * Turns the argument words into an Invocation in two passes that share one index: leading option
 * clusters first, then commands, each followed by its own words. A fixed table gives each
 * command's word count, which read_chain uses to find where the next command starts. Failures are
 * returned as text in option_error or chain_error, not thrown. An option error stops everything
 * before the chain is read; a chain error keeps the commands already parsed.
 */
#include "command_chain.h"

#include <array>
#include <utility>

namespace sim {

namespace {

struct Arity {
    const char* word;
    int words;
};

// `chat`, `im` and `interactive` do nothing as commands; as the last word
// of a run they start the interactive mode after the chain (tool_run.cpp).
constexpr std::array<Arity, 20> kCommands{{
    {"infos", 0}, {"get_channels", 0}, {"recv", 0}, {"sync_msgs", 0}, {"contacts", 0},
    {"public", 1}, {"chan", 2}, {"msg", 2}, {"cmd", 2}, {"add_channel", 2}, {"remove_channel", 1},
    {"advert", 0}, {"login", 2}, {"logout", 1}, {"wait_ack", 0}, {"wa", 0}, {"sleep", 1},
    {"chat", 0}, {"im", 0}, {"interactive", 0},
}};

// As the real tool reads it: `add_channel #name` and a last `add_channel NAME`
// take one word, any other `add_channel NAME` a key as well.
int words_taken(const std::string& word, int arity, const std::vector<std::string>& args, std::size_t i) {
    if (word != "add_channel") return arity;
    // The size test must come first, since the name may be missing. A missing name yields 1, so
    // read_chain then reports the shortage.
    bool hashtag = i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] == '#';
    return (hashtag || i + 2 >= args.size()) ? 1 : 2;
}

// A lone "-" is too short to count and so ends the options.
bool is_option_word(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// Reads one cluster such as "-j", "-js", "-s/dev/x". Returns false on error.
bool read_option_cluster(const std::vector<std::string>& args, std::size_t& i, Invocation& inv) {
    const std::string& arg = args[i];
    for (std::size_t c = 1; c < arg.size(); ++c) {
        char option = arg[c];
        if (option == 'j') { inv.json = true; continue; }
        if (option == 'h') { inv.help = true; continue; }
        if (option != 's' && option != 'b') {
            inv.option_error = std::string("option -") + option + " not recognized";
            return false;
        }
        // The rest of the cluster is the value, so "-sj" sets the port to "j" and leaves json
        // alone.
        std::string value = arg.substr(c + 1);
        if (value.empty()) {
            if (i + 1 >= args.size()) {
                inv.option_error = std::string("option -") + option + " requires argument";
                return false;
            }
            // Moves the caller's index onto the value; the loop in read_options then steps past
            // it.
            value = args[++i];
        }
        (option == 's' ? inv.port : inv.baud) = std::move(value);
        return true;
    }
    return true;
}

std::size_t read_options(const std::vector<std::string>& args, Invocation& inv) {
    std::size_t i = 0;
    for (; i < args.size() && is_option_word(args[i]); ++i) {
        if (args[i] == "--") return i + 1;
        if (!read_option_cluster(args, i, inv)) return args.size();
    }
    return i;
}

void read_chain(const std::vector<std::string>& args, std::size_t i, Invocation& inv) {
    while (i < args.size()) {
        const std::string& word = args[i];
        auto arity = command_arity(word);
        // Tests for presence, not for zero: "infos" holds 0 and passes.
        if (!arity) {
            inv.chain_error = "unknown command : " + word;
            return;
        }
        arity = words_taken(word, *arity, args, i);
        // Keeps the iterators below within args. For a final "msg bob", 1 word remains where 2 are
        // needed.
        if (args.size() - i - 1 < std::size_t(*arity)) {
            inv.chain_error = "command " + word + " needs " + std::to_string(*arity) + " argument(s)";
            return;
        }
        Command command{word, {}};
        command.args.assign(args.begin() + long(i) + 1, args.begin() + long(i) + 1 + *arity);
        inv.chain.push_back(std::move(command));
        // "chan 0 hi" at index 0 moves on to 3.
        i += 1 + std::size_t(*arity);
    }
}

}  // namespace

std::optional<int> command_arity(std::string_view word) {
    for (const auto& command : kCommands)
        if (word == command.word) return command.words;
    return std::nullopt;
}

Invocation parse_invocation(const std::vector<std::string>& args) {
    Invocation inv;
    std::size_t first_command = read_options(args, inv);
    if (!inv.option_error.empty()) return inv;
    // Stored before the chain is read, so it survives an unknown command.
    if (first_command < args.size()) inv.first_word = args[first_command];
    read_chain(args, first_command, inv);
    return inv;
}

}  // namespace sim
