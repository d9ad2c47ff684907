// How the real tool's interactive session reads an input line, ported from
// its sources (meshcore_cli.py: interactive_loop, process_redirected_line,
// split_pipeline, process_line) and Python's shlex, so that the stand-in
// reads what the plugin writes exactly as the real tool would: a line that
// the real tool would cut into two commands is cut here too.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sim {

// Python's str.strip(): the characters str.isspace() knows, at both ends.
// Bytes that are not UTF-8 are left as they are.
std::string python_strip(const std::string& text);

// The tool's split_pipeline: cut at every `|` outside quotes; its quote
// tracking knows `'` and `"` but no backslash. Each piece stripped.
std::vector<std::string> split_pipeline(const std::string& line);

// shlex.split(text, posix=True); nothing where shlex raises ValueError (no
// closing quotation, no escaped character).
std::optional<std::vector<std::string>> shlex_split(const std::string& text);

// The first character of `line` the session's terminal reading takes as a
// key rather than text (a C0 control but the line end, DEL, ESC, U+009B),
// or nothing.
std::optional<unsigned> first_key_press(const std::string& line);

}  // namespace sim
