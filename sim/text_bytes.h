// Byte-level helpers for texts that arrive as arbitrary argv bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Longest prefix of `text` of at most `limit` bytes that does not end inside a
// UTF-8 character. The radio firmware cuts by bytes; a cut half-character
// would turn into garbage on every receiving client.
std::string cut_utf8(std::string_view text, std::size_t limit);

bool is_hex(std::string_view text);
std::string to_lower_ascii(std::string_view text);
bool equals_ignore_case(std::string_view a, std::string_view b);
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);

std::string hex_encode(std::string_view bytes);
// Returns nothing when `hex` has odd length or a non-hex digit.
std::optional<std::string> hex_decode(std::string_view hex);

bool is_valid_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t code_point);

// FNV-1a: cheap, stable across runs, good enough for fake hashes and acks.
std::uint32_t fnv1a(std::string_view bytes, std::uint32_t seed = 2166136261u);

// Parses a whole decimal integer; nothing on any trailing junk or overflow.
std::optional<long long> parse_integer(std::string_view text);
std::optional<double> parse_number(std::string_view text);

}  // namespace sim

namespace sim {

// Names compare like Python's str.lower() would for valid UTF-8, and by
// ASCII case folding otherwise.
bool names_equal_ignore_case(std::string_view a, std::string_view b);

}  // namespace sim
