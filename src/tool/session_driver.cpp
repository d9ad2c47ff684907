/* The live session's states: see session_driver.h. */
#include "tool/session_driver.h"
#include "tool/radio_link.h"
#include "tool/run.h"

#include <debug.h>

#include <cerrno>

#include <sys/stat.h>

namespace meshcore {
namespace tool {
namespace {

/* A session that failed is started again after a pause that grows; after
 * this many restarts, or two failures in a row, commands run one by one. */
constexpr guint kRestartDelaysMs[] = {1000, 3000, 10000, 30000, 60000};
constexpr guint kMaxRestarts = G_N_ELEMENTS(kRestartDelaysMs);
/* How often the session's port is looked at (see look_at_device). */
constexpr guint kDeviceCheckMs = 1000;

/* A command the session had in hand when it ended: it may have reached the
 * radio, so a send "may have been sent" and is never repeated. */
RunVerdict broken_session_verdict(RunFailure failure, const char *reason) {
    RunVerdict verdict;
    verdict.failure = failure;
    verdict.reason = reason;
    verdict.outcome_unknown = true;
    return verdict;
}

RunVerdict broken_session_verdict() {
    return broken_session_verdict(RunFailure::Killed,
                                  "the radio tool's session ended before it answered");
}

/* The session's port went away under it (unplugged): no command reaches the
 * radio until it is back, and the next run of the tool says so itself. */
RunVerdict port_gone_verdict() {
    RunVerdict verdict = broken_session_verdict(RunFailure::PortMissing, "the radio's port is gone");
    verdict.radio_gone = true;
    return verdict;
}

/* The same for a radio over TCP whose connection ended under the session. */
RunVerdict link_lost_verdict() {
    RunVerdict verdict =
        broken_session_verdict(RunFailure::PortMissing, "the connection to the radio was lost");
    verdict.radio_gone = true;
    return verdict;
}

} // namespace

/* "meshcore-cli -j -s DEV -b BAUD" (or -t HOST -p PORT, -a ADDRESS -b BAUD)
 * in front of every command. */
std::vector<std::string> tool_prefix(const meshcore::Connection *conn) {
    std::vector<std::string> prefix = {"meshcore-cli", "-j"};
    RadioLink link =
        radio_link_of(*conn->device_path() ? conn->device_path() : MESHCORE_DEFAULT_DEVICE);
    for (std::string &word : radio_link_options(link, conn->baudrate()))
        prefix.push_back(std::move(word));
    return prefix;
}

namespace {

/* Only a serial device has a node to watch: a TCP or Bluetooth radio is
 * not a path. */
bool on_serial_device(const meshcore::Connection *conn) {
    return radio_link_of(conn->device_path()).kind == RadioLink::Kind::Serial;
}

bool over_tcp(const meshcore::Connection *conn) {
    return radio_link_of(conn->device_path()).kind == RadioLink::Kind::Tcp;
}

} // namespace

SessionDriver::~SessionDriver() {
    restart_.stop();
    device_watch_.stop();
    session_.reset(); /* asks it to quit; nothing calls back */
}

void SessionDriver::use() {
    if (mode_ != Mode::PerRun)
        return;
    start_session();
}

void SessionDriver::set_bound_ms(guint ms) {
    bound_ms_ = ms;
    if (session_)
        session_->set_bound_ms(ms);
}

void SessionDriver::start_session() {
    std::vector<std::string> argv = tool_prefix(conn_);
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Starting session: %s\n",
                      loggable(quoted_command_line(argv).c_str()).c_str());
    mode_ = Mode::Starting;
    watch_device();
    session_ = std::make_unique<ToolSession>(std::move(argv), *this, bound_ms_);
    GError *raw_error = nullptr;
    if (!session_->start(&raw_error)) {
        GErrorPtr error(raw_error);
        session_.reset();
        session_broke(error ? error->message : "it could not be started",
                      broken_session_verdict());
    }
}

/* The next queued command goes to the session, unless it holds what one
 * input line cannot carry: then the session gives the port up for a run of
 * its own and starts again after it. */
SessionDriver::Offer SessionDriver::offer(const std::vector<std::string> &words,
                                          bool reads_radio) {
    if (!session_ || !session_->ready())
        return Offer::OwnRun;
    /* Not written to a session whose port is gone: the command stays
     * queued, and is known not to have gone out. */
    if (look_at_device())
        return Offer::Hold;
    if (reads_radio && !lists_fresh_) {
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Command reads the radio's lists: starting the session again, which "
                          "reads them\n");
        mode_ = Mode::Renewing;
        session_->quit(kQuitGraceMs);
        return Offer::Hold;
    }
    if (!ToolSession::line_can_carry(words)) {
        /* Two tools on one port corrupt each other: the run waits until the
         * session has gone. */
        purple_debug_info(MESHCORE_DEBUG_CATEGORY,
                          "Command holds what the session's input line cannot carry (a "
                          "control character, or bytes that are not UTF-8): running it on its "
                          "own\n");
        mode_ = Mode::Yielding;
        session_->quit(kQuitGraceMs);
        return Offer::Hold;
    }
    return Offer::Take;
}

void SessionDriver::submit(const std::vector<std::string> &words) {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "Executing in session: %s\n",
                      loggable(quoted_command_line(words).c_str()).c_str());
    session_->submit(words);
}

void SessionDriver::run_ended(bool own_run, bool queue_empty) {
    if (mode_ == Mode::AfterRun && own_run)
        start_session();
    /* What a session read at its start stays the radio's lists only for
     * the commands that were waiting for it. */
    if (queue_empty)
        lists_fresh_ = false;
}

void SessionDriver::session_ready() {
    purple_debug_info(MESHCORE_DEBUG_CATEGORY, "meshcore-cli session is ready\n");
    mode_ = Mode::Live;
    if (session_ && session_->hears_packets())
        ++logs_started_;
    /* Its lists are fresh for what waits now, not for what comes later. */
    lists_fresh_ = owner_.commands_waiting();
    owner_.session_changed();
}

void SessionDriver::session_reply(std::string text) {
    if (!owner_.session_has_command())
        return;
    failures_in_a_row_ = 0;
    owner_.session_answered(std::move(text));
}

void SessionDriver::session_push(const std::string &value) {
    owner_.session_pushed(value);
}

void SessionDriver::session_heard(const std::string &line) {
    owner_.session_heard(line);
}

void SessionDriver::session_contact_news(const char *kind) {
    owner_.session_contact_news(kind);
}

void SessionDriver::session_failed(const char *why) {
    session_.reset();
    if (mode_ == Mode::Yielding) {
        mode_ = Mode::AfterRun; /* it went as asked */
        owner_.session_changed();
        return;
    }
    /* A tool that ends when its port goes says only that it ended. */
    if (port_missing()) {
        port_went_away();
        return;
    }
    if (mode_ == Mode::Renewing) {
        start_session(); /* it went as asked */
        return;
    }
    session_broke(why, broken_session_verdict());
}

/* What the session had in hand fails (a send is reported, never repeated);
 * the session starts again after a pause, or commands go run by run. */
void SessionDriver::session_broke(const char *why, const RunVerdict &told) {
    ++failures_in_a_row_;
    if (failures_in_a_row_ >= 2 || restarts_ >= kMaxRestarts) {
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "meshcore-cli session failed (%s); running the tool once per command "
                             "from now on\n",
                             why);
        mode_ = Mode::FellBack;
        device_watch_.stop();
    } else {
        guint delay = kRestartDelaysMs[restarts_++];
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             "meshcore-cli session failed (%s); starting it again in %u ms\n", why,
                             delay);
        mode_ = Mode::Waiting;
        restart_.start_ms(delay, restart_cb, this);
    }
    if (owner_.session_has_command())
        owner_.session_lost_command(told);
    else
        owner_.session_changed();
}

/* What meshcore_py logs when a command finds the link to the radio
 * dropped: a Bluetooth radio gone (ble_cx.py, once its disconnect handler
 * cleared the client), or a serial or TCP transport closed under it.  The
 * tool then waits its full 15 s on the command, and on each one after. */
namespace {
bool reports_link_gone(const std::string &line) {
    return line == "ERROR:meshcore:Client is not connected" ||
           line == "ERROR:meshcore:Transport not connected, cannot send data";
}
} // namespace

/* The command in hand is judged by what the tool said about it too.  A
 * link reported gone ends the session from the loop's next turn: this
 * runs inside the session's own read. */
void SessionDriver::session_error_line(const std::string &line) {
    owner_.session_error_line(line);
    if (reports_link_gone(line) && (mode_ == Mode::Live || mode_ == Mode::Starting) &&
        !link_reported_gone_) {
        link_reported_gone_ = true;
        link_gone_.start_ms(0, link_gone_cb, this);
    }
}

gboolean SessionDriver::link_gone_cb(gpointer self) noexcept {
    auto *driver = static_cast<SessionDriver *>(self);
    driver->link_gone_.fired();
    driver->look_at_device();
    return G_SOURCE_REMOVE;
}

void SessionDriver::session_noise(std::size_t bytes) {
    owner_.session_noise(bytes);
}

/* The port the session opens, as it is now: a device node is known by its
 * identity, since one plugged in again is a new node behind the same path
 * (the session's descriptor stays on the old one).  A new node may get the
 * old one's numbers (a pseudo-terminal reuses its index) but not its birth:
 * the inode's change time, which use does not touch.  The stand-in's port
 * is a file it replaces on every write, known by being there. */
void SessionDriver::watch_device() {
    /* A radio over TCP is watched through the session's own connection to
     * it (tcp_link_lost): a probe of its port would take the radio's one
     * client slot from the session (a new client replaces the old one).
     * A Bluetooth radio shows nothing to watch. */
    tcp_seen_up_ = false;
    tcp_link_ = TcpLinkKey();
    link_reported_gone_ = false;
    link_gone_.stop();
    if (over_tcp(conn_)) {
        if (!device_watch_.running())
            device_watch_.start_ms(kDeviceCheckMs, device_cb, this);
        return;
    }
    if (!on_serial_device(conn_))
        return;
    struct stat st {};
    device_is_node_ = stat(conn_->device_path(), &st) == 0 && S_ISCHR(st.st_mode);
    device_rdev_ = device_is_node_ ? st.st_rdev : 0;
    device_ino_ = device_is_node_ ? st.st_ino : 0;
    device_made_ = device_is_node_ ? st.st_ctim : timespec{};
    if (!device_watch_.running())
        device_watch_.start_ms(kDeviceCheckMs, device_cb, this);
}

gboolean SessionDriver::device_cb(gpointer self) noexcept {
    static_cast<SessionDriver *>(self)->look_at_device();
    return G_SOURCE_CONTINUE; /* removed when the session gives way for good */
}

/* TRUE when the port is no longer the session's.  A port that is gone ends
 * what the session had in hand (it may have gone out) and tells the
 * connection at once that the radio went away; one that was replaced
 * (plugged in again meanwhile) leaves the session deaf, so it is started
 * again on the new one.  One stat a second, and one before each command:
 * nothing else tells the tool, which would wait 15 s on each command, for
 * ever. */
bool SessionDriver::look_at_device() {
    if (!session_ || (mode_ != Mode::Live && mode_ != Mode::Starting))
        return false;
    if (link_reported_gone_ || over_tcp(conn_)) {
        if (!link_reported_gone_ && !tcp_link_lost())
            return false;
        purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                             link_reported_gone_
                                 ? "The radio tool lost its link to the radio at %s; ending its "
                                   "session\n"
                                 : "The connection to the radio at %s is gone; ending its session\n",
                             conn_->device_path());
        session_->kill_now();
        session_.reset();
        RunVerdict verdict = link_lost_verdict();
        bool told = owner_.session_has_command();
        session_broke("its connection to the radio is gone", verdict);
        if (!told)
            owner_.session_port_gone(verdict);
        return true;
    }
    struct stat st {};
    bool gone = port_missing();
    bool replaced = !gone && device_is_node_ && stat(conn_->device_path(), &st) == 0 &&
                    (!S_ISCHR(st.st_mode) || st.st_rdev != device_rdev_ ||
                     st.st_ino != device_ino_ || st.st_ctim.tv_sec != device_made_.tv_sec ||
                     st.st_ctim.tv_nsec != device_made_.tv_nsec);
    if (!gone && !replaced)
        return false;
    purple_debug_warning(MESHCORE_DEBUG_CATEGORY,
                         gone ? "The radio's port %s is gone; ending its session\n"
                              : "The radio's port %s is a new device; starting the session again\n",
                         conn_->device_path());
    session_->kill_now();
    session_.reset();
    if (gone)
        port_went_away();
    else
        session_broke("its port was replaced",
                      broken_session_verdict(RunFailure::Killed,
                                             "the radio was plugged in again before it answered"));
    return true;
}

/* The session's connection to the radio was up and is no more: the radio
 * closed it (switched off, restarted, another client took its slot) or has
 * left its bytes unacknowledged for seconds.  One look at the tool's own
 * sockets a second, and one before each command. */
bool SessionDriver::tcp_link_lost() {
    TcpLinkState state =
        tcp_link_state(int(session_->pid()), radio_link_of(conn_->device_path()).port, &tcp_link_);
    if (state == TcpLinkState::Up) {
        tcp_seen_up_ = true;
        return false;
    }
    return tcp_seen_up_;
}

bool SessionDriver::port_missing() const {
    if (!on_serial_device(conn_))
        return false;
    struct stat st {};
    return stat(conn_->device_path(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

/* The session is gone with its port: what it had in hand may have gone out,
 * and the connection learns at once that the radio went away. */
void SessionDriver::port_went_away() {
    RunVerdict verdict = port_gone_verdict();
    bool told = owner_.session_has_command();
    session_broke("its port is gone", verdict);
    /* With nothing in hand, the connection is told all the same. */
    if (!told)
        owner_.session_port_gone(verdict);
}

gboolean SessionDriver::restart_cb(gpointer self) noexcept {
    auto *driver = static_cast<SessionDriver *>(self);
    driver->restart_.fired();
    driver->start_session();
    return G_SOURCE_REMOVE;
}

} // namespace tool
} // namespace meshcore
