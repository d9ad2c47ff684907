// The state file's JSON form: the radio's state only, the logs are files of
// their own (run_logs.h). Byte strings that are not valid UTF-8 (texts may
// be any bytes) are stored as {"hex": "..."} so nothing is lost.
#pragma once

#include "radio_state.h"

#include <string>
#include <string_view>

namespace sim {

std::string encode_state(const RadioState& state);
RadioState decode_state(std::string_view json);  // throws StateError

}  // namespace sim
