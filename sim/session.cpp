#include "session.h"

#include "busy_guard.h"
#include "commands.h"
#include "faults.h"
#include "json_writer.h"
#include "radio_state.h"
#include "session_reader.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <chrono>
#include <ctime>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// How often an idle session looks for messages that reached the radio. The
// real tool is told at once by the radio; a stat every 20 ms is close enough
// and costs next to nothing while nothing changes.
constexpr int kIdleCheckMs = 20;
const char* const kArrow = "\xee\x82\xb0";
const char* const kBanner =
    "Interactive mode, most commands from terminal chat should work.\n"
    "Use \"to\" to select recipient, use Tab to complete name ...\n"
    "Some cmds have an help accessible with ?<cmd>. Do ?[Tab] to get a list.\n"
    "\"quit\", \"q\", CTRL+D will end interactive mode\n";

void out(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ::_exit(0);  // nobody reads us any more
        text.remove_prefix(std::size_t(n));
    }
}

void log_error(const std::string& text) {
    std::string line = "ERROR:meshcore:" + text + "\n";
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

long long now_seconds() { return (long long)std::time(nullptr); }

[[noreturn]] void hang_forever() {
    for (;;) ::pause();
}

[[noreturn]] void die_by_signal(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
}

// What the real tool's session keeps of the radio from its start: the
// channel slots and the contact list it read then. Inside the session
// `get_channels` and `contacts` answer from these (the tool never asks the
// radio again), a channel given by name is looked up in them, and
// `add_channel` takes the first slot free in them; `add_channel` and
// `remove_channel` read back the one slot they wrote. Host tests then see
// what the plugin sees from the real session.
struct StartLists {
    std::vector<std::string> channels;
    std::vector<Contact> contacts;
};

bool is_number(const std::string& word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> kept_slot(const StartLists& kept, const std::string& name) {
    for (std::size_t idx = 0; idx < kept.channels.size(); ++idx)
        if (!name.empty() && kept.channels[idx] == name) return int(idx);
    return std::nullopt;
}

// The radio as the session's kept lists show it.
RadioState as_kept(const RadioState& state, const StartLists& kept) {
    RadioState view = state;
    view.channels = kept.channels;
    view.contacts = kept.contacts;
    return view;
}

std::string run_session_command(RadioState& state, StartLists& kept, const Command& command, long long now) {
    const std::string& word = command.word;
    if (word == "get_channels" || word == "contacts") {
        RadioState view = as_kept(state, kept);
        return run_command(view, command, now);
    }
    if ((word == "chan" || word == "remove_channel") && !is_number(command.args.at(0))) {
        auto idx = kept_slot(kept, command.args.at(0));
        if (!idx) {
            RadioState view = as_kept(state, kept);  // the tool's "not found"
            return run_command(view, command, now);
        }
        Command by_number = command;
        by_number.args[0] = std::to_string(*idx);
        return run_session_command(state, kept, by_number, now);
    }
    if (word == "add_channel") {
        const auto& args = command.args;
        if (args.size() > 1 && args[1].size() != 32) return "Error adding channel\n";
        for (int idx = 0; idx < slot_count(state) && std::size_t(idx) < kept.channels.size(); ++idx)
            if (kept.channels[std::size_t(idx)].empty()) {
                set_channel(state, idx, args.at(0));
                kept.channels[std::size_t(idx)] = state.channels[std::size_t(idx)];
                return {};
            }
        return "Error adding channel\n";
    }
    std::string printed = run_command(state, command, now);
    if (word == "remove_channel") {
        std::size_t idx = std::size_t(std::stoll(command.args.at(0).substr(0, 9)));
        if (idx < kept.channels.size() && idx < state.channels.size())
            kept.channels[idx] = state.channels[idx];
    }
    return printed;
}

// run_chain, with the session's kept lists.
std::string run_session_chain(RadioState& state, StartLists& kept, const std::vector<Command>& chain,
                              long long now) {
    std::string out;
    for (const auto& command : chain) {
        if (command.word != "wait_ack" && command.word != "wa") lose_acks_that_came(state);
        std::string reply = run_session_command(state, kept, command, now);
        if (!take_quiet_fault(state, command.word)) out += reply;
    }
    return out;
}

class Session {
public:
    Session(const Invocation& inv, bool own_run = true) : inv_(inv), own_run_(own_run) {}
    int run(const std::vector<std::string>& args);

private:
    void prompt() {
        out(name_ + kArrow + " \r\n\r\n\r\n\r\n\r\n\r\n\r\n");
    }
    void echo(const std::string& line) { out("       " + name_ + kArrow + " " + line + "\r\n"); }
    bool start(const std::vector<std::string>& args);
    std::optional<int> on_line(const std::string& line);
    std::optional<int> run_piece(const std::string& piece);
    std::optional<int> run_words(const std::vector<std::string>& words);
    std::optional<int> apply(const Fault& fault, const std::string& first_word);
    int quit();
    void push_arrivals();
    bool state_changed();
    std::optional<std::string> packet_log_setting(const std::vector<std::string>& words);
    void hear_sends(const RadioState& state);
    void print_heard_due();
    int next_wait_ms() const;

    const Invocation& inv_;
    bool own_run_;  // false: the interactive mode of a run already counted
    StartLists kept_;
    std::string name_;
    std::string input_;
    struct timespec seen_mtime_ {};
    off_t seen_size_ = -1;
    // `set json_log_rx on`: every packet the radio hears is printed, the
    // repeats of our own channel messages among them, each when it comes.
    bool logs_packets_ = false;
    // `set print_adverts on`, `set print_path_updates on`.
    bool prints_adverts_ = false;
    bool prints_path_updates_ = false;
    std::string contact_push_line(const std::string& push) const;
    struct DueLine {
        long long due_ms;
        std::string line;
    };
    std::vector<DueLine> heard_due_;
};

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string as_pushes(const std::vector<InboxMessage>& messages) {
    std::string text;
    for (const InboxMessage& m : messages) text += "       " + format_received(m);
    return text;
}

std::string as_array(const std::vector<InboxMessage>& messages) {
    std::string out = "[";
    for (const InboxMessage& m : messages) {
        std::string line = format_received(m);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        out += (out.size() > 1 ? ",\n" : "") + line;
    }
    return out + "]\n";
}

std::vector<InboxMessage> take_inbox(RadioState& state) {
    std::vector<InboxMessage> messages;
    while (auto m = pop_message(state)) messages.push_back(std::move(*m));
    return messages;
}

// A fault queued for "session" hits the start of a session, not a command.
std::optional<Fault> take_start_fault(RadioState& state) {
    for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
        if (it->command != "session") continue;
        Fault taken = *it;
        if (--it->remaining <= 0) state.faults.erase(it);
        return taken;
    }
    return std::nullopt;
}

bool Session::start(const std::vector<std::string>& args) {
    std::optional<Fault> fault;
    std::string waiting;
    update_state(inv_.port, [&](RadioState& state) {
        if (own_run_) {
            state.argv_log.push_back(args);
            state.run_count += 1;
            lose_acks_that_came(state);  // pushed to a tool that is gone
        }
        name_ = state.node_name;
        kept_ = StartLists{state.channels, state.contacts};
        if (own_run_) fault = take_start_fault(state);
        if (!fault) waiting = sync_msgs(state);
    });
    if (fault) {
        apply(*fault, "session");
        return false;
    }
    out(kBanner);
    out("Fetching contacts . Done\nFetching channels ........ Done\n");
    out(waiting);
    prompt();
    return true;
}

std::optional<int> Session::apply(const Fault& fault, const std::string& first_word) {
    switch (fault.kind) {
        case FaultKind::Delay: g_usleep(gulong(fault.arg) * 1000); return std::nullopt;
        case FaultKind::Hang: hang_forever();
        case FaultKind::Exit: return int(fault.arg);
        case FaultKind::Signal: die_by_signal(int(fault.arg));
        default: break;
    }
    write_fault_output(fault, inv_.port, first_word, out, [](std::string_view text) {
        fwrite(text.data(), 1, text.size(), stderr);
        fflush(stderr);
    });
    return std::nullopt;
}

std::vector<std::string> one_shot_argv(const Invocation& inv, const std::vector<std::string>& words) {
    std::vector<std::string> argv{"-j", "-s", inv.port, "-b", inv.baud};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

bool fetches_messages(const Invocation& command) {
    return command.chain.size() == 1 && (command.first_word == "recv" || command.first_word == "sync_msgs");
}

// Messages that reach the radio while a command runs are printed as they
// come, before the command's reply, as the real tool's pushes are.
std::optional<int> Session::run_words(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    if (auto answer = packet_log_setting(words)) {
        update_state(inv_.port, [&](RadioState& state) { state.argv_log.push_back(one_shot_argv(inv_, words)); });
        out(*answer);
        return std::nullopt;
    }
    Invocation command = parse_invocation(words);
    bool asks_password = false;
    for (const Command& c : command.chain)
        asks_password = asks_password || (c.word == "login" && c.args.size() > 1 && c.args[1] == "$");
    std::optional<Fault> fault;
    std::string pushes, reply;
    update_state(inv_.port, [&](RadioState& state) {
        state.argv_log.push_back(one_shot_argv(inv_, words));
        if (asks_password) return;
        fault = take_fault(state, command.first_word);
        bool delay_only = fault && fault->kind == FaultKind::Delay;
        if (fault && !delay_only) return;
        if (!delay_only && fetches_messages(command)) {
            // The real tool prints what a fetch brings as pushes, and then
            // again as the command's reply.
            std::vector<InboxMessage> fetched;
            if (command.first_word == "recv") {
                if (auto m = pop_message(state)) fetched.push_back(std::move(*m));
                reply = fetched.empty() ? "" : format_received(fetched[0]);
            } else {
                fetched = take_inbox(state);
                reply = as_array(fetched);
            }
            pushes = as_pushes(fetched);
            return;
        }
        pushes = as_pushes(take_inbox(state));
        if (!delay_only) reply = run_session_chain(state, kept_, command.chain, now_seconds());
        hear_sends(state);
    });
    if (asks_password) {
        // The real session would read its next input line as the password.
        log_error("stand-in: the session's password prompt is not modelled, nothing done");
        return std::nullopt;
    }
    out(pushes);
    if (fault) {
        if (auto status = apply(*fault, command.first_word)) return status;
        if (fault->kind == FaultKind::Delay)
            update_state(inv_.port, [&](RadioState& state) {
                reply = run_session_chain(state, kept_, command.chain, now_seconds());
            });
    }
    out(reply);
    if (!command.chain_error.empty()) log_error(command.chain_error);
    return std::nullopt;
}

// One piece of a line after the pipe split, as process_line reads it with
// no recipient chosen: `$$` words, `public TEXT`, or any other line as the
// words of a command chain.  The chat forms the plugin never uses (`to`,
// `/...`, `!...`, scopes) are not modelled: said so, nothing runs.
std::optional<int> Session::run_piece(const std::string& piece) {
    if (piece.rfind("$$", 0) == 0) {
        auto words = shlex_split(piece.substr(2));
        if (!words) {
            log_error("Error parsing line " + piece.substr(1));
            return std::nullopt;
        }
        return run_words(*words);
    }
    if (piece.rfind("public ", 0) == 0) return run_words({"public", piece.substr(7)});
    for (const char* form : {"to ", "/", "!", "scope", "apply_to ", "at "})
        if (piece.rfind(form, 0) == 0 || piece == "to") {
            log_error("stand-in: the chat line '" + piece + "' is not modelled, nothing done");
            return std::nullopt;
        }
    auto words = shlex_split(piece);
    if (!words) {
        log_error("Error processing " + piece);
        return std::nullopt;
    }
    return run_words(*words);
}

// As interactive_loop reads a line: stripped, then its first characters
// (help, quit, aliases, JSON for one line, redirections), then cut at each
// `|` outside quotes, every piece a command line of its own.
std::optional<int> Session::on_line(const std::string& raw) {
    echo(raw);
    if (auto key = first_key_press(raw)) {
        // prompt_toolkit would act on it as a key (Tab completes, Ctrl-U
        // deletes, ESC starts a sequence): what the line becomes is not
        // modelled, and nothing runs.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", *key);
        log_error(std::string("stand-in: the key ") + hex +
                  " in the session's input is not modelled, line ignored");
        prompt();
        return std::nullopt;
    }
    if (!g_utf8_validate(raw.data(), gssize(raw.size()), nullptr)) {
        // Decoded into lone surrogates, which no command can encode.
        log_error("Unexpected error while processing the line: surrogates not allowed");
        prompt();
        return std::nullopt;
    }
    std::string line = python_strip(raw);
    if (line == "quit" || line == "q" || line == "/quit" || line == "/q") return quit();
    bool modelled = true;
    if (line.empty() || line[0] == '?') {
        // blank, or help: nothing reaches the radio
    } else if (line[0] == '@' && line.size() > 1) {
        log_error("stand-in: aliases are not modelled, nothing done");
    } else {
        if (line[0] == '.') line = python_strip(line.substr(1));
        for (const char* redirection : {">", "|", "<"})
            if (line.rfind(redirection, 0) == 0) modelled = false;
        if (!modelled) {
            log_error("stand-in: redirections are not modelled, nothing done");
        } else {
            for (const std::string& piece : split_pipeline(line))
                if (auto status = run_piece(piece)) return status;
        }
    }
    prompt();
    return std::nullopt;
}

// The real tool disconnects from the radio before it exits, which takes a
// while; a "quit" fault (a delay) lets a test hold it there.
int Session::quit() {
    bool faulted = false;
    for (const Fault& f : load_state(inv_.port).faults) faulted = faulted || f.command == "quit";
    if (!faulted) return 0;
    std::optional<Fault> fault;
    update_state(inv_.port, [&](RadioState& state) { fault = take_fault(state, "quit"); });
    if (fault && fault->kind == FaultKind::Delay) g_usleep(gulong(fault->arg) * 1000);
    return 0;
}

bool Session::state_changed() {
    struct stat st {};
    if (::stat(inv_.port.c_str(), &st) != 0) return false;
    bool changed = st.st_size != seen_size_ || st.st_mtim.tv_sec != seen_mtime_.tv_sec ||
                   st.st_mtim.tv_nsec != seen_mtime_.tv_nsec;
    seen_size_ = st.st_size;
    seen_mtime_ = st.st_mtim;
    return changed;
}

// The tool's `set` for its packet log: what it prints (and `on` or `off`
// taken); nothing for any other command.
// The session's print settings the plugin turns on: the packet log, and
// the radio's pushes about its contacts.  As the tool, each answers
// {"cmd": NAME, "param": VALUE} in JSON mode.
std::optional<std::string> Session::packet_log_setting(const std::vector<std::string>& words) {
    if (words.size() != 3 || words[0] != "set") return std::nullopt;
    bool on = words[2] == "on";
    if (words[1] == "json_log_rx")
        logs_packets_ = on;
    else if (words[1] == "print_adverts")
        prints_adverts_ = on;
    else if (words[1] == "print_path_updates")
        prints_path_updates_ = on;
    else
        return std::nullopt;
    JsonWriter w(JsonStyle{0, true, true});
    w.begin_object().field("cmd", words[1]).field("param", words[2]).end_object();
    return w.text() + "\n";
}

// What handle_advert / handle_path_update print in JSON mode when asked:
// {"event": "advert", "public_key": KEY}; nothing otherwise.
std::string Session::contact_push_line(const std::string& push) const {
    std::size_t space = push.find(' ');
    if (space == std::string::npos) return "";
    std::string kind = push.substr(0, space);
    if ((kind == "advert" && !prints_adverts_) || (kind == "path_update" && !prints_path_updates_)) return "";
    JsonWriter w(JsonStyle{0, true, true});
    w.begin_object().field("event", kind).field("public_key", push.substr(space + 1)).end_object();
    return w.text() + "\n";
}

// The channel messages this command sent come back from the repeaters in
// range, each copy heard after its delay.
void Session::hear_sends(const RadioState& state) {
    if (!logs_packets_) return;
    for (const SentRecord& sent : state.sent) {
        if (sent.command != "chan" && sent.command != "public") continue;
        long long stamp = sent.at_ms / 1000;
        for (const SendEcho& echo : state.send_echoes)
            heard_due_.push_back(DueLine{sent.at_ms + echo.delay_ms,
                                         heard_channel_packet(state, sent.channel, state.node_name + ": " + sent.text,
                                                              stamp, echo.path, echo.snr, echo.rssi,
                                                              (sent.at_ms + echo.delay_ms) / 1000)});
    }
}

void Session::print_heard_due() {
    long long now = now_ms();
    bool printed = false;
    for (auto it = heard_due_.begin(); it != heard_due_.end();) {
        if (it->due_ms > now) {
            ++it;
            continue;
        }
        out("       " + it->line);
        printed = true;
        it = heard_due_.erase(it);
    }
    if (printed) prompt();
}

int Session::next_wait_ms() const {
    long long wait = kIdleCheckMs;
    long long now = now_ms();
    for (const DueLine& due : heard_due_) wait = std::min(wait, std::max(0LL, due.due_ms - now));
    return int(wait);
}

void Session::push_arrivals() {
    print_heard_due();
    if (!state_changed()) return;
    RadioState seen = load_state(inv_.port);
    if (seen.inbox.empty() && seen.heard.empty() && seen.contact_pushes.empty()) return;
    std::vector<InboxMessage> arrived;
    std::vector<std::string> heard, contact_pushes;
    update_state(inv_.port, [&](RadioState& state) {
        arrived = take_inbox(state);
        heard.swap(state.heard);  // heard by the radio: printed only if the log is on
        contact_pushes.swap(state.contact_pushes);
    });
    state_changed();  // our own save is no news
    std::string printed;
    if (logs_packets_)
        for (const std::string& line : heard) printed += "       " + line + (line.empty() || line.back() != '\n' ? "\n" : "");
    for (const std::string& push : contact_pushes) {
        std::string line = contact_push_line(push);
        if (!line.empty()) printed += "       " + line;
    }
    printed += as_pushes(arrived);
    if (printed.empty()) return;
    out(printed);
    prompt();
}

int Session::run(const std::vector<std::string>& args) {
    if (!start(args)) return 1;
    // What the radio pushed of its contacts before reached no session.
    update_state(inv_.port, [](RadioState& state) { state.contact_pushes.clear(); });
    state_changed();
    for (;;) {
        struct pollfd input {STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&input, 1, next_wait_ms());
        if (ready < 0 && errno != EINTR) return 1;
        if (ready <= 0) {
            push_arrivals();
            continue;
        }
        char buffer[4096];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // end of input ends the session, as CTRL+D does
        input_.append(buffer, std::size_t(n));
        std::size_t end;
        while ((end = input_.find_first_of("\r\n")) != std::string::npos) {
            std::string line = input_.substr(0, end);
            input_.erase(0, end + 1);
            if (auto status = on_line(line)) return *status;
        }
    }
}

}  // namespace

int run_session(const Invocation& inv, const std::vector<std::string>& args) {
    BusyGuard busy(inv.port);
    ::fputs("Warning: Input is not a terminal (fd=0).\n", stderr);
    return Session(inv).run(args);
}

int run_interactive_after_commands(const Invocation& inv) {
    BusyGuard busy(inv.port);
    return Session(inv, false).run({});
}

}  // namespace sim
