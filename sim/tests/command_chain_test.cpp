/*
 * Checks how a command line is split into leading options and a chain of commands, without running
 * anything. Each table row goes through parse_invocation once, and the result is compared by port,
 * by commands and by whether each of the two error strings is filled. A separate test covers
 * first_word, which the table leaves out.
 */
#include "command_chain.h"

#include <gtest/gtest.h>

namespace {

using sim::parse_invocation;

struct ChainCase {
    const char* name;
    std::vector<std::string> args;
    std::string port;
    // Each command as "word|arg|arg".
    std::vector<std::string> commands;
    bool stopped_early;
    bool option_error;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Flattens a command so that whole chains compare and print as plain strings. An empty argument
// still leaves its bar: public with an empty text becomes "public|", which differs from "public"
// with no argument.
std::string joined(const sim::Command& command) {
    std::string text = command.word;
    for (const auto& arg : command.args) text += "|" + arg;
    return text;
}

class CommandChain : public testing::TestWithParam<ChainCase> {};

TEST_P(CommandChain, SplitsIntoCommandsOfFixedWordCounts) {
    const ChainCase& c = GetParam();
    sim::Invocation inv = parse_invocation(c.args);
    EXPECT_EQ(inv.port, c.port);
    std::vector<std::string> commands;
    for (const auto& command : inv.chain) commands.push_back(joined(command));
    EXPECT_EQ(commands, c.commands);
    // Only the presence of an error counts, so its wording may change freely. A chain error keeps
    // the commands read before it: "infos chan 2" still yields infos, though chan lacks its second
    // word.
    EXPECT_EQ(!inv.chain_error.empty(), c.stopped_early) << inv.chain_error;
    EXPECT_EQ(!inv.option_error.empty(), c.option_error) << inv.option_error;
}

// public takes one word, chan and msg take two. In text_is_one_word "hello" is therefore the text,
// and "world" is tried as a command and stops the chain. An option error leaves the chain empty
// and the port at its default, even in unknown_option, where "-s /p" follows the bad option.
INSTANTIATE_TEST_SUITE_P(
    Forms, CommandChain,
    testing::Values(
        ChainCase{"plain", {"-j", "-s", "/p", "-b", "115200", "recv"}, "/p", {"recv"}, false, false},
        ChainCase{"default_port", {"-j", "infos"}, "/dev/ttyUSB0", {"infos"}, false, false},
        ChainCase{"joined_option_value", {"-js/p", "contacts"}, "/p", {"contacts"}, false, false},
        ChainCase{"chain", {"-s", "/p", "infos", "chan", "2", "hi there", "msg", "bob", "yo", "recv"}, "/p",
                  {"infos", "chan|2|hi there", "msg|bob|yo", "recv"}, false, false},
        ChainCase{"text_is_one_word", {"-s", "/p", "public", "hello", "world"}, "/p", {"public|hello"}, true, false},
        ChainCase{"dash_text_after_command", {"-s", "/p", "public", "-j", "chan", "1", "--help"}, "/p",
                  {"public|-j", "chan|1|--help"}, false, false},
        ChainCase{"unknown_command_stops", {"-s", "/p", "recv", "send_direct", "bob", "hi", "recv"}, "/p",
                  {"recv"}, true, false},
        ChainCase{"missing_arguments", {"-s", "/p", "infos", "chan", "2"}, "/p", {"infos"}, true, false},
        ChainCase{"options_stop_at_command", {"recv", "-s", "/p"}, "/dev/ttyUSB0", {"recv"}, true, false},
        ChainCase{"double_dash_ends_options", {"-s", "/p", "--", "-x"}, "/p", {}, true, false},
        ChainCase{"empty_text", {"-s", "/p", "public", ""}, "/p", {"public|"}, false, false},
        ChainCase{"no_commands", {"-j", "-s", "/p"}, "/p", {}, false, false},
        ChainCase{"unknown_option", {"-x", "-s", "/p", "recv"}, "/dev/ttyUSB0", {}, false, true},
        ChainCase{"option_without_value", {"-j", "-s"}, "/dev/ttyUSB0", {}, false, true}),
    [](const testing::TestParamInfo<ChainCase>& info) { return info.param.name; });

// first_word is filled even when the word is no known command, and is empty when only options were
// given.
TEST(CommandChainFirstWord, IsTheWordAfterTheOptionsEvenWhenUnknown) {
    EXPECT_EQ(parse_invocation({"-j", "-s", "/p", "send_direct", "x", "y"}).first_word, "send_direct");
    EXPECT_EQ(parse_invocation({"-j", "-s", "/p", "recv", "infos"}).first_word, "recv");
    EXPECT_EQ(parse_invocation({"-j", "-s", "/p"}).first_word, "");
}

}  // namespace
