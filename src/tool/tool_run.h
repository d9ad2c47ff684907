/* One run of the tool as a process of its own: started, its output read,
 * bounded, ended, reaped.
 *
 * Passive: a run decides nothing about what comes next.  It tells its
 * owner once that it is over (the tool exited and its output is read, or
 * it was ended by the bound, by too much output, or because something it
 * started held the output after it exited); the owner then settles it and
 * reads what it printed.  The hosts we live in reap children behind our
 * back (Pidgin and Finch call waitpid(-1) on SIGCHLD, bitlbee ignores
 * SIGCHLD), so the exit status may be lost and the verdict stands on what
 * the tool printed. */
#ifndef MESHCORE_TOOL_TOOL_RUN_H
#define MESHCORE_TOOL_TOOL_RUN_H

#include "meshcore.h"
#include "tool/verdict.h"

#include <glib.h>

#include <string>
#include <vector>

namespace meshcore {
namespace tool {

class ToolRun {
public:
    class Owner {
    public:
        /* The run is over; the owner may settle and destroy it here. */
        virtual void run_over() = 0;

    protected:
        ~Owner() = default;
    };

    /* `bound_ms`: how long the run may take before it is ended. */
    ToolRun(Owner &owner, guint bound_ms) : owner_(owner), bound_ms_(bound_ms) {}
    /* A tool still running is killed with its group and reaped through the
     * main loop; nothing calls back. */
    ~ToolRun();
    ToolRun(const ToolRun &) = delete;
    ToolRun &operator=(const ToolRun &) = delete;

    /* Starts `argv` (the tool first), its standard input the null device,
     * or, given `input`, a pipe that holds `input` and then ends.  FALSE,
     * with *error set, when it cannot be started; nothing calls back then. */
    bool start(const std::vector<std::string> &argv, GError **error,
               const std::string *input = nullptr);
    /* Once over: what the pipes still hold is read, and a tool not reaped
     * yet (it exited, or its group was killed) is left to the reaper
     * registry.  Nothing calls back after this. */
    void settle();

    /* What the run showed (valid while the run lives). */
    RunEvidence evidence() const;
    const std::string &output() const { return output_; }
    const std::string &errors() const { return errors_; }
    bool killed_by_bound() const { return killed_by_bound_; }
    /* How it ended, for the log. */
    std::string end_description() const;

private:
    static void stdout_cb(gpointer self, gint fd, PurpleInputCondition condition) noexcept;
    static void stderr_cb(gpointer self, gint fd, PurpleInputCondition condition) noexcept;
    static void exit_cb(gpointer self, gint fd, PurpleInputCondition condition) noexcept;
    static gboolean bound_cb(gpointer self) noexcept;
    static gboolean reap_cb(gpointer self) noexcept;
    static gboolean linger_cb(gpointer self) noexcept;

    void read_output();
    void read_errors();
    void on_end_of_output();
    void on_exit();
    bool try_reap();
    void end_run(bool by_bound);
    void kill_group();
    void poll_for_exit();
    void stop_watches();

    Owner &owner_;
    guint bound_ms_;
    GPid pid_ = 0;
    bool exited_ = false;       /* gone: reaped by us, or by the host */
    bool status_known_ = false; /* reaped by us */
    int wait_status_ = 0;
    bool ending_ = false;       /* killed: over once it is gone */
    bool killed_by_bound_ = false;
    bool too_much_output_ = false;
    bool stdout_eof_ = false;   /* no process holds the output pipe any more */
    bool settled_ = false;
    UniqueFd stdout_fd_;
    UniqueFd stderr_fd_;
    UniqueFd exit_fd_; /* readable once the child has exited */
    InputWatch stdout_watch_;
    InputWatch stderr_watch_;
    InputWatch exit_watch_;
    Timeout bound_;
    Timeout reap_poll_;
    Timeout linger_;
    std::string output_;
    std::string errors_;
};

} // namespace tool
} // namespace meshcore

#endif
