#include "faults.h"

#include "json_writer.h"
#include "text_bytes.h"

#include <array>
#include <csignal>

namespace sim {

namespace {

constexpr std::size_t kFillerChunk = 64 * 1024;

void write_filler(long long bytes, const OutputSink& sink) {
    // Lines of filler: plausible log noise, never valid JSON.
    static const std::string line = "filler filler filler filler filler filler filler filler filler filler\n";
    std::string chunk;
    while (chunk.size() + line.size() <= kFillerChunk) chunk += line;
    long long left = bytes;
    while (left > 0) {
        std::size_t piece = left < (long long)chunk.size() ? std::size_t(left) : chunk.size();
        sink(std::string_view(chunk).substr(0, piece));
        left -= (long long)piece;
    }
}

std::string invalid_utf8_line() {
    // Built by hand: the JSON writer would (rightly) refuse to emit these bytes.
    return "{\"type\": \"CHAN\", \"SNR\": 5.0, \"channel_idx\": 0, \"path_hash_mode\": 0, \"path_len\": 1, "
           "\"txt_type\": 0, \"sender_timestamp\": 1766250000, "
           "\"text\": \"Mallory: bad \xff\xfe bytes \xc3\x28 and \xe2\x82\", \"txt_hash\": 4242}\n";
}

std::string json_error(const std::string& first_word) {
    JsonWriter w;
    w.begin_object().field("error", "timeout").field("command", first_word).end_object();
    return w.text() + "\n";
}

struct SignalName {
    const char* name;
    int number;
};

constexpr std::array<SignalName, 14> kSignals{{
    {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"ILL", SIGILL}, {"ABRT", SIGABRT},
    {"FPE", SIGFPE}, {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},
    {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"BUS", SIGBUS},
}};

}  // namespace

bool fault_replaces_output(FaultKind kind) {
    switch (kind) {
        case FaultKind::Empty:
        case FaultKind::Garbage:
        case FaultKind::Huge:
        case FaultKind::InvalidUtf8:
        case FaultKind::ErrorLine:
        case FaultKind::JsonError: return true;
        default: return false;
    }
}

void write_fault_output(const Fault& fault, const std::string& port, const std::string& first_word,
                        const OutputSink& sink) {
    switch (fault.kind) {
        case FaultKind::Garbage: sink("garbage from the radio, this is not JSON at all\n"); break;
        case FaultKind::Huge: write_filler(fault.arg, sink); break;
        case FaultKind::InvalidUtf8: sink(invalid_utf8_line()); break;
        case FaultKind::ErrorLine:
            sink("Error: [Errno 16] could not open port " + port + ": [Errno 16] Device or resource busy: '" +
                 port + "'\n");
            break;
        case FaultKind::JsonError: sink(json_error(first_word)); break;
        default: break;
    }
}

std::optional<int> parse_signal(std::string_view text) {
    if (auto number = parse_integer(text)) {
        if (*number > 0 && *number < NSIG) return int(*number);
        return std::nullopt;
    }
    std::string name = text.substr(0, 3) == "SIG" ? std::string(text.substr(3)) : std::string(text);
    for (const auto& entry : kSignals)
        if (equals_ignore_case(name, entry.name)) return entry.number;
    return std::nullopt;
}

}  // namespace sim
