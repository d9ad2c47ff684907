/* How a command's words reach the tool's live session as one input line.
 *
 * The session reads its standard input as a terminal: prompt_toolkit takes
 * every character as a key press (a control character, DEL, or the C1 CSI
 * is a key that edits the line or ends it), strips the line, looks at its
 * first characters (`?`, `@`, `.`, `>`, `|`, `<`, `quit`), cuts it at every
 * `|` outside quotes (its own scan, which knows quotes but no backslash),
 * and reads a `$$` piece with shlex (posix) into words, which the tool takes
 * as a chain of commands, each consuming a fixed number of words.  So a
 * word is only safe on the line when both scans see the same quote
 * boundaries: each word goes in single quotes, with a `'` in it written as
 * `'"'"'` (close, a double-quoted `'`, open again).  Then no `|` and no
 * blank of the text is outside quotes, and no backslash is read as an
 * escape: every word reads back as exactly itself, one word.
 *
 * What a line cannot carry at all goes to a run of its own (the words as
 * argv, never quoted; a log-in's password on the run's input instead,
 * run.h): characters the terminal reading takes as keys, bytes that are
 * not UTF-8 (prompt_toolkit decodes them into lone surrogates, which the
 * tool then fails to encode), and a log-in's password "$", which the
 * session would take as "read the password from the next line".  A NUL
 * can be carried neither way: argv would cut the word short, a different
 * text. */
#ifndef MESHCORE_TOOL_SESSION_LINE_H
#define MESHCORE_TOOL_SESSION_LINE_H

#include <string>
#include <vector>

namespace meshcore {
namespace tool {

enum class Carriage {
    SessionLine, /* one `$$` line reads back as exactly these words */
    OwnRun,      /* only as argv: a run of the tool of its own */
    Impossible,  /* a NUL: no way to hand it to the tool */
};

Carriage carriage_of(const std::vector<std::string> &words);

/* The `$$` line (no line end) for words whose carriage is SessionLine. */
std::string session_line(const std::vector<std::string> &words);

/* The tool starts its interactive mode after the commands of a run whose
 * last argument is "chat", "im" or "interactive", and that mode fetches
 * (and so takes off the radio) every waiting message.  A text may be one of
 * those words: a run of `words` gets a harmless `sleep 0` after it then. */
std::vector<std::string> run_arguments(const std::vector<std::string> &words);

} // namespace tool
} // namespace meshcore

#endif
