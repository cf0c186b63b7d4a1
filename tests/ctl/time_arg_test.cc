#include "ctl/time_arg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tervak::ctl {
namespace {

constexpr int64_t kArgNow = 1700000000;

TEST(TimeArg, AbsoluteOrCountedBackFromNow) {
  const struct {
    const char* text;
    std::optional<int64_t> t;
  } cases[] = {
      // Absolute forms keep their meaning whatever the clock says.
      {"1600000000", 1600000000},
      {"2023-11-14T23:13:20+01:00", 1700000000},
      {"2023-11-14 22:13", 1699999980},
      // Relative: minutes, hours, days; singular, plural, short; "ago" and the space optional.
      {"30 minutes ago", kArgNow - 1800},
      {"1 minute ago", kArgNow - 60},
      {"5 min", kArgNow - 300},
      {"5mins ago", kArgNow - 300},
      {"2 hours ago", kArgNow - 7200},
      {"1 hour ago", kArgNow - 3600},
      {"3h", kArgNow - 10800},
      {"3 H AGO", kArgNow - 10800},
      {"7 days ago", kArgNow - 604800},
      {"1 day", kArgNow - 86400},
      {"2d", kArgNow - 172800},
      {"0 days ago", kArgNow},
      {"2  hours   ago", kArgNow - 7200},
      // Refused.
      {"2 weeks ago", std::nullopt},
      {"2 m", std::nullopt},  // minutes or months: not guessed
      {"hours ago", std::nullopt},
      {"-2 hours ago", std::nullopt},
      {"+2 hours", std::nullopt},
      {"2 hours ago ago", std::nullopt},
      {"2 hours from now", std::nullopt},
      {"2.5 hours", std::nullopt},
      {" 2 hours", std::nullopt},
      {"2 hours ", std::nullopt},
      {"ago", std::nullopt},
      {"", std::nullopt},
      {"9223372036854775807 days ago", std::nullopt},  // the span overflows
      {"99999999999999999999 min", std::nullopt},      // the count overflows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_time_arg(c.text, kArgNow), c.t);
  }
}

TEST(TimeArg, RelativeTimesNeverWrapAroundTheRange) {
  EXPECT_EQ(parse_relative_time("1 min", INT64_MIN + 60), INT64_MIN);
  EXPECT_EQ(parse_relative_time("1 min", INT64_MIN + 59), std::nullopt);
}

}  // namespace
}  // namespace tervak::ctl
