// The numbers both command lines take: digits after one optional sign and nothing else, refused
// rather than wrapped or saturated at the edges of their range.
#include "cli/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tervak::cli {
namespace {

// Each text goes through both parsers. A plus is taken by both, while a minus is refused by the
// unsigned one even for "-0". Leading zeros stay decimal, so "007" is 7.
TEST(Number, DigitsAfterOneOptionalSign) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // An empty optional means refused. One past an edge must give that, not a wrapped number:
  // 18446744073709551615 is UINT64_MAX, and ...616 is refused by both.
  struct Case {
    std::string text;
    std::optional<uint64_t> u64;
    std::optional<int64_t> i64;
  } cases[] = {
      {"0", 0, 0},
      {"+7", 7, 7},
      {"-7", std::nullopt, -7},
      {"-0", std::nullopt, 0},
      {"007", 7, 7},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, kMax},
      {"-9223372036854775808", std::nullopt, kMin},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"-+5", std::nullopt, std::nullopt},
      {"--5", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"3.0", std::nullopt, std::nullopt},
      {std::string("5\0", 2), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString quotes and escapes the text, so the empty, space-padded and NUL-carrying cases
    // can be told apart in a failure.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(parse_u64(c.text), c.u64);
    EXPECT_EQ(parse_i64(c.text), c.i64);
  }
}

}  // namespace
}  // namespace tervak::cli
