/* Looking into the tool subsystem from outside the plugin's own flow: the
 * test host, the benchmarks and the fuzz host wait for a connection's runs
 * to drain and shorten the run bound; the framing tests set and read what
 * the session framer keeps.  Nothing in the plugin needs these. */
#ifndef MESHCORE_RUNNER_PROBE_H
#define MESHCORE_RUNNER_PROBE_H

#include "tool/framing.h"
#include "tool/tool.h"

#include <string>

namespace meshcore {
namespace tool {

/* Runs queued or running. */
guint pending_runs(const ToolRunner *runner);
/* The bound on one run, 30 s unless changed.  In a live session it bounds
 * the first prompt and each reply. */
void set_run_timeout_ms(ToolRunner *runner, guint ms);

struct FramerProbe {
    /* The prompt of a session started with `-c off` is "NAME>"; it can be
     * recognised only when the node name is known. */
    static void set_plain_prompt_name(SessionFramer &framer, std::string name) {
        framer.plain_name_ = std::move(name);
    }
    /* A command was written and its reply is not complete yet. */
    static bool command_in_flight(const SessionFramer &framer) {
        return framer.state_ != SessionFramer::State::Idle &&
               framer.state_ != SessionFramer::State::Starting;
    }
};

} // namespace tool
} // namespace meshcore

#endif
