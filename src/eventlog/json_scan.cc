/*
 * Scans JSON text in place with one cursor, `pos_`, that moves forward through the text as values
 * are read. Callers pull values in the order they expect them, while `object` and `array` hand
 * control to a callback that reads each value from the same scanner. `raw_value` checks a value of
 * any kind through the recursive `skip_value` and returns its bytes undecoded. Open containers are
 * counted in `depth_`, which both routes hold to `max_depth_`. Syntax errors are results that
 * carry the byte offset of the cursor.
 */
#include "eventlog/json_scan.h"

#include <charconv>
#include <cstring>

#include "core/ascii.h"
#include "core/crypto.h"
#include "core/utf8.h"

namespace tervak::eventlog::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The character a one-letter escape stands for; 0 for letters that are not escapes.
char unescape(char e) {
  // The two strings pair up by index: `n` is at 5 in kFrom, and kTo[5] is the line feed.
  static constexpr std::string_view kFrom = "\"\\/bfnrt";
  static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
  const size_t i = kFrom.find(e);
  return i == std::string_view::npos ? 0 : kTo[i];
}

// Appends `cp` as one to four UTF-8 bytes. For example, 0x20AC takes the three-byte branch and
// gives E2 82 AC. The caller has already excluded lone surrogates.
void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

Scanner::Scanner(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

// Reads `pos_` when called, so a caller that wants an earlier offset reported must move the cursor
// back first.
Error Scanner::error_at(std::string_view what) const {
  return Error(fmt::format("{} at offset {}", what, pos_), ErrorKind::kInvalidData);
}

void Scanner::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

Result<void> Scanner::expect_end() {
  skip_ws();
  if (!at_end()) return fail(error_at("trailing characters"));
  return {};
}

Result<void> Scanner::literal(std::string_view word) {
  // Compares only the word's own length: `truex` passes here, and the `x` is left for whatever
  // reads next.
  if (text_.substr(pos_, word.size()) != word) return fail(error_at("expected a value"));
  pos_ += word.size();
  return {};
}

// Scans from the opening quote past the closing one, appending the decoded text to `out`. With a
// null `out` the same checks run and nothing is stored, which is how `skip_value` validates
// strings.
Result<void> Scanner::scan_string(std::string* out) {
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail(error_at("expected a string"));
  ++pos_;
  while (true) {
    if (pos_ >= text_.size()) return fail(error_at("unterminated string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (static_cast<unsigned char>(c) < 0x20) return fail(error_at("control character in string"));
    if (c != '\\') {
      // Most text is printable ASCII: take a run of it at once, eight bytes at a time while no
      // byte is a control character, a quote, a backslash or beyond ASCII.
      size_t end = pos_;
      constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
      // Nonzero exactly when some byte of `v` is zero. Which byte was hit may be blurred by
      // borrows, so only the yes or no is used, and byte order does not matter.
      const auto any_zero = [&](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
      while (end + 8 <= text_.size()) {
        uint64_t w;
        std::memcpy(&w, text_.data() + end, sizeof w);
        // The subtraction flags bytes below 0x20: 0x1F wraps to 0xFF and sets its high bit, while
        // 0x20 gives 0. XOR with a repeated quote or backslash turns a matching byte into zero for
        // `any_zero`.
        if ((w & kHigh) != 0 || ((w - kOnes * 0x20) & ~w & kHigh) != 0 ||
            any_zero(w ^ (kOnes * '"')) || any_zero(w ^ (kOnes * '\\'))) {
          break;
        }
        end += 8;
      }
      // Finds the exact stopping byte inside the block that ended the loop above, or finishes a
      // tail shorter than eight bytes.
      while (end < text_.size()) {
        const unsigned char u = static_cast<unsigned char>(text_[end]);
        if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
        ++end;
      }
      if (end > pos_) {
        if (out) out->append(text_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      // An empty run means the byte at the cursor is 0x80 or above, as the other stopping bytes
      // were handled earlier.
      const size_t n = core::utf8_sequence(text_, pos_);
      if (n == 0) return fail(error_at("invalid UTF-8 in string"));
      if (out) out->append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    if (pos_ + 1 >= text_.size()) return fail(error_at("unterminated string"));
    const char e = text_[pos_ + 1];
    pos_ += 2;
    if (e != 'u') {
      const char simple = unescape(e);
      if (simple == 0) {
        // Step back so that the reported offset is that of the backslash.
        pos_ -= 2;
        return fail(error_at("invalid escape"));
      }
      if (out) *out += simple;
      continue;
    }
    // Moves the cursor only after all four digits are read, so an error points at the first digit.
    const auto read_hex4 = [&]() -> Result<uint32_t> {
      if (pos_ + 4 > text_.size()) return fail(error_at("invalid \\u escape"));
      uint32_t v = 0;
      for (size_t k = 0; k < 4; ++k) {
        const int h = core::hex_digit_value(text_[pos_ + k]);
        if (h < 0) return fail(error_at("invalid \\u escape"));
        v = (v << 4) | static_cast<uint32_t>(h);
      }
      pos_ += 4;
      return v;
    };
    TERVAK_ASSIGN_OR_RETURN(auto cp, read_hex4());
    uint32_t code = cp;
    // A low half may only follow a high half, so meeting one first is an error.
    if (code >= 0xDC00 && code <= 0xDFFF) return fail(error_at("lone surrogate in \\u escape"));
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail(error_at("lone surrogate in \\u escape"));
      pos_ += 2;
      TERVAK_ASSIGN_OR_RETURN(auto low, read_hex4());
      if (low < 0xDC00 || low > 0xDFFF) return fail(error_at("lone surrogate in \\u escape"));
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) put_utf8(*out, code);
  }
}

// Takes the longest number the JSON grammar allows and returns its text, without converting it or
// checking what follows.
Result<std::string_view> Scanner::scan_number(bool* negative, bool* integral) {
  const size_t start = pos_;
  *negative = false;
  *integral = true;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    *negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size() || !core::is_ascii_digit(text_[pos_]))
    return fail(error_at("invalid number"));
  // A leading zero stands alone: `01` yields the token `0` and leaves `1` to be refused by the
  // next read.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && core::is_ascii_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    *integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !core::is_ascii_digit(text_[pos_]))
      return fail(error_at("invalid number"));
    while (pos_ < text_.size() && core::is_ascii_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    *integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !core::is_ascii_digit(text_[pos_]))
      return fail(error_at("invalid number"));
    while (pos_ < text_.size() && core::is_ascii_digit(text_[pos_])) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Here `depth` counts the containers already open around the value. It is passed down the
// recursion, so `depth_` stays untouched, and the bound also limits stack use.
Result<void> Scanner::skip_value(int depth) {
  skip_ws();
  if (at_end()) return fail(error_at("expected a value"));
  const char c = text_[pos_];
  if (c == '"') return scan_string(nullptr);
  if (c == 't') return literal("true");
  if (c == 'f') return literal("false");
  if (c == 'n') return literal("null");
  if (c == '-' || core::is_ascii_digit(c)) {
    bool negative, integral;
    TERVAK_TRY(scan_number(&negative, &integral));
    return {};
  }
  if (c != '{' && c != '[') return fail(error_at("expected a value"));
  if (depth + 1 > max_depth_) return fail(error_at("nesting too deep"));
  const char close = c == '{' ? '}' : ']';
  ++pos_;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == close) {
    ++pos_;
    return {};
  }
  // A comma leads back to a full member or element, so a trailing comma fails: `[1,]` stops at `]`
  // with "expected a value".
  while (true) {
    if (close == '}') {
      skip_ws();
      TERVAK_TRY(scan_string(nullptr));
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != ':') return fail(error_at("expected `:`"));
      ++pos_;
    }
    TERVAK_TRY(skip_value(depth + 1));
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
      return {};
    }
    return fail(error_at(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
  }
}

Result<std::string> Scanner::string() {
  skip_ws();
  std::string out;
  TERVAK_TRY(scan_string(&out));
  return out;
}

Result<uint64_t> Scanner::u64() {
  skip_ws();
  const size_t start = pos_;
  bool negative, integral;
  TERVAK_ASSIGN_OR_RETURN(auto tok, scan_number(&negative, &integral));
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // Refuses `-0` by its sign and `1.0` by its fraction; 18446744073709551616 fails as out of
  // range.
  if (negative || !integral || ec != std::errc() || end != tok.data() + tok.size()) {
    // Report the start of the number, not its end.
    pos_ = start;
    return fail(error_at("expected an unsigned 64-bit integer"));
  }
  return v;
}

Result<int64_t> Scanner::i64() {
  skip_ws();
  const size_t start = pos_;
  bool negative, integral;
  TERVAK_ASSIGN_OR_RETURN(auto tok, scan_number(&negative, &integral));
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // The minus sign is part of the token, so `from_chars` applies it; 9223372036854775808 is out of
  // range.
  if (!integral || ec != std::errc() || end != tok.data() + tok.size()) {
    pos_ = start;
    return fail(error_at("expected a signed 64-bit integer"));
  }
  return v;
}

// Starting from `depth_` makes containers already entered count towards the bound. The result is a
// view into the scanned text without surrounding white space, valid only while that text lives.
Result<std::string_view> Scanner::raw_value() {
  skip_ws();
  const size_t start = pos_;
  TERVAK_TRY(skip_value(depth_));
  return text_.substr(start, pos_ - start);
}

// Calls `member` with each decoded key and the cursor just after the colon. The callback must
// consume exactly that value, since a comma or brace is looked for next. Repeated keys are passed
// on each time.
Result<void> Scanner::object(const std::function<Result<void>(const std::string& key)>& member) {
  skip_ws();
  if (at_end() || text_[pos_] != '{') return fail(error_at("expected an object"));
  if (depth_ + 1 > max_depth_) return fail(error_at("nesting too deep"));
  // Raised before any callback, so nested reads see the right level; lowered again only when the
  // closing brace is reached.
  ++depth_;
  ++pos_;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return {};
  }
  while (true) {
    skip_ws();
    std::string key;
    TERVAK_TRY(scan_string(&key));
    skip_ws();
    if (pos_ >= text_.size() || text_[pos_] != ':') return fail(error_at("expected `:`"));
    ++pos_;
    TERVAK_TRY(member(key));
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return {};
    }
    return fail(error_at("expected `,` or `}`"));
  }
}

// Skips white space but does not consume the character. A NUL byte in the text looks the same as
// the end.
char Scanner::peek() {
  skip_ws();
  return at_end() ? '\0' : text_[pos_];
}

// Works as `object` does, with a zero-based index in place of the key; an empty array never calls
// `element`.
Result<void> Scanner::array(const std::function<Result<void>(size_t index)>& element) {
  skip_ws();
  if (at_end() || text_[pos_] != '[') return fail(error_at("expected an array"));
  if (depth_ + 1 > max_depth_) return fail(error_at("nesting too deep"));
  ++depth_;
  ++pos_;
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  for (size_t index = 0;; ++index) {
    TERVAK_TRY(element(index));
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      --depth_;
      return {};
    }
    return fail(error_at("expected `,` or `]`"));
  }
}

}  // namespace tervak::eventlog::json
