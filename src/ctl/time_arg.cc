/*
 * Turns an operator's time argument into Unix seconds, trying the absolute forms first and the
 * count-and-unit form only when those fail. The relative parser consumes the text left to right:
 * digits, optional spaces, a unit looked up in a table, then an optional "ago" that must end it.
 */
#include "ctl/time_arg.h"

#include <charconv>
#include <string>

#include "core/ascii.h"
#include "ctl/words.h"

namespace tervak::ctl {

namespace {

struct Unit {
  std::string_view name;
  int64_t seconds;
};
constexpr Unit kUnits[] = {
    {"minute", 60},  {"minutes", 60}, {"min", 60},    {"mins", 60},    {"hour", 3600},
    {"hours", 3600}, {"h", 3600},     {"day", 86400}, {"days", 86400}, {"d", 86400},
};

void skip_spaces(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
}

// The leading run of ASCII letters, lowered and consumed.
std::string word(std::string_view& text) {
  std::string w;
  while (!text.empty() && core::ascii_lower(text.front()) >= 'a' &&
         core::ascii_lower(text.front()) <= 'z') {
    w += core::ascii_lower(text.front());
    text.remove_prefix(1);
  }
  return w;
}

}  // namespace

std::optional<int64_t> parse_relative_time(std::string_view text, int64_t now) {
  // Reading into an unsigned type makes from_chars refuse a minus sign, so "-2 hours" gives none
  // rather than a time in the future.
  uint64_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  std::string_view rest = text.substr(static_cast<size_t>(end - text.data()));
  skip_spaces(rest);
  const std::string unit = word(rest);
  const Unit* found = nullptr;
  for (const Unit& u : kUnits) {
    if (u.name == unit) found = &u;
  }
  if (found == nullptr) return std::nullopt;
  if (!rest.empty()) {
    skip_spaces(rest);
    // Whatever follows the unit must be exactly "ago", so even "2 hours " with a trailing space is
    // refused.
    if (word(rest) != "ago" || !rest.empty()) return std::nullopt;
  }

  int64_t span = 0;
  int64_t at = 0;
  // The range check comes first because the cast would turn a count above INT64_MAX negative. "2
  // hours" gives a span of 7200, hence now - 7200.
  if (count > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(static_cast<int64_t>(count), found->seconds, &span) ||
      __builtin_sub_overflow(now, span, &at)) {
    return std::nullopt;
  }
  return at;
}

std::optional<int64_t> parse_time_arg(std::string_view text, int64_t now) {
  if (auto t = parse_time(text)) return t;
  return parse_relative_time(text, now);
}

}  // namespace tervak::ctl
