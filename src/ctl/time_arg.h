// The times an operator types for --since and --until: absolute (words.h parse_time) or
// counted back from now ("2 hours ago"). Relative forms are resolved against a `now` read once
// from the caller's clock, so one command line means one instant however long parsing takes.
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tervak::ctl {

// "<N> <unit> [ago]": N decimal digits, the unit one of minute, minutes, min, mins, hour,
// hours, h, day, days, d (ASCII case-insensitive), the space before the unit optional, "ago"
// optional. None when the text is not of that form or the time it names lies beyond the range
// of a signed 64-bit count of seconds.
std::optional<int64_t> parse_relative_time(std::string_view text, int64_t now);

// parse_time's forms, then parse_relative_time's.
std::optional<int64_t> parse_time_arg(std::string_view text, int64_t now);

}  // namespace tervak::ctl
