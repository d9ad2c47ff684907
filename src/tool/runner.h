/* The connection's one queue of tool runs.
 *
 * One serial port carries one conversation with the radio at a time: two
 * tool runs at once read the same byte stream and silently lose each other's
 * replies.  So a connection's runs go through one queue, one at a time, in
 * the order asked (user actions ahead of background polls).  The command at
 * the head goes to the live session when the session driver takes it
 * (session_driver.h), or runs as a process of its own (tool_run.h).  The
 * queue judges how it ended (verdict.h), tells the owner's hooks, and calls
 * the caller back last. */
#ifndef MESHCORE_TOOL_RUNNER_H
#define MESHCORE_TOOL_RUNNER_H

#include "meshcore.h"
#include "tool/session_driver.h"
#include "tool/tool.h"
#include "tool/tool_run.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace meshcore {
namespace tool {

struct QueuedRun {
    std::vector<std::string> words; /* command word first */
    RunPriority priority = RunPriority::Background;
    RunCallback callback;
    /* A read of the radio's lists, which the session would answer from
     * what it read at its start (queue_radio_read). */
    bool reads_radio = false;
};

class ToolRunner final : public ToolRun::Owner, public SessionDriver::Owner {
public:
    ToolRunner(meshcore::Connection *conn, RunnerHooks hooks);
    /* Close: queued runs are cancelled, a running tool is killed, a session
     * is asked to quit; nothing calls back. */
    ~ToolRunner();
    ToolRunner(const ToolRunner &) = delete;
    ToolRunner &operator=(const ToolRunner &) = delete;

    void enqueue(QueuedRun run);
    guint pending() const { return queue_.size() + (in_hand_ ? 1 : 0); }
    void set_timeout_ms(guint ms);
    SessionDriver &session() { return session_; }
    const SessionDriver &session() const { return session_; }
    /* A run of `words` is still in the queue. */
    bool queued(const std::vector<std::string> &words) const;
    bool session_idle() const { return session_.live() && !in_hand_ && queue_.empty(); }

private:
    /* The command being carried out: by a process of its own, or by the
     * session (no process). */
    struct InHand {
        QueuedRun run;
        std::unique_ptr<ToolRun> process;
        bool password_on_input = false; /* a log-in run of its own (run.h) */
        std::string session_output;
        std::string session_errors;
        std::size_t session_noise_bytes = 0; /* printed out of frame meanwhile */
        bool session_broke = false; /* the session ended before it answered */
        RunVerdict broken_by;       /* then: what the command is told */
    };

    void schedule_start();
    static gboolean start_cb(gpointer self) noexcept;
    void start_next();
    bool refuse_uncarriable();
    bool refuse_uncarriable_password();
    void start_own_run();
    void finish();

    /* ToolRun::Owner */
    void run_over() override;
    /* SessionDriver::Owner */
    bool session_has_command() const override { return in_hand_ && !in_hand_->process; }
    bool commands_waiting() const override { return !queue_.empty(); }
    void session_answered(std::string text) override;
    void session_lost_command(const RunVerdict &verdict) override;
    void session_error_line(const std::string &line) override;
    void session_noise(std::size_t bytes) override;
    void session_pushed(const std::string &value) override;
    void session_heard(const std::string &line) override;
    void session_contact_news(const char *kind) override;
    void session_port_gone(const RunVerdict &verdict) override;
    void session_changed() override { schedule_start(); }

    meshcore::Connection *conn_;
    RunnerHooks hooks_;
    guint timeout_ms_;
    std::deque<QueuedRun> queue_;
    std::unique_ptr<InHand> in_hand_;
    Timeout start_;
    /* Declared last, so destroyed first: the session is asked to quit
     * before a tool still running is killed. */
    SessionDriver session_;
};

} // namespace tool
} // namespace meshcore

#endif
