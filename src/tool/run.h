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

/* A log-in given to a run of its own: its password goes on the tool's
 * standard input, where no other program can read it.  The tool reads a
 * password "$" as "ask for it": it then reads one line of its input with
 * its terminal reader (prompt_toolkit), the password as typed.  So the run
 * gets `login KEY $` as arguments and the password as its input line.
 * Only a plain `login KEY PASSWORD` goes so, and only a password that
 * reader takes as text (session_line.h: no control character, valid
 * UTF-8), short enough for the pipe to take at once. */
struct PasswordOnInput {
    std::vector<std::string> words; /* the password replaced by "$" */
    std::string input;              /* the password and a line end */
};
bool password_fits_input(const std::vector<std::string> &words);
PasswordOnInput password_on_input(const std::vector<std::string> &words);
/* What a run fed a password printed, without the tool's password prompt:
 * prompt_toolkit draws it (asterisks, one per character, wrapped at its
 * width, each drawn line ended by a carriage return) before the reply, and
 * the count of asterisks is the password's length, which no log keeps. */
std::string without_password_prompt(const std::string &output);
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
