#include "cli/number.h"

#include <charconv>

namespace tervak::cli {

namespace {

// Decimal digits after an optional '+' or '-' ('-' fails for an unsigned T, as from_chars
// refuses it there).
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (plus && text.starts_with('-')) return std::nullopt;
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view text) { return parse_decimal<uint64_t>(text); }

std::optional<int64_t> parse_i64(std::string_view text) { return parse_decimal<int64_t>(text); }

}  // namespace tervak::cli
