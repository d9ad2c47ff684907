/* Judging a finished run. */
#ifndef MESHCORE_TOOL_VERDICT_H
#define MESHCORE_TOOL_VERDICT_H

#include "tool/tool.h"

#include <cstddef>
#include <string>

namespace meshcore {
namespace tool {

/* Real replies are a few kilobytes; a command's output near this is not
 * the tool's answer (a run's standard output, or what a session printed
 * out of frame while the command was in hand). */
constexpr std::size_t kMaxOutputBytes = 4 * 1024 * 1024;

/* Everything known of a run once it is over. */
struct RunEvidence {
    const char *output = "";      /* standard output, whole */
    const char *errors = "";      /* standard error, whole or its end */
    bool started = true;          /* the process could be started */
    bool status_known = false;    /* we reaped it ourselves */
    int wait_status = 0;
    bool killed_by_bound = false; /* the run bound fired */
    bool too_much_output = false;
};

RunVerdict judge_run(const RunEvidence &evidence);

/* In words for users, the radio's reason in a refusal that carries the
 * firmware's error code ("'error_code': 1"), or empty when `text` holds
 * none.  Every notice of a refused command says it this way. */
std::string radio_error_words(const char *text);

/* The line of standard error that says what went wrong, or empty. */
std::string meaningful_error_line(const char *errors);

} // namespace tool
} // namespace meshcore

#endif
