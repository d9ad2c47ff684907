// The radio's logs: what went on air and every run's argv. Each is an
// append-only file of JSON lines next to the state file (PORT.sent.jsonl,
// PORT.argv.jsonl), one object a line, so that the state file stays small
// and a run that adds to a log never rewrites it. Lines are appended under
// the state's lock with O_APPEND and one write each, so concurrent runs
// cannot interleave them.
//
//   PORT.sent.jsonl  {"command":"chan","channel":2,"text":"..."}
//                    {"command":"msg","dest":"<64 hex>","dest_name":"bob","text":"..."}
//   PORT.argv.jsonl  {"argv":["-j","-s","PORT","recv"]}
//
// Byte strings that are not UTF-8 are {"hex": "..."}, as in the state file.
#pragma once

#include "radio_state.h"

#include <string>
#include <vector>

namespace sim {

std::string sent_log_path(const std::string& port);
std::string argv_log_path(const std::string& port);

// Appends the state's new entries (RadioState::sent, ::argv_log). Caller
// holds the StateLock.
void append_logs(const std::string& port, const RadioState& state);
// Empties both logs, for a radio created anew. Caller holds the StateLock.
void clear_logs(const std::string& port);

// Oldest first; a log nothing was written to is empty. A line that is not
// one of the log's objects is a StateError.
std::vector<SentRecord> read_sent_log(const std::string& port);
std::vector<std::vector<std::string>> read_argv_log(const std::string& port);

}  // namespace sim
