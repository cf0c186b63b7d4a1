// A path glob matcher written straight from the language's definition, to check the real one
// against: recursive, backtracking, and exponential on patterns with many stars. Test and
// benchmark use only. Header-only because the benchmarks build without the test-support library.
#pragma once

#include <string_view>

namespace tervak::testing {
namespace glob_reference_detail {

inline bool is_separator(char c) { return c == '/' || c == '\\'; }

inline char normalise(char c, bool windows) {
  if (c == '\\') return '/';
  if (windows && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

inline bool same_byte(char pattern_byte, char path_byte, bool windows) {
  if (pattern_byte == '?') return !is_separator(path_byte);
  return normalise(pattern_byte, windows) == normalise(path_byte, windows);
}

inline bool match(std::string_view pattern, std::string_view path, bool windows) {
  if (pattern.empty()) return path.empty();
  if (pattern[0] != '*') {
    return !path.empty() && same_byte(pattern[0], path[0], windows) &&
           match(pattern.substr(1), path.substr(1), windows);
  }
  size_t run = 0;
  while (run < pattern.size() && pattern[run] == '*') ++run;
  const bool crosses_separators = run >= 2;
  const std::string_view rest = pattern.substr(run);
  // Try every length for the star's share of the path, shortest first.
  for (size_t taken = 0;; ++taken) {
    if (match(rest, path.substr(taken), windows)) return true;
    if (taken == path.size()) return false;
    if (!crosses_separators && is_separator(path[taken])) return false;
  }
}

}  // namespace glob_reference_detail

// UNC (two leading backslashes) or drive path (letter, ':', separator, and more than 2 bytes).
inline bool reference_windows_path(std::string_view path) {
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  const bool letter =
      !path.empty() && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  return path.size() > 2 && letter && path[1] == ':' &&
         glob_reference_detail::is_separator(path[2]);
}

inline bool reference_glob_match(std::string_view pattern, std::string_view path) {
  return glob_reference_detail::match(pattern, path, reference_windows_path(path));
}

}  // namespace tervak::testing
