/*
 * Checks the conversions between values and the words an operator reads or types: Unix seconds to
 * UTC text and back, and key scopes to a short description. Each test runs a table through one
 * direction, and the time test also feeds the printed date to the parser, so a change in the
 * output format must keep parse_time able to read it.
 */
#include "ctl/words.h"

#include <gtest/gtest.h>

#include <limits>

namespace tervak::ctl {
namespace {

// The values sit on edges: one second before the epoch, the leap day of 2000, and the end of
// February 2100, which has no leap day, so 4107542399 plus one second is already 1 March.
TEST(Words, UtcTimes) {
  struct Case {
    int64_t t;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC (0)"},
      {1700000000, "2023-11-14 22:13:20 UTC (1700000000)"},
      {-1, "1969-12-31 23:59:59 UTC (-1)"},
      {951782400, "2000-02-29 00:00:00 UTC (951782400)"},
      {4107542399, "2100-02-28 23:59:59 UTC (4107542399)"},
      {4107542400, "2100-03-01 00:00:00 UTC (4107542400)"},
  };
  // The first 19 characters of utc_date are the "YYYY-MM-DD HH:MM:SS" part. It names no zone, and
  // the parser reads that as UTC, so the value returns unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(utc_time(c.t), c.text);
    // Every date the tool prints, it reads back.
    EXPECT_EQ(parse_time(utc_date(c.t).substr(0, 19)), c.t);
  }
  // The extremes have a form and do not overflow.
  EXPECT_FALSE(utc_time(std::numeric_limits<int64_t>::min()).empty());
  // Such years need more than four digits, so only the presence of some text is asked for here,
  // not that it can be read back.
  EXPECT_FALSE(utc_time(std::numeric_limits<int64_t>::max()).empty());
}

// An offset is taken away to reach UTC: 23:13:20+01:00 and 16:43:20-05:30 both become 22:13:20.
// Without seconds, 22:13 gives 1699999980, 20 less than 1700000000.
TEST(Words, TimesOnTheCommandLine) {
  struct Case {
    const char* text;
    // Failure is an empty optional because -1 is itself a valid time, the last second of 1969.
    std::optional<int64_t> t;
  } cases[] = {
      {"1700000000", 1700000000},
      {"-5", -5},
      {"2023-11-14", 1699920000},
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14 22:13:20", 1700000000},
      {"2024-02-29", 1709164800},
      {"2023-02-29", std::nullopt},
      {"2023-13-01", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      // RFC 3339: seconds optional, a fraction dropped, an offset moved to UTC, none meaning UTC.
      {"2023-11-14T22:13Z", 1699999980},
      {"2023-11-14T22:13", 1699999980},
      {"2023-11-14 22:13", 1699999980},
      {"2023-11-14t22:13:20z", 1700000000},
      {"2023-11-14T22:13:20.999Z", 1700000000},
      {"2023-11-14T22:13:20.5", 1700000000},
      {"2023-11-14T23:13:20+01:00", 1700000000},
      {"2023-11-14T16:43:20-05:30", 1700000000},
      {"2023-11-15T00:13+02:00", 1699999980},
      {"1969-12-31T23:59:59Z", -1},
      {"2023-11-14T22:13:20.", std::nullopt},
      {"2023-11-14T22:13:20+01", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"2023-11-14T22:13:20ZZ", std::nullopt},
      {"2023-11-14T22:13:60Z", std::nullopt},
      {"2023-11-14T22", std::nullopt},
      {"2023-11-14T22:1", std::nullopt},
      {"2023-11-14.5", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1700000000.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_time(c.text), c.t);
  }
}

// With no limit at all the text is the single word "any". Once either limit is set, both halves
// are written. An empty list of kinds reads "none", unlike an unset one, which reads "any".
TEST(Words, Scopes) {
  using core::Capability;
  struct Case {
    core::AnchorCaps caps;
    const char* text;
  } cases[] = {
      {{}, "any"},
      {{std::vector{Capability::kPolicy, Capability::kUpdate}, core::Mode::kEnforce},
       "kinds: policy, update; max mode: enforce"},
      {{std::vector{Capability::kUpdate}, std::nullopt}, "kinds: update; max mode: any"},
      {{std::nullopt, core::Mode::kAudit}, "kinds: any; max mode: audit"},
      {{std::vector<Capability>{}, std::nullopt}, "kinds: none; max mode: any"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scope_words(c.caps), c.text);
  }
}

}  // namespace
}  // namespace tervak::ctl
