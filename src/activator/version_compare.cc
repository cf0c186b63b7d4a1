#include "activator/version_compare.h"

#include <cstddef>

#include "core/ascii.h"

namespace tervak::activator {
namespace {

// The digit run of `s` starting at `i`, without its leading zeros; `i` moves past the run.
std::string_view digit_run(std::string_view s, size_t& i) {
  while (i < s.size() && s[i] == '0') ++i;
  const size_t start = i;
  while (i < s.size() && core::is_ascii_digit(s[i])) ++i;
  return s.substr(start, i - start);
}

}  // namespace

int compare_numeric(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (core::is_ascii_digit(a[i]) && core::is_ascii_digit(b[j])) {
      // Without leading zeros, a longer run is a larger number; equal lengths compare as text.
      const std::string_view x = digit_run(a, i);
      const std::string_view y = digit_run(b, j);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
      continue;
    }
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

}  // namespace tervak::activator
