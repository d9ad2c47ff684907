/* The live session's process: see session.h. */
#include "tool/session.h"
#include "tool/process.h"
#include "tool/run.h"
#include "tool/session_line.h"

#include "tool/tool.h"

#include <debug.h>
#include <eventloop.h>
#include <glib-unix.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace meshcore {
namespace tool {
namespace {

/* A broken tool printing endless stderr must not grow us without bound. */
constexpr gsize kMaxStderrLine = 4096;

/* Output in pieces as written, so the tool's Python must not buffer it. */
GStrvPtr session_environment() {
    // release() gives the array up to g_environ_setenv, which may move it and returns the one to
    // keep, so only the returned pointer may be freed.
    return GStrvPtr(g_environ_setenv(tool_environment().release(), "PYTHONUNBUFFERED", "1", TRUE));
}

/* What the session turns on before its first command, in this order:
 * the packet log shows what the radio hears of the channel messages sent
 * (their repeats), at no cost to the radio; adverts and path updates tell
 * that the radio's contact list changed.  The tool prints none of them
 * unless asked. */
constexpr const char *kSessionSettings[] = {"json_log_rx", "print_adverts", "print_path_updates"};
// handle() walks the table by index until this count, so an added entry lengthens the start by one
// reply. Entry 0 must stay the packet log, because its reply alone decides hears_packets_.
constexpr unsigned kSessionSettingCount = sizeof kSessionSettings / sizeof kSessionSettings[0];

} // namespace

// Starts no process. The owner is held by reference, so it must outlive the session.
ToolSession::ToolSession(std::vector<std::string> argv, Owner &owner, guint bound_ms)
    : argv_(std::move(argv)), owner_(owner), bound_ms_(bound_ms) {}

// The flag is cleared first: read_stdout() and handle() may be further up the stack, holding their
// own copy of it, and they return without touching a member once it reads false.
ToolSession::~ToolSession() {
    *alive_ = false;
    stop_watches();
    if (stdin_fd_.open() && pid_ && !failed_)
        write_to_child(stdin_fd_.get(), "quit\n");
    stdin_fd_.reset();
    stdout_fd_.reset();
    stderr_fd_.reset();
    // No process was started, or kill_now() has already dealt with it and zeroed the id.
    if (!pid_)
        return;
    if (failed_)
        kill_and_reap(pid_);
    else
        let_quit_in_background(pid_, kQuitGraceMs);
}

bool ToolSession::start(GError **error) {
    std::vector<char *> args;
    // The pointers borrow argv_'s own buffers, so argv_ must stay unchanged until the spawn
    // returns.
    for (std::string &a : argv_)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    GStrvPtr env = session_environment();
    GPid child = 0;
    ToolPipes pipes;
    if (!spawn_tool_with_input(args.data(), env.get(), &child, &pipes, error))
        return false;
    // Members are filled only after a successful spawn, so a failed start leaves the destructor
    // nothing to end.
    pid_ = child;
    stdin_fd_.reset(pipes.stdin_fd);
    stdout_fd_.reset(pipes.stdout_fd);
    stderr_fd_.reset(pipes.stderr_fd);
    // The readers loop until the pipe is empty; on a blocking descriptor the last read would stall
    // the host's main loop.
    g_unix_set_fd_nonblocking(stdout_fd_.get(), TRUE, nullptr);
    g_unix_set_fd_nonblocking(stderr_fd_.get(), TRUE, nullptr);
    /* Readable covers end of file and errors too: the read sees them. */
    stdout_watch_.start(stdout_fd_.get(), PURPLE_INPUT_READ, stdout_cb, this);
    stderr_watch_.start(stderr_fd_.get(), PURPLE_INPUT_READ, stderr_cb, this);
    arm_bound(); /* for the first prompt */
    return true;
}

bool ToolSession::line_can_carry(const std::vector<std::string> &words) {
    return carriage_of(words) == Carriage::SessionLine;
}

// Accepts one command at a time: in_flight_ makes ready() false until handle() sees the reply.
// True means accepted, not delivered, since a failed write is reported through fail(), after which
// the session may be gone and no member is touched.
bool ToolSession::submit(const std::vector<std::string> &words) {
    if (!ready() || words.empty() || !line_can_carry(words))
        return false;
    std::string line = session_line(words);
    framer_.command_sent(words[0]);
    in_flight_ = true;
    noise_logged_ = 0;
    arm_bound();
    if (!write_to_child(stdin_fd_.get(), line + "\n"))
        fail("its input is closed");
    return true;
}

void ToolSession::quit(guint grace_ms) {
    if (stdin_fd_.open()) {
        write_to_child(stdin_fd_.get(), "quit\n");
        stdin_fd_.reset();
    }
    // Refuses further commands, while the output watch stays on so that the tool's exit is still
    // read as end of file.
    ready_ = false;
    bound_.start_ms(grace_ms, bound_cb, this);
}

// Does not tell the owner; fail() adds that. The id is zeroed so that a second call, or the
// destructor, cannot signal a process number the system has since given to another.
void ToolSession::kill_now() {
    failed_ = true;
    stop_watches();
    if (pid_) {
        kill_and_reap(pid_);
        pid_ = 0;
    }
}

void ToolSession::stdout_cb(gpointer self, gint, PurpleInputCondition) noexcept {
    static_cast<ToolSession *>(self)->read_stdout(); /* fail() removes the watch */
}

void ToolSession::stderr_cb(gpointer self, gint, PurpleInputCondition) noexcept {
    static_cast<ToolSession *>(self)->read_stderr();
}

gboolean ToolSession::bound_cb(gpointer self) noexcept {
    auto *session = static_cast<ToolSession *>(self);
    session->bound_.fired();
    // Tests ready_, not ready(), which is false whenever a command is in flight. Until the last
    // setting is answered ready_ is false, so a hang in the settings also counts as a failed
    // start.
    session->fail(session->ready_ ? "it did not answer in time" : "it did not start in time");
    return G_SOURCE_REMOVE;
}

void ToolSession::read_stdout() {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(stdout_fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
            std::vector<SessionEvent> events;
            framer_.feed(buffer, std::size_t(n), events);
            // A copy of the pointer, because the flag must still be readable after the owner has
            // destroyed the session.
            std::shared_ptr<bool> alive = alive_;
            /* What the tool said on standard error before this output goes
             * with the reply it explains. */
            if (!events.empty() && stderr_watch_.running())
                read_stderr();
            // The flag is tested before failed_, which is itself a member and gone with the
            // session.
            if (!*alive || failed_)
                return;
            handle(events);
            if (!*alive || failed_)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // Reached on end of file (n is 0) and on read errors other than the retried ones above.
        fail("it exited");
        return;
    }
}

/* The tool's reasons ("No response from meshcore node", tracebacks) go to
 * the debug log, a line at a time. */
void ToolSession::read_stderr() {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(stderr_fd_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The end of standard error only stops its watch; the end of standard output is what
            // fails the session.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                stderr_watch_.stop();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                // Bytes past the limit are dropped, yet the newline still ends the line: one of
                // 5000 bytes is passed on as its first 4096.
                if (stderr_line_.size() < kMaxStderrLine)
                    stderr_line_.push_back(buffer[i]);
                continue;
            }
            purple_debug_info(MESHCORE_DEBUG_CATEGORY, "meshcore-cli says: %s\n",
                              loggable(stderr_line_.c_str()).c_str());
            std::string line = std::move(stderr_line_);
            // A moved-from string has no specified content, so it is emptied before the next line
            // is gathered.
            stderr_line_.clear();
            owner_.session_error_line(line);
        }
    }
}

void ToolSession::handle(std::vector<SessionEvent> &events) {
    std::shared_ptr<bool> alive = alive_;
    for (SessionEvent &event : events) {
        switch (event.kind) {
        case SessionEvent::Kind::Ready:
            purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                              "Turning the session's log of what the radio hears on\n");
            setting_in_flight_ = 0;
            write_next_setting();
            break;
        case SessionEvent::Kind::Reply:
            // Cleared before the owner hears of the reply, so that it can submit the next command
            // from inside that call.
            in_flight_ = false;
            disarm_bound();
            if (setting_in_flight_ != kNoSetting) {
                /* {"cmd": "json_log_rx", "param": "on"}; a tool without the
                 * option says nothing, and prints nothing of it either. */
                const char *setting = kSessionSettings[setting_in_flight_];
                // The name is sought with its quotes, so an error text that mentions it bare does
                // not count as acceptance.
                bool taken = event.text.find(std::string("\"") + setting + "\"") !=
                             std::string::npos;
                if (setting_in_flight_ == 0) {
                    hears_packets_ = taken;
                    if (!taken)
                        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                                          "meshcore-cli does not log the packets the radio "
                                          "hears\n");
                } else if (!taken) {
                    purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                                      "meshcore-cli does not print %s\n", setting);
                }
                // The index goes 0, 1, 2; on reaching 3 the settings are done, whether or not each
                // was taken.
                if (++setting_in_flight_ < kSessionSettingCount) {
                    write_next_setting();
                    break;
                }
                setting_in_flight_ = kNoSetting;
                // Set before the call, so the owner may submit its first command from within
                // session_ready().
                ready_ = true;
                owner_.session_ready();
                break;
            }
            owner_.session_reply(std::move(event.text));
            break;
        case SessionEvent::Kind::ContactNews:
            if (const char *kind = session_line_contact_news(event.text))
                owner_.session_contact_news(kind);
            break;
        case SessionEvent::Kind::Heard:
            if (hears_packets_)
                owner_.session_heard(event.text);
            break;
        case SessionEvent::Kind::Push:
            owner_.session_push(event.text);
            break;
        case SessionEvent::Kind::Noise: {
            constexpr unsigned kNoiseLinesLogged = 20;
            /* Output out of frame may be a reply's, secrets and all. */
            if (noise_logged_ < kNoiseLinesLogged)
                purple_debug_misc(MESHCORE_DEBUG_CATEGORY, "Session output ignored: %s\n",
                                  loggable(event.text.substr(0, 200).c_str()).c_str());
            else if (noise_logged_ == kNoiseLinesLogged)
                purple_debug_misc(MESHCORE_DEBUG_CATEGORY,
                                  "Session output ignored: more lines, not logged\n");
            // Counts 0 to 19 log their line, 20 logs the closing notice, and later ones log
            // nothing until submit() resets the count.
            ++noise_logged_;
            // The whole line is counted, plus one for its newline, though at most 200 bytes of it
            // are logged.
            owner_.session_noise(event.text.size() + 1);
            break;
        }
        }
        // Each case may have called the owner or failed on a write, so the remaining events are
        // dropped if the session is gone or dead.
        if (!*alive || failed_)
            return;
    }
}

// Does submit()'s work without its ready() test, which would refuse here because ready_ is still
// false.
void ToolSession::write_next_setting() {
    in_flight_ = true;
    framer_.command_sent("set");
    arm_bound();
    if (!write_to_child(stdin_fd_.get(),
                        session_line({"set", kSessionSettings[setting_in_flight_], "on"}) + "\n"))
        fail("its input is closed");
}

// The guard lets the owner be told only once. The process is killed before the call, since nothing
// here may be used after it.
void ToolSession::fail(const char *why) {
    if (failed_)
        return;
    kill_now();
    owner_.session_failed(why); /* may destroy this session */
}

// Reads bound_ms_ at each arming, so a changed bound applies from the next command and not to the
// one already waiting.
void ToolSession::arm_bound() {
    bound_.start_ms(bound_ms_, bound_cb, this);
}

void ToolSession::disarm_bound() {
    bound_.stop();
}

void ToolSession::stop_watches() {
    stdout_watch_.stop();
    stderr_watch_.stop();
    disarm_bound();
}

guint sessions_closing() {
    return children_quitting();
}

} // namespace tool
} // namespace meshcore
