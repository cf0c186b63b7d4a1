// A streaming JSON writer with exactly two layouts, for records whose bytes matter (the event
// log hashes them, forwarders diff them):
//   compact: no whitespace between tokens;
//   pretty:  two-space indent per level, one member or element per line, ": " after a key,
//            an empty array as [] and an empty object as {}, no trailing newline.
// Strings: '"', '\' and controls below 0x20 are escaped (\b \t \n \f \r, otherwise \u00xx in
// lower-case hex); everything else is raw UTF-8, '/' included. Bytes that are not valid UTF-8
// are written as U+FFFD, one per maximal ill-formed subsequence, so the output is always valid
// JSON. Integers are plain decimal.
//
// The writer does not check the call sequence: the caller emits a well-formed document (a key
// before every value inside an object, balanced begin/end). Not thread-safe; one writer per
// document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tervak::records {

enum class JsonStyle { kCompact, kPretty };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::kCompact) : style_(style) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next object member.
  void key(std::string_view name);

  void string(std::string_view value);
  void int64(int64_t value);
  void uint64(uint64_t value);
  void boolean(bool value);

  const std::string& str() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  // Writes what separates the next value from the previous one; no-op right after a key.
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  JsonStyle style_;
  std::string out_;
  // One entry per open container: whether it has received a member or element yet.
  std::vector<bool> non_empty_;
  bool after_key_ = false;
};

// Appends `value` as a quoted JSON string with the escaping described above.
void append_json_string(std::string& out, std::string_view value);

}  // namespace tervak::records
