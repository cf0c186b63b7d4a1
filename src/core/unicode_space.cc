/*
 * Strips white space from both ends of a byte string, decoding one UTF-8 character at a time with
 * decode_at and testing it with is_unicode_space. The front is trimmed first, then the back. The
 * result is a view into the caller's bytes, so those must outlive it.
 */
#include "core/unicode_space.h"

#include <cstddef>
#include <cstdint>

namespace tervak::core {

namespace {

// Decodes the sequence starting at `text[i]`; returns its length, or 0 when it is not
// well-formed.
size_t decode_at(std::string_view text, size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 A0 would decode to 0x20, which is below the 0x80 a two-byte
  // sequence must reach, so it does not pass as a space.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    const size_t len = decode_at(text, 0, cp);
    if (len == 0 || !is_unicode_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t len = decode_at(text, start, cp);
    // The character must reach exactly to the end. With a tail of 20 80, start backs up to the 20,
    // which decodes to 1 byte where 2 remain, so trimming stops there.
    if (len != text.size() - start || !is_unicode_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace tervak::core
