/*
 * Turns raw path bytes into text and decides whether path rules may apply to it. Well-formed input
 * is copied unchanged and just its prefix is tested; other input is rebuilt sequence by sequence
 * and marked unusable.
 */
#include "judge/rule_path.h"

#include "core/utf8.h"

namespace tervak::judge {

namespace {

constexpr std::string_view kGlobalRootPrefix = "\\\\?\\GLOBALROOT\\";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the maximal prefix of a well-formed sequence at text[i] (at least 1): the bytes
// that one U+FFFD replaces.
size_t ill_formed_length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = at(i);
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The second byte's range is narrowed because E0 80..9F would be overlong and ED A0..BF a
    // surrogate. E0 80 therefore stops at length 1.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  for (; n < len && i + n < text.size(); ++n) {
    const unsigned char b = at(i + n);
    // For E2 82 41, 82 passes and 41 stops the loop: one replacement covers two bytes and 41 is
    // read afresh.
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return n;
}

std::string lossy_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const size_t n = core::utf8_sequence(raw, i);
    if (n > 0) {
      out.append(raw.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += ill_formed_length(raw, i);
    }
  }
  return out;
}

}  // namespace

RulePath rule_path(std::string_view raw) {
  if (!core::valid_utf8(raw)) return {lossy_utf8(raw), false};
  const bool pseudo = raw.starts_with('<') || raw.starts_with(kGlobalRootPrefix);
  return {std::string(raw), !pseudo};
}

}  // namespace tervak::judge
