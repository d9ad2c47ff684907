/* What the debug log says of a run. */
#ifndef MESHCORE_TOOL_RUN_H
#define MESHCORE_TOOL_RUN_H

#include "tool/tool.h"

#include <string>
#include <vector>

namespace meshcore {
namespace tool {

/* TRUE when `words` hand the tool a log-in password (`login KEY
 * PASSWORD`), which must never be a process argument: every program on the
 * computer reads another's (`ps`, /proc). */
bool holds_password(const std::vector<std::string> &words);
/* The argument vector as a shell would take it back: words of plain
 * characters as they are, anything else quoted with g_shell_quote. */
std::string quoted_command_line(const std::vector<std::string> &argv);

/* "exited with status 3", "killed by signal 9", "stopped by the run bound",
 * "exit status not seen (the host reaped it)". */
std::string describe_end(bool status_known, int wait_status, bool killed_by_bound);

/* `text` made fit for the log: secrets replaced, valid UTF-8. */
std::string loggable(const char *text);

} // namespace tool
} // namespace meshcore

#endif
