/*
 * Turns Unix seconds into UTC text and typed text back into Unix seconds, without the C library's
 * calendar or time zone calls. Formatting splits a time into days and seconds of the day, and
 * civil_from_days gives the date; utc_hour and utc_time build on utc_date's text. Parsing consumes
 * a shrinking view from the left, checks each field's range, then goes through days_from_civil.
 */
#include "ctl/words.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace tervak::ctl {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

struct Civil {
  // 64 bits wide, because the extremes of a 64-bit time lie hundreds of billions of years away.
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a civil date and back, in eras of 400 years (146097 days), so the
// arithmetic never leaves 64 bits for any day count a 64-bit time can produce.
Civil civil_from_days(int64_t z) {
  // Shifts day 0 to 0000-03-01. With years starting in March, the leap day comes last and the
  // month lengths follow one formula.
  z += 719468;
  // Division truncates towards zero, so a negative z is biased first to get the floor: -1 gives
  // era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a March-based year, so they belong to the next civil year.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// The inverse of civil_from_days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 584388 + 135080 - 719468 is 0. The day must be at least 1, as `d - 1` is unsigned.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month indexes the table, so callers must have checked that it is 1 to 12.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Exactly `width` ASCII digits at the front of `text`, consumed.
std::optional<unsigned> digits(std::string_view& text, size_t width) {
  // On failure the view is left as it was.
  if (text.size() < width) return std::nullopt;
  unsigned v = 0;
  for (size_t i = 0; i < width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  text.remove_prefix(width);
  return v;
}
bool eat(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::string utc_date(int64_t t) {
  // Floor division, so times before 1970 fall on the right day.
  int64_t days = t / kSecondsPerDay;
  int64_t secs = t % kSecondsPerDay;
  // For t = -1 the remainder is -1: it becomes 86399 on day -1, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    days -= 1;
  }
  const Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

std::string utc_hour(int64_t t) {
  // utc_date's fields up to the hour; the caller passes the hour's first second.
  const std::string date = utc_date(t);
  // Found by search, since a year may print with more than four characters.
  const size_t space = date.find(' ');
  return fmt::format("{}T{}:00Z", date.substr(0, space), date.substr(space + 1, 2));
}

std::string utc_time(int64_t t) { return fmt::format("{} ({})", utc_date(t), t); }

std::optional<int64_t> parse_time(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Unix seconds: an optional minus and digits only (a date always has a '-' after its year).
  const std::string_view body = text.front() == '-' ? text.substr(1) : text;
  // Digits alone are always seconds: "20231114" is not read as a date.
  if (!body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // A number beyond 64 bits is refused, not clamped.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
  }
  std::string_view rest = text;
  const auto year = digits(rest, 4);
  if (!year || !eat(rest, '-')) return std::nullopt;
  const auto month = digits(rest, 2);
  if (!month || *month < 1 || *month > 12 || !eat(rest, '-')) return std::nullopt;
  const auto day = digits(rest, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  unsigned hh = 0, mm = 0, ss = 0;
  int64_t offset = 0;  // seconds east of UTC
  if (!rest.empty()) {
    if (!eat(rest, 'T') && !eat(rest, 't') && !eat(rest, ' ')) return std::nullopt;
    const auto h = digits(rest, 2);
    if (!h || *h > 23 || !eat(rest, ':')) return std::nullopt;
    const auto m = digits(rest, 2);
    if (!m || *m > 59) return std::nullopt;
    if (eat(rest, ':')) {
      const auto s = digits(rest, 2);
      if (!s || *s > 59) return std::nullopt;
      ss = *s;
      // Fractional seconds are dropped: the log's times are whole seconds.
      if (eat(rest, '.')) {
        const size_t n = rest.find_first_not_of("0123456789");
        const size_t len = n == std::string_view::npos ? rest.size() : n;
        if (len == 0) return std::nullopt;
        rest.remove_prefix(len);
      }
    }
    // An empty rest passes here and keeps offset 0, which is UTC.
    if (!eat(rest, 'Z') && !eat(rest, 'z') && !rest.empty()) {
      const char sign = rest.front();
      if (sign != '+' && sign != '-') return std::nullopt;
      rest.remove_prefix(1);
      const auto oh = digits(rest, 2);
      if (!oh || *oh > 23 || !eat(rest, ':')) return std::nullopt;
      const auto om = digits(rest, 2);
      if (!om || *om > 59) return std::nullopt;
      offset = (sign == '-' ? -1 : 1) * static_cast<int64_t>(*oh * 3600 + *om * 60);
    }
    if (!rest.empty()) return std::nullopt;
    hh = *h;
    mm = *m;
  }
  // East of UTC is ahead, so the offset is subtracted: "2023-11-14T22:13:20+01:00" gives
  // 1700000000 - 3600 = 1699996400.
  return days_from_civil(*year, *month, *day) * kSecondsPerDay + hh * 3600 + mm * 60 + ss - offset;
}

std::string version_list(std::span<const uint64_t> versions) {
  std::string out;
  for (uint64_t v : versions) out += fmt::format("{}v{}", out.empty() ? "" : ", ", v);
  return out;
}

}  // namespace tervak::ctl
