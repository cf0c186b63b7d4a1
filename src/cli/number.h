// The numbers the command lines take: decimal digits after an optional sign, nothing else (no
// white space, no base prefix, no second sign). The parser's own conversions are not used for
// them: they would wrap "-1" into a huge unsigned value or saturate on overflow instead of
// refusing. Pure functions, safe on any input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tervak::cli {

// Digits after an optional '+'. None for a '-', an empty text or a value over 2^64 - 1.
std::optional<uint64_t> parse_u64(std::string_view text);

// Digits after an optional '+' or '-'. None for an empty text or a value out of range.
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace tervak::cli
