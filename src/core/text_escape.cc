/*
 * Escapes text in one pass over its bytes, appending to the caller's string. append_escaped copies
 * runs of plain ASCII whole, then handles the single item that ended the run: an ASCII special, an
 * invalid byte or a multi-byte character. For the last, utf8_sequence must accept the bytes before
 * decode reads them, and escapes_code_point then picks between a plain copy and an escape.
 */
#include "core/text_escape.h"

#include "core/utf8.h"

namespace tervak::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

// The loop yields the lowest digit first, so the digits are buffered and written backwards: 0x202e
// is stored as e, 2, 0, 2. Eight places hold any 32-bit value.
void append_code_point(std::string& out, char32_t cp) {
  char digits[8];
  size_t n = 0;
  do {
    digits[n++] = kHex[cp & 0xf];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

// A C0 control, DEL or a C1 control (cp <= U+009F).
void append_control(std::string& out, char32_t cp, Controls controls) {
  switch (cp) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (controls == Controls::kCodePoint) {
    if (cp == 0) {
      out += "\\0";
    } else {
      append_code_point(out, cp);
    }
  } else if (cp < 0x80) {
    append_byte(out, static_cast<unsigned char>(cp));
  } else {
    // U+0080..U+009F is 0xC2 0x80..0x9F in UTF-8.
    append_byte(out, 0xc2);
    // U+0085 gives 0x80 | 0x05 = 0x85, so the pair reads \xc2\x85.
    append_byte(out, static_cast<unsigned char>(0x80 | (cp & 0x3f)));
  }
}

// The scalar value of the well-formed sequence of `len` bytes at text[i].
char32_t decode(std::string_view text, size_t i, size_t len) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  // Indexed by sequence length, it strips the length bits from the lead byte. For C3 A9, 0xc3 &
  // 0x1f is 3, and 3 << 6 | 0x29 is U+00E9.
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t cp = byte(0) & kLeadMask[len];
  for (size_t k = 1; k < len; ++k) cp = cp << 6 | (byte(k) & 0x3f);
  return cp;
}

}  // namespace

bool escapes_code_point(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;  // C0, DEL, C1
  // An early exit for printable ASCII and U+00A0..U+00AC, which spares them the range tests below.
  if (cp < 0xad) return false;
  if (cp == 0x00ad || cp == 0x061c || cp == 0x180e) return true;
  if (cp >= 0x200b && cp <= 0x200f) return true;
  if (cp >= 0x2028 && cp <= 0x202e) return true;  // separators, embeddings and overrides
  if (cp >= 0x2060 && cp <= 0x206f) return true;  // joiner, invisible operators, isolates
  if (cp == 0xfeff) return true;
  if (cp >= 0xfff9 && cp <= 0xfffb) return true;
  return cp >= 0xe0000 && cp <= 0xe007f;  // tags
}

void append_escaped(std::string& out, std::string_view text, EscapeStyle style) {
  const bool escape_quotes = style.quotes == Quotes::kEscaped;
  // Bytes from 0x80 up are never plain, so each one reaches the UTF-8 check.
  const auto plain = [&](unsigned char c) {
    return c >= 0x20 && c < 0x7f && !(escape_quotes && (c == '"' || c == '\\'));
  };
  // No escape is shorter than the bytes it replaces, so the input's size is a lower bound for the
  // growth.
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size();) {
    // Ordinary text goes over in runs.
    size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // No style test is needed: with Quotes::kKept these two count as plain and never end a run.
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        append_control(out, c, style.controls);
      }
      ++i;
      continue;
    }
    const size_t len = utf8_sequence(text, i);
    if (len == 0) {
      // Only one byte is consumed, so the scan resumes at the next: E2 82 41 becomes \xe2\x82A.
      append_byte(out, c);
      ++i;
      continue;
    }
    const char32_t cp = decode(text, i, len);
    if (!escapes_code_point(cp)) {
      out.append(text, i, len);
    } else if (cp <= 0x9f) {
      // ASCII was dealt with above, so only U+0080..U+009F gets here.
      append_control(out, cp, style.controls);
    } else {
      append_code_point(out, cp);
    }
    i += len;
  }
}

std::string escaped(std::string_view text, EscapeStyle style) {
  std::string out;
  append_escaped(out, text, style);
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, kQuotedText);
  out += '"';
  return out;
}

}  // namespace tervak::core
