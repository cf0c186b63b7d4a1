// Path glob matching, with the comparison mode decided once per path. The engine matches many
// patterns against one subject path, so it classifies the path once and calls the mode-taking
// form; `glob_match` in engine.h is the same matcher with the mode taken from the path.
#pragma once

#include <string_view>

namespace tervak::core {

enum class GlobMode {
  kExact,    // bytes compare exactly ('\' and '/' still interchangeable)
  kWindows,  // ASCII letters compare case-insensitively as well
};

// kWindows when the path is a UNC path (begins with two backslashes) or a drive path (longer
// than 2 bytes: an ASCII letter, ':', then '/' or '\'); the pattern plays no part.
GlobMode glob_mode_of(std::string_view path);

// The anchored match of `pattern` against `path` under `mode`. No backtracking: the cost is
// linear in the path length times the pattern length / 64. Uses only the stack (at most about
// 33 KiB, for a middle of 1024 elements with many distinct literal bytes) for patterns of up to
// 1024 bytes, the most a validated policy holds; longer patterns are still matched correctly,
// on a heap-allocated state set. Thread-safe: touches only its arguments.
bool glob_match(std::string_view pattern, std::string_view path, GlobMode mode);

}  // namespace tervak::core
