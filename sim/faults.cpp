/*
 * Produces the text that an injected fault puts in place of a command's real output, and reads the
 * signals that faults can name. fault_replaces_output tells a caller whether a kind belongs to
 * this group, and write_fault_output then builds the text from the port, the command's first word
 * and the fault's argument. Output leaves through two callbacks, one for standard output and one
 * for standard error, so nothing here writes to a stream itself. The fault is only read: counting
 * down its uses is left to the caller.
 */
#include "faults.h"

#include "json_writer.h"
#include "text_bytes.h"

#include <glib.h>

#include <array>
#include <csignal>

namespace sim {

namespace {

// Upper bound for one piece of filler, so that output of several GiB never has to be held in
// memory at once.
constexpr std::size_t kFillerChunk = 64 * 1024;

void write_filler(long long bytes, const OutputSink& sink) {
    // Lines of filler: plausible log noise, never valid JSON.
    static const std::string line = "filler filler filler filler filler filler filler filler filler filler\n";
    std::string chunk;
    while (chunk.size() + line.size() <= kFillerChunk) chunk += line;
    long long left = bytes;
    while (left > 0) {
        // The last piece is cut to the exact byte count, even in the middle of a line. A request
        // smaller than one chunk is a single piece, and 0 bytes never enters the loop.
        std::size_t piece = left < (long long)chunk.size() ? std::size_t(left) : chunk.size();
        sink(std::string_view(chunk).substr(0, piece));
        left -= (long long)piece;
    }
}

// Valid JSON in its structure, with three kinds of bad bytes in the text: ff and fe, which UTF-8
// never uses, c3 without a continuation byte, and a three-byte sequence cut short after e2 82. A
// \x escape swallows every hex digit that follows, so the character after each one must not be
// such a digit.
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

// The firmware's error codes, as meshcore_py names them.
const char* error_code_name(long long code) {
    static const char* const names[] = {"ERR_CODE_UNSUPPORTED_CMD", "ERR_CODE_NOT_FOUND",
                                        "ERR_CODE_TABLE_FULL",      "ERR_CODE_BAD_STATE",
                                        "ERR_CODE_FILE_IO_ERROR",   "ERR_CODE_ILLEGAL_ARG"};
    // Codes start at 1 and the array at 0. A code outside 1 to 6 has no name, and radio_error then
    // leaves code_string out.
    return code >= 1 && code <= 6 ? names[code - 1] : nullptr;
}

// What meshcore-cli prints when the radio answers a command with ERROR: its
// own words for the command, then the library's event as Python prints it.
std::string radio_error(long long code, const std::string& first_word) {
    // Python's way of printing a dict, with single quotes, hence no JsonWriter. Code 2 gives
    // {'error_code': 2, 'code_string': 'ERR_CODE_NOT_FOUND'}, code 9 just {'error_code': 9}.
    std::string payload = "{'error_code': " + std::to_string(code);
    if (const char* name = error_code_name(code)) payload += std::string(", 'code_string': '") + name + "'";
    payload += "}";
    std::string what = first_word == "advert"                                              ? "Error sending advert"
                       : first_word == "msg" || first_word == "chan" || first_word == "public" ? "Error sending message"
                                                                                           : "Error " + first_word;
    return what + ": Event(type=<EventType.ERROR: 'command_error'>, payload=" + payload + ", attributes={})\n";
}

struct SignalName {
    const char* name;
    int number;
};

// Names stand without SIG because parse_signal strips it. The size must match the number of rows:
// with fewer rows the rest would have null names, which the comparison there would be handed.
constexpr std::array<SignalName, 14> kSignals{{
    {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT}, {"ILL", SIGILL}, {"ABRT", SIGABRT},
    {"FPE", SIGFPE}, {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},
    {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"BUS", SIGBUS},
}};

}  // namespace

namespace {

// Numbers other than 2 and 13 are reported as busy. os_error_class splits the cases the same way,
// so a new number has to be added to both.
std::string os_error_text(int error_number) {
    switch (error_number) {
        case 2: return "No such file or directory";
        case 13: return "Permission denied";
        default: return "Device or resource busy";
    }
}

std::string os_error_class(int error_number) {
    switch (error_number) {
        case 2: return "FileNotFoundError";
        case 13: return "PermissionError";
        default: return "OSError";
    }
}

// The real traceback, shortened to its first and last frames (the real one
// is about 40 lines).
std::string port_traceback(int error_number, const std::string& port, const std::string& cause) {
    std::string errno_tag = "[Errno " + std::to_string(error_number) + "] ";
    return "Traceback (most recent call last):\n"
           "  File \"/usr/lib/python3/dist-packages/serial/serialposix.py\", line 322, in open\n"
           "    self.fd = os.open(self.portstr, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n" +
           os_error_class(error_number) + ": " + errno_tag + cause + ": '" + port + "'\n"
           "\nDuring handling of the above exception, another exception occurred:\n\n"
           "Traceback (most recent call last):\n"
           "  File \"/usr/lib/python3/dist-packages/serial/serialposix.py\", line 325, in open\n"
           "    raise SerialException(msg.errno, \"could not open port {}: {}\".format(self._port, msg))\n"
           "serial.serialutil.SerialException: " + errno_tag + "could not open port " + port + ": " +
           errno_tag + cause + ": '" + port + "'\n";
}

// A radio that answers nothing: the tool waits 15 s for APP_START's reply
// (a queued `delay` fault models the wait), prints nothing on standard
// output and this on standard error.
constexpr const char* kSilentRadio =
    "ERROR:meshcore:No response from meshcore node, disconnecting\n"
    "ERROR:meshcore:Are you sure your node is a serial companion ?\n"
    "ERROR:meshcore:To connect to a repeater, use -r option.\n";

// A send whose frame the radio took without answering: meshcore_py's
// Event for the reply that never came, as the tool prints it after 15 s.
constexpr const char* kUnansweredSend =
    "Error sending message: Event(type=<EventType.ERROR: 'command_error'>, "
    "payload={'reason': 'no_event_received'}, attributes={})\n";

// What meshcore_py logs when a command finds its Bluetooth link dropped
// (ble_cx.py send, after handle_disconnect cleared the client).
constexpr const char* kLinkLost = "ERROR:meshcore:Client is not connected\n";

}  // namespace

// The traceback goes to standard error before the one-line message goes to standard output. Both
// are built from the same errno tag and cause, so they agree on the reason.
void write_port_failure(int error_number, const std::string& port, const OutputSink& sink,
                        const OutputSink& errors) {
    std::string errno_tag = "[Errno " + std::to_string(error_number) + "] ";
    std::string cause = os_error_text(error_number);
    errors(port_traceback(error_number, port, cause));
    sink("Error: " + errno_tag + "could not open port " + port + ": " + errno_tag + cause + ": '" + port +
         "'\n");
}

// Each kind listed here has its text in write_fault_output, except Empty, whose whole effect is to
// print nothing. A new kind that replaces the output belongs in both switches.
bool fault_replaces_output(FaultKind kind) {
    switch (kind) {
        case FaultKind::Empty:
        case FaultKind::Garbage:
        case FaultKind::Huge:
        case FaultKind::InvalidUtf8:
        case FaultKind::ErrorLine:
        case FaultKind::JsonError:
        case FaultKind::RadioError:
        case FaultKind::Busy:
        case FaultKind::Denied:
        case FaultKind::Silent:
        case FaultKind::Unanswered:
        case FaultKind::LinkLost: return true;
        default: return false;
    }
}

// Empty lands in the default branch and leaves both callbacks uncalled, as does a kind that
// fault_replaces_output rejects.
void write_fault_output(const Fault& fault, const std::string& port, const std::string& first_word,
                        const OutputSink& sink, const OutputSink& errors) {
    switch (fault.kind) {
        case FaultKind::Garbage: sink("garbage from the radio, this is not JSON at all\n"); break;
        case FaultKind::Huge: write_filler(fault.arg, sink); break;
        case FaultKind::InvalidUtf8: sink(invalid_utf8_line()); break;
        case FaultKind::ErrorLine:
            sink("Error: [Errno 16] could not open port " + port + ": [Errno 16] Device or resource busy: '" +
                 port + "'\n");
            break;
        case FaultKind::JsonError: sink(json_error(first_word)); break;
        case FaultKind::RadioError: sink(radio_error(fault.arg, first_word)); break;
        case FaultKind::Busy: write_port_failure(16, port, sink, errors); break;
        case FaultKind::Denied: write_port_failure(13, port, sink, errors); break;
        case FaultKind::Silent: errors(kSilentRadio); break;
        case FaultKind::Unanswered: sink(kUnansweredSend); break;
        case FaultKind::LinkLost:
            errors(kLinkLost);
            // g_usleep counts in microseconds and arg in milliseconds: 1500 becomes 1,500,000. The
            // wait blocks the calling thread between the log line and the failed send, so a reader
            // sees the two apart in time.
            g_usleep(gulong(fault.arg) * 1000);
            sink(kUnansweredSend);
            break;
        default: break;
    }
}

std::optional<int> parse_signal(std::string_view text) {
    // A number is accepted by range alone, from 1 up to NSIG - 1, and need not be in the table.
    // Numeric text out of range is refused at once and is not tried as a name.
    if (auto number = parse_integer(text)) {
        if (*number > 0 && *number < NSIG) return int(*number);
        return std::nullopt;
    }
    // substr(0, 3) is cut short for brief text, so it cannot throw, and substr(3) runs only when
    // the three letters were found. SIGTERM, TERM and term all give the same number.
    std::string name = text.substr(0, 3) == "SIG" ? std::string(text.substr(3)) : std::string(text);
    for (const auto& entry : kSignals)
        if (equals_ignore_case(name, entry.name)) return entry.number;
    return std::nullopt;
}

}  // namespace sim
