// A strict JSON reader for documents an operator writes by hand. Unlike a general-purpose DOM it
// keeps what a checker needs to refuse input precisely: members in document order, a repeated
// member name as an error (a DOM would silently keep the last one), and the literal text of
// every number, so an integer too large for any machine type is reported as written instead
// of as a rounded floating-point value.
//
// Values own their contents; a tree is immutable once parsed and may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tervak::ctl {

// Containers nested deeper than this are refused, which also bounds the recursion of anything
// that walks or destroys a tree.
inline constexpr int kMaxJsonDepth = 64;

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // kNumber: the number exactly as written ("-12", "1.5e3"); kString: the decoded text.
  std::string text;
  std::vector<JsonValue> items;     // kArray
  std::vector<JsonMember> members;  // kObject, in document order
};

// A named struct rather than std::pair: a pair of an incomplete type cannot be named inside
// the type's own definition under every compiler.
struct JsonMember {
  std::string name;
  JsonValue value;
};

// Parses one JSON text (white space around it allowed, nothing else). Errors: the parser's
// description of a syntax error; "duplicate field `{name}` at {path}"; "nesting deeper than
// {kMaxJsonDepth} levels at {path}". Paths are written as "rules[2].match", empty for the top.
Result<JsonValue> parse_strict_json(std::string_view text);

// "a string", "an integer", "an object": how a value's type is named in messages.
std::string describe(const JsonValue& value);

// " at {path}", or "" for the top level: the suffix of every message about a value.
std::string at_path(std::string_view path);

}  // namespace tervak::ctl
