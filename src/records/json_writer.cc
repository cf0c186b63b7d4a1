/*
 * Builds a JSON document in one string as the caller emits tokens, without a tree in between. Keys
 * and values pass through before_value(), which writes the comma and, in the pretty layout, the
 * line break that separate them from what came before; key() sets a flag so that its value follows
 * directly. A stack of booleans, one per open container, gives the nesting depth and tells whether
 * a comma is due. Text goes through append_json_string, which copies plain runs whole and escapes
 * or repairs the rest.
 */
#include "records/json_writer.h"

#include <fmt/format.h>

namespace tervak::records {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence starting at s[0] (s[0] >= 0x80), or, when it is
// ill-formed, the negated length of its maximal ill-formed prefix (at least 1). Follows the
// well-formed byte sequence table of the Unicode standard (no overlongs, no surrogates, nothing
// above U+10FFFF).
int utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (in(b0, 0xC2, 0xDF)) {
    len = 2;
  } else if (in(b0, 0xE0, 0xEF)) {
    len = 3;
    // After E0 a second byte of 80 to 9F would be an overlong form; after ED, A0 to BF would
    // encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  // The i bytes accepted so far are the ill-formed prefix: E2 82 41 fails at i = 2, so E2 82
  // becomes one U+FFFD and 41 is read afresh as the letter A.
  for (int i = 1; i < len; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return -i;
  }
  return len;
}

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
  out.push_back('"');
  size_t i = 0;
  while (i < value.size()) {
    // Copy the longest run that needs no attention in one go.
    size_t run = i;
    while (run < value.size()) {
      // Where char is signed, bytes from 0x80 up would be negative and match c < 0x20 without this
      // cast.
      const auto c = static_cast<unsigned char>(value[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(value.substr(i, run - i));
    i = run;
    if (i == value.size()) break;

    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const int n = utf8_sequence(value.substr(i));
      if (n > 0) {
        out.append(value.substr(i, static_cast<size_t>(n)));
        i += static_cast<size_t>(n);
      } else {
        out.append(kReplacement);
        i += static_cast<size_t>(-n);
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * non_empty_.size(), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (non_empty_.empty()) return;  // the top-level value
  if (non_empty_.back()) out_.push_back(',');
  non_empty_.back() = true;
  if (style_ == JsonStyle::kPretty) newline_indent();
}

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.append(style_ == JsonStyle::kPretty ? ": " : ":");
  after_key_ = true;
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  non_empty_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool had_members = non_empty_.back();
  // Popped before the indent is computed, so the bracket lines up with its parent's members:
  // closing the second level writes two spaces, not four.
  non_empty_.pop_back();
  if (had_members && style_ == JsonStyle::kPretty) newline_indent();
  out_.push_back(bracket);
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void JsonWriter::int64(int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::uint64(uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

}  // namespace tervak::records
