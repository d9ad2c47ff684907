/* One long-running interactive meshcore-cli per connection.
 *
 * A run of the tool costs a third of a second of CPU, nearly all Python
 * start-up; a session started once costs that once, hands over each
 * command in milliseconds and prints the radio's messages the moment the
 * radio has them.  The session owns its process (in a process group of its
 * own, so nothing it starts outlives it), writes one command at a time as a
 * `$$` line whose words the tool reads back exactly (session_line.h), and
 * frames the output (framing.h).  It judges nothing: it tells its owner that it is
 * ready, each reply, each pushed value, and that it failed (exited, stopped
 * answering, could not be written to).  The owner may destroy it from any of
 * those calls.
 */
#ifndef MESHCORE_TOOL_SESSION_H
#define MESHCORE_TOOL_SESSION_H

#include "meshcore.h"
#include "tool/framing.h"

#include <eventloop.h>
#include <glib.h>

#include <memory>
#include <string>
#include <vector>

namespace meshcore {
namespace tool {

/* A session asked to quit (at close, or to give the port up) needs a moment
 * to leave (Python unwinds its event loop); after this it is killed. */
constexpr guint kQuitGraceMs = 500;

class ToolSession {
public:
    class Owner {
    public:
        virtual void session_ready() = 0;
        virtual void session_reply(std::string text) = 0;
        virtual void session_push(const std::string &value) = 0;
        /* A line of the tool's log of what the radio heard on air. */
        virtual void session_heard(const std::string &line) = 0;
        /* The radio told of a contact: `kind` "advert" (it advertised
         * itself, maybe new) or "path_update" (a new route to it). */
        virtual void session_contact_news(const char *kind) = 0;
        virtual void session_failed(const char *why) = 0;
        /* A line the tool wrote on standard error: the reason, when a reply
         * says nothing ("Error retrieving messages"). */
        virtual void session_error_line(const std::string &line) = 0;
        /* `bytes` of standard output that were neither a reply nor a push. */
        virtual void session_noise(std::size_t bytes) = 0;

    protected:
        ~Owner() = default;
    };

    /* `argv`: the tool and its options (no command).  `bound_ms`: how long
     * the first prompt or a reply may take before the session counts as
     * hung. */
    ToolSession(std::vector<std::string> argv, Owner &owner, guint bound_ms);
    /* Asks the tool to quit and leaves it a moment to do so; then the
     * process group is killed.  Never waits on the main loop. */
    ~ToolSession();
    ToolSession(const ToolSession &) = delete;
    ToolSession &operator=(const ToolSession &) = delete;

    /* FALSE (and *error set) when the tool cannot be started. */
    bool start(GError **error);
    /* The first prompt has come and no command is in flight. */
    bool ready() const { return ready_ && !in_flight_; }
    /* The tool's process (0 before it started). */
    GPid pid() const { return pid_; }
    /* The tool logs every packet the radio hears (it said so at the start). */
    bool hears_packets() const { return hears_packets_ && !failed_; }
    /* Writes one command (its words, command word first).  FALSE when the
     * words cannot be carried on one input line (session_line.h), and
     * nothing is written. */
    bool submit(const std::vector<std::string> &words);
    void set_bound_ms(guint ms) { bound_ms_ = ms; }
    /* Asks the tool to quit and keeps watching: its end is reported as a
     * failure ("it exited"), or, if it takes longer than `grace_ms`, it is
     * killed and reported so. */
    void quit(guint grace_ms);
    /* Kills the process group now, as for a session that misbehaved. */
    void kill_now();

    static bool line_can_carry(const std::vector<std::string> &words);

private:
    static void stdout_cb(gpointer self, gint fd, PurpleInputCondition condition) noexcept;
    static void stderr_cb(gpointer self, gint fd, PurpleInputCondition condition) noexcept;
    static gboolean bound_cb(gpointer self) noexcept;
    void read_stdout();
    void read_stderr();
    void handle(std::vector<SessionEvent> &events);
    void write_next_setting();
    void fail(const char *why);
    void arm_bound();
    void disarm_bound();
    void stop_watches();

    std::vector<std::string> argv_;
    Owner &owner_;
    guint bound_ms_;
    SessionFramer framer_;
    GPid pid_ = 0;
    UniqueFd stdin_fd_, stdout_fd_, stderr_fd_;
    InputWatch stdout_watch_, stderr_watch_;
    Timeout bound_;
    bool ready_ = false;
    bool in_flight_ = false;
    /* The session's own first commands, turning on the packet log and the
     * radio's news of its contacts, one at a time: their replies are the
     * session's, and readiness waits for them.  The index of the one in
     * flight, or kNoSetting. */
    static constexpr unsigned kNoSetting = ~0U;
    unsigned setting_in_flight_ = kNoSetting;
    bool hears_packets_ = false;
    bool failed_ = false;
    /* Lines out of frame logged since the last command was written: a tool
     * that floods its output must not flood the client's debug log too. */
    unsigned noise_logged_ = 0;
    std::string stderr_line_;
    /* Cleared when the session is destroyed, so a callback that handed
     * control to the owner knows not to touch it afterwards. */
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/* Sessions that were asked to quit and have not ended yet: none may be left
 * once a closed connection's grace has passed. */
guint sessions_closing();
} // namespace tool

} // namespace meshcore

#endif
