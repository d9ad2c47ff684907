#include "tool_run.h"

#include "busy_guard.h"
#include "command_chain.h"
#include "commands.h"
#include "faults.h"
#include "radio_state.h"
#include "session.h"
#include "session_reader.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <unistd.h>

namespace sim {

namespace {

constexpr int kBrokenSimulationStatus = 2;

const char* const kUsage =
    "meshcore-cli (stand-in for tests): meshcore-cli [-j] [-s PORT] [-b BAUD] [-h] COMMAND ARGS...\n"
    "  commands: infos, get_channels, recv, sync_msgs, contacts, public TEXT, chan N|NAME TEXT,\n"
    "            msg DEST TEXT, wait_ack, add_channel NAME [KEY], remove_channel N|NAME\n"
    "  without a command: an interactive session reading $$COMMAND lines\n";

void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // reader went away: nothing left to tell anyone
        text.remove_prefix(std::size_t(n));
    }
}

void out(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void err(std::string_view text) { write_fd(STDERR_FILENO, text); }

void log_line(const char* level, const std::string& text) {
    write_fd(STDERR_FILENO, std::string(level) + ":meshcore:" + text + "\n");
}

void sleep_ms(long long ms) {
    if (ms > 0) g_usleep(gulong(ms) * 1000);
}

[[noreturn]] void hang_forever() {
    for (;;) ::pause();
}

[[noreturn]] void die_by_signal(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // only if the signal does not kill by default
}

long long now_seconds() { return (long long)std::time(nullptr); }

struct RunStart {
    std::optional<Fault> fault;
    int latency_ms = 0;
    bool finished = false;  // the command already ran inside the first update
    std::string output;
};

void record_run(RadioState& state, const std::vector<std::string>& args, bool overlapped) {
    state.argv_log.push_back(args);
    state.run_count += 1;
    lose_acks_that_came(state);  // pushed to a tool that is gone
    if (overlapped) state.overlap_count += 1;
}

// The first update logs the run and picks up its fault. When nothing makes
// the run wait, the commands run in the same update: one load and one save.
RunStart start_run(const Invocation& inv, const std::vector<std::string>& args, bool overlapped) {
    RunStart start;
    update_state(inv.port, [&](RadioState& state) {
        record_run(state, args, overlapped);
        start.fault = take_fault(state, inv.first_word);
        start.latency_ms = state.latency_ms;
        if (start.fault || start.latency_ms > 0) return;
        start.output = run_chain(state, inv.chain, now_seconds());
        start.finished = true;
    });
    return start;
}

void finish(const Invocation& inv, const std::string& output) {
    out(output);
    if (!inv.chain_error.empty()) log_line("ERROR", inv.chain_error);
}

int run_commands(const Invocation& inv) {
    std::string output;
    update_state(
        inv.port, [&](RadioState& state) { output = run_chain(state, inv.chain, now_seconds()); });
    finish(inv, output);
    return 0;
}

// The commands run against a copy that is never saved.
int run_without_saving(const Invocation& inv, int status) {
    RadioState state = load_state(inv.port);
    finish(inv, run_chain(state, inv.chain, now_seconds()));
    return status;
}

// The commands run for real and their output is flushed; then the tool does
// not end as it should.
int answer_then(const Invocation& inv, FaultKind kind) {
    run_commands(inv);
    switch (kind) {
        case FaultKind::PrintHang: hang_forever();
        case FaultKind::ForkHold:
            // The child keeps standard output and error open after the tool
            // itself has exited, as a helper process the tool started would.
            if (::fork() == 0) {
                sleep_ms(3600 * 1000LL);
                ::_exit(0);
            }
            return 0;
        default:
            ::raise(SIGSTOP);
            return 0;
    }
}

int apply_fault(const Invocation& inv, const Fault& fault) {
    switch (fault.kind) {
        case FaultKind::Delay: sleep_ms(fault.arg); return run_commands(inv);
        case FaultKind::PrintHang:
        case FaultKind::ForkHold:
        case FaultKind::Stop: return answer_then(inv, fault.kind);
        case FaultKind::Hang: hang_forever();
        case FaultKind::Exit: return run_without_saving(inv, int(fault.arg));
        case FaultKind::Signal: die_by_signal(int(fault.arg));
        default: break;
    }
    write_fault_output(fault, inv.port, inv.first_word, out, err);
    return 0;
}

int run_on_radio(const Invocation& inv, const std::vector<std::string>& args) {
    BusyGuard busy(inv.port);
    RunStart start = start_run(inv, args, busy.overlapped());
    if (start.finished) {
        finish(inv, start.output);
        return 0;
    }
    sleep_ms(start.latency_ms);
    if (start.fault) return apply_fault(inv, *start.fault);
    return run_commands(inv);
}

// -h and unreadable options never reach the radio, but tests still want to
// see that the run happened.
int run_without_radio(const Invocation& inv, const std::vector<std::string>& args) {
    if (state_exists(inv.port)) {
        BusyGuard busy(inv.port);
        update_state(
            inv.port, [&](RadioState& state) { record_run(state, args, busy.overlapped()); });
    }
    if (inv.help) out(kUsage);
    else log_line("ERROR", inv.option_error);
    return 0;
}


// `login NODE $` asks for the password: the real tool reads it with
// prompt_toolkit from standard input (a pipe: it warns so), one line, the
// text as typed, and draws the prompt on standard output, one asterisk per
// character, wrapped at the width it assumes, each drawn line ending in a
// carriage return.  End of input cancels the prompt and with it the rest of
// the chain, which is cut there.
constexpr std::size_t kPromptWidth = 80;

std::optional<std::string> read_password_line() {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        if (c == '\n' || c == '\r') return line;
        line += c;
    }
}

void ask_passwords(Invocation& inv) {
    bool warned = false;
    for (std::size_t at = 0; at < inv.chain.size(); ++at) {
        Command& command = inv.chain[at];
        if (command.word != "login" || command.args.size() < 2 || command.args[1] != "$") continue;
        if (!warned && !::isatty(STDIN_FILENO)) err("Warning: Input is not a terminal (fd=0).\n");
        warned = true;
        out("Password:\r\n\r\n           Password: ");
        std::optional<std::string> typed = read_password_line();
        if (!typed) {
            out("\r\n");
            log_line("ERROR", "Cancelled");
            inv.chain.resize(at);
            return;
        }
        if (first_key_press(*typed)) {
            // A key press edits the line in the real reader: not modelled.
            out("\r\n");
            log_line("ERROR", "stand-in: a key press in the password is not modelled");
            inv.chain.resize(at);
            return;
        }
        glong chars = g_utf8_validate(typed->data(), gssize(typed->size()), nullptr)
                          ? g_utf8_strlen(typed->c_str(), -1)
                          : glong(typed->size());
        std::string drawn;
        for (glong i = 0; i < chars; ++i) {
            if (i && (i + 22) % glong(kPromptWidth) == 0) drawn += "\r\n";
            drawn += '*';
        }
        out(drawn + "\r\n");
        command.args[1] = *typed;
    }
}

}  // namespace

int run_tool(const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);
    Invocation inv = parse_invocation(args);
    try {
        if (inv.help || !inv.option_error.empty()) return run_without_radio(inv, args);
        if (!state_exists(inv.port)) {
            write_port_failure(2, inv.port, out, err);
            return 0;
        }
        if (inv.first_word.empty()) return run_session(inv, args);
        ask_passwords(inv);
        int status = run_on_radio(inv, args);
        const std::string& last = args.back();
        if (status == 0 && inv.chain_error.empty() &&
            (last == "chat" || last == "im" || last == "interactive"))
            return run_interactive_after_commands(inv);
        return status;
    } catch (const StateError& error) {
        write_fd(STDERR_FILENO, std::string("meshcore-cli stand-in: ") + error.what() + "\n");
        return kBrokenSimulationStatus;
    }
}

}  // namespace sim
