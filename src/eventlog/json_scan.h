// A strict JSON (RFC 8259) cursor for the log's own line formats. It decodes the few scalar
// members the log reads (texts, integers) and captures any other value as its raw text, exactly
// as it stands in the input: the record hash covers the event's bytes as written, so the event
// must never be re-serialised on the way through.
//
// A Scanner only reads the view it was given (which must outlive it) and holds no other state;
// it is not thread-safe. Every error names the byte offset at fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tervak::eventlog::json {

class Scanner {
 public:
  // `max_depth` bounds the nesting of arrays and objects, counting from the outermost value
  // scanned by this cursor.
  explicit Scanner(std::string_view text, int max_depth);

  // Skips insignificant white space (space, tab, line feed, carriage return).
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  size_t pos() const { return pos_; }

  // Each of these skips leading white space, then reads one value of the named kind.
  Result<std::string> string();
  Result<uint64_t> u64();
  Result<int64_t> i64();
  // Validates one value of any kind and returns its text from its first to its last byte.
  Result<std::string_view> raw_value();

  // Reads one object, calling `member(key)` with the cursor placed before each member's value;
  // the callback must consume that value. Duplicate keys are the callback's business.
  Result<void> object(const std::function<Result<void>(const std::string& key)>& member);

  // Reads one array, calling `element(index)` with the cursor placed before each element; the
  // callback must consume that element.
  Result<void> array(const std::function<Result<void>(size_t index)>& element);

  // The next byte after white space, 0 at the end: lets a caller choose between forms.
  char peek();

  // Fails unless only white space remains.
  Result<void> expect_end();

 private:
  Result<void> skip_value(int depth);
  Result<void> scan_string(std::string* out);
  // Scans a number token; reports whether it had a sign, a fraction or an exponent.
  Result<std::string_view> scan_number(bool* negative, bool* integral);
  Result<void> literal(std::string_view word);
  Error error_at(std::string_view what) const;

  std::string_view text_;
  size_t pos_ = 0;
  int max_depth_;
  int depth_ = 0;  // nesting of the objects being read through object()
};

}  // namespace tervak::eventlog::json
