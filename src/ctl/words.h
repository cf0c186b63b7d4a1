// How tervak-ctl writes the agent's values for people: times as UTC dates with the Unix seconds
// beside them, a signer's scope as words, and the time arguments an operator may type.
//
// Pure functions, thread-safe. Dates are computed arithmetically (proleptic Gregorian calendar),
// so every signed 64-bit time has a form, before 1970 and far in the future alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/trust.h"

namespace tervak::ctl {

// "2023-11-14 22:13:20 UTC (1700000000)".
std::string utc_time(int64_t unix_seconds);
// "2023-11-14 22:13:20 UTC" alone.
std::string utc_date(int64_t unix_seconds);
// "2023-11-14T22:00Z": the UTC hour that holds the time, its minutes and seconds dropped.
std::string utc_hour(int64_t unix_seconds);

// "v3, v4, v7": document versions as a list; "" for none.
std::string version_list(std::span<const uint64_t> versions);

// A signer's scope in words (core/trust.h).
using core::scope_words;

// An absolute time given on the command line: Unix seconds ("1700000000", "-5"), a UTC date
// ("2023-11-14", midnight) or an RFC 3339 date and time: "2023-11-14T22:13:20Z", the 'T' may
// be a space, the seconds may be left out ("2023-11-14T22:13") or carry a fraction (dropped:
// times are whole seconds), and the zone is 'Z', an offset ("+01:00", "-05:30") or absent,
// meaning UTC. None when the text is none of these.
std::optional<int64_t> parse_time(std::string_view text);

}  // namespace tervak::ctl
