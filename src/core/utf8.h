// Strict UTF-8 as every decoder of outside input applies it: well-formed sequences only (no
// overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence). Pure functions
// over bytes, safe on any input; inline because scanners call them once per character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tervak::core {

// The length (1 to 4) of the well-formed sequence that starts at text[i], or 0 when the bytes
// there do not form one. Requires i < text.size().
inline size_t utf8_sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Whether all of `text` is well-formed UTF-8; valid_utf8 checks for plain ASCII first, eight
// bytes at a time, and leaves the rest to valid_utf8_slow.
bool valid_utf8_slow(std::string_view text);
inline bool valid_utf8(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) return valid_utf8_slow(text.substr(i));
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return valid_utf8_slow(text.substr(i));
  }
  return true;
}

}  // namespace tervak::core
