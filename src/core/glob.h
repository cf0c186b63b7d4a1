// Path glob matching, with the comparison mode decided once per path. The engine matches many
// patterns against one subject path, so it classifies the path once and calls the mode-taking
// form; `glob_match` in engine.h is the same matcher with the mode taken from the path.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tervak::core {

enum class GlobMode {
  kExact,    // bytes compare exactly ('\' and '/' still interchangeable)
  kWindows,  // ASCII letters compare case-insensitively as well
};

// kWindows when the path is a UNC path (begins with two backslashes) or a drive path (longer
// than 2 bytes: an ASCII letter, ':', then '/' or '\'); the pattern plays no part.
GlobMode glob_mode_of(std::string_view path);

namespace glob_internal {

// The rest of the match from byte `from` on, where pattern and path agree byte for byte before
// `from` and the pattern has no '*' there.
bool match_from(std::string_view pattern, std::string_view path, size_t from, GlobMode mode);

// True when one of the eight bytes of `word` is '*' (the classic test for a zero byte, applied
// to the word XOR eight stars).
inline bool has_star(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  const uint64_t x = word ^ (kOnes * '*');
  return ((x - kOnes) & ~x & (kOnes << 7)) != 0;
}

}  // namespace glob_internal

// The anchored match of `pattern` against `path` under `mode`. No backtracking: the cost is
// linear in the path length times the pattern length / 64. Uses only the stack (at most about
// 33 KiB, for a middle of 1024 elements with many distinct literal bytes) for patterns of up to
// 1024 bytes, the most a validated policy holds; longer patterns are still matched correctly,
// on a heap-allocated state set. Thread-safe: touches only its arguments.
//
// The start of the literal prefix is compared here, inline, because a policy scan turns most
// path rules away within it: eight bytes at a time while both agree exactly and no star is in
// sight, then byte by byte up to the first difference.
inline bool glob_match(std::string_view pattern, std::string_view path, GlobMode mode) {
  const size_t limit = pattern.size() < path.size() ? pattern.size() : path.size();
  size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t p;
    uint64_t q;
    std::memcpy(&p, pattern.data() + i, 8);
    std::memcpy(&q, path.data() + i, 8);
    if (p != q || glob_internal::has_star(p)) break;
  }
  for (; i < limit; ++i) {
    const char p = pattern[i];
    const char c = path[i];
    if (p == '*') break;
    if (p == c) continue;
    // In exact mode two different bytes match only through '?' or as the two separators.
    if (mode == GlobMode::kExact && p != '?' &&
        !((p == '/' || p == '\\') && (c == '/' || c == '\\'))) {
      return false;
    }
    break;
  }
  return glob_internal::match_from(pattern, path, i, mode);
}

}  // namespace tervak::core
