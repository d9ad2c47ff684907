// The state file's JSON form. Byte strings that are not valid UTF-8 (texts
// may be any bytes) are stored as {"hex": "..."} so nothing is lost.
#pragma once

#include "radio_state.h"

#include <string>
#include <string_view>

namespace sim {

std::string encode_state(const RadioState& state);
RadioState decode_state(std::string_view json, LogLoading logs = LogLoading::Full);  // throws StateError

}  // namespace sim
