/* When commands go through the live session, and what happens when it
 * fails: the session's states, its restarts and the fallback to one run
 * per command, the lists it read at its start, and the watch on its port.
 *
 * The driver owns the session (session.h) and carries no command itself:
 * the runner's queue (runner.cpp) asks it whether the next command may go
 * to the session, hands it the command's words, and hears back through the
 * driver's Owner what became of the command in the session's hands. */
#ifndef MESHCORE_TOOL_SESSION_DRIVER_H
#define MESHCORE_TOOL_SESSION_DRIVER_H

#include "meshcore.h"
#include "tool/radio_link.h"
#include "tool/session.h"
#include "tool/tool.h"

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace meshcore {
namespace tool {

class SessionDriver final : public ToolSession::Owner {
public:
    /* What the driver tells the queue.  The queue may start its next
     * command from any of these. */
    class Owner {
    public:
        /* A command was given to the session and not answered yet. */
        virtual bool session_has_command() const = 0;
        /* Commands wait in the queue. */
        virtual bool commands_waiting() const = 0;
        /* The session answered the command it was given. */
        virtual void session_answered(std::string text) = 0;
        /* The session ended with the command in hand: it is told `verdict`. */
        virtual void session_lost_command(const RunVerdict &verdict) = 0;
        /* A line the tool wrote on standard error while a command was in hand. */
        virtual void session_error_line(const std::string &line) = 0;
        /* Output out of frame while a command was in hand, `bytes` of it. */
        virtual void session_noise(std::size_t bytes) = 0;
        /* A value the session printed unasked. */
        virtual void session_pushed(const std::string &value) = 0;
        /* A line of the session's log of what the radio heard. */
        virtual void session_heard(const std::string &line) = 0;
        /* The radio told of a contact (ToolSession::Owner). */
        virtual void session_contact_news(const char *kind) = 0;
        /* The session's port went away with nothing in hand. */
        virtual void session_port_gone(const RunVerdict &verdict) = 0;
        /* The queue may go on (the session is ready, or gave way). */
        virtual void session_changed() = 0;

    protected:
        ~Owner() = default;
    };

    /* What becomes of the command at the queue's head (offer()). */
    enum class Offer {
        Take,   /* the session takes it: hand it over with submit() */
        Hold,   /* it waits: the session is going, and its end goes on */
        OwnRun, /* it runs on its own, as a process */
    };

    SessionDriver(const meshcore::Connection *conn, Owner &owner, guint bound_ms)
        : conn_(conn), owner_(owner), bound_ms_(bound_ms) {}
    /* Asks a session to quit; nothing calls back. */
    ~SessionDriver();
    SessionDriver(const SessionDriver &) = delete;
    SessionDriver &operator=(const SessionDriver &) = delete;

    /* Starts a session, unless one is in use or was given up. */
    void use();
    /* Starting, live, restarting or renewing: commands go through one. */
    bool in_use() const {
        return mode_ == Mode::Live || mode_ == Mode::Starting || mode_ == Mode::Waiting ||
               mode_ == Mode::Renewing;
    }
    /* Ready for commands and nothing in hand. */
    bool live() const { return mode_ == Mode::Live; }
    /* The live session logs what the radio hears; `*since` tells which
     * session's log it is (it counts up with each one that started
     * logging), so that a caller can tell a log that ran throughout. */
    bool hears_packets(guint64 *since) const {
        if (since)
            *since = logs_started_;
        return mode_ == Mode::Live && session_ && session_->hears_packets();
    }
    /* The queue waits: for the first prompt, a restart, or a session's end. */
    bool holds_queue() const {
        return mode_ == Mode::Starting || mode_ == Mode::Waiting || mode_ == Mode::Yielding ||
               mode_ == Mode::Renewing;
    }
    /* Where the command at the queue's head goes (`reads_radio`: it reads
     * the radio's lists, tool.h queue_radio_read).  Only while live. */
    Offer offer(const std::vector<std::string> &words, bool reads_radio);
    /* Writes the command offer() took; the queue holds it in hand first. */
    void submit(const std::vector<std::string> &words);
    /* A command that ran on its own has ended: a session that gave way for
     * it starts again.  `queue_empty`: the commands that waited for the
     * session's start have all been served. */
    void run_ended(bool own_run, bool queue_empty);
    void set_bound_ms(guint ms);

private:
    /* PerRun: never a session; FellBack: per run after the session failed.
     * Yielding: the session was asked to quit to free the port for one
     * command it cannot carry; AfterRun: that command runs on its own, and
     * the session starts again once it is over.  Renewing: the session was
     * asked to quit so that a new one reads the radio's lists at its start
     * (queue_radio_read); the new one starts as soon as the old has gone. */
    enum class Mode { PerRun, Starting, Live, Waiting, Yielding, AfterRun, Renewing, FellBack };

    void start_session();
    void session_broke(const char *why, const RunVerdict &told);
    void watch_device();
    bool look_at_device();
    bool port_missing() const;
    bool tcp_link_lost();
    void port_went_away();
    static gboolean device_cb(gpointer self) noexcept;
    static gboolean restart_cb(gpointer self) noexcept;
    static gboolean link_gone_cb(gpointer self) noexcept;

    void session_ready() override;
    void session_reply(std::string text) override;
    void session_push(const std::string &value) override;
    void session_heard(const std::string &line) override;
    void session_contact_news(const char *kind) override;
    void session_failed(const char *why) override;
    void session_error_line(const std::string &line) override;
    void session_noise(std::size_t bytes) override;

    const meshcore::Connection *conn_;
    Owner &owner_;
    guint bound_ms_;
    std::unique_ptr<ToolSession> session_;
    Mode mode_ = Mode::PerRun;
    guint64 logs_started_ = 0;
    guint failures_in_a_row_ = 0;
    guint restarts_ = 0;
    Timeout restart_;
    /* The session read the radio's channel and contact lists at its start,
     * and the commands that waited for it are still being served: a read
     * of a list may take its answer (session_ready to the queue's end). */
    bool lists_fresh_ = false;
    /* The session's port, looked at every second while a session has it
     * open: the tool never notices its port going away, and waits on it. */
    Timeout device_watch_;
    bool device_is_node_ = false; /* a device node, known by the identity below */
    dev_t device_rdev_ = 0;
    ino_t device_ino_ = 0;
    struct timespec device_made_ {}; /* its inode's change time: when it was made */
    /* A radio over TCP: the session's connection to it was seen up, so its
     * going is the radio's (tcp_link_state). */
    bool tcp_seen_up_ = false;
    /* Which socket that was, so that each look asks for it alone. */
    TcpLinkKey tcp_link_;
    /* The tool said on standard error that its link to the radio is gone
     * (reports_link_gone): the session ends at once, whatever the link. */
    bool link_reported_gone_ = false;
    Timeout link_gone_;
};

/* "meshcore-cli -j -s DEV -b BAUD": the tool and the record's port, in
 * front of every command and every session. */
std::vector<std::string> tool_prefix(const meshcore::Connection *conn);

} // namespace tool
} // namespace meshcore

#endif
