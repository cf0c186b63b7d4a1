// A strict, bounded, streaming CBOR (RFC 8949) reader for the documents the agent accepts from
// outside. It reads the input in place, item by item, under the caller's direction: decoders
// ask for the type they expect and get either the value or a description of what was wrong and
// where (the path of fields and indices from the top, as in "rules[2].match").
//
// Rules it applies everywhere:
// - tags in front of an item are skipped, except tags 2 and 3 followed by a byte string, which
//   form a bignum integer (at most 16 bytes after leading zeros);
// - maps and arrays may be definite or indefinite; nesting is limited to kMaxDepth levels of
//   maps and arrays (the outermost container is level 1);
// - map keys are definite-length text or byte strings of at most kMaxKeyBytes bytes, returned as
//   views of the input;
// - text is valid UTF-8, per chunk for indefinite-length text;
// - every declared length is checked against the remaining input before anything is copied or
//   reserved, so memory stays proportional to the input;
// - bytes after the last item read are never examined.
//
// A Reader borrows its input, which must outlive it. After an error the reader is spent; the
// caller returns the error. Not thread-safe; cheap to create.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tervak::core::cbor {

inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxKeyBytes = 4096;

// What went wrong, rendered with its location: "missing field `id` at rules[2]".
class DecodeError {
 public:
  explicit DecodeError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

template <typename T = void>
using Decoded = std::expected<T, DecodeError>;

// The kind of the next item, as seen through any skipped tags.
enum class Type : uint8_t {
  kInteger,  // major types 0 and 1, and bignums
  kBytes,
  kText,
  kArray,
  kMap,
  kBool,
  kNull,
  kUndefined,
  kSimple,
  kFloat,
};

// The state of one open map or array.
struct Container {
  bool indefinite = false;
  uint64_t remaining = 0;  // entries left in a definite container
  uint64_t index = 0;      // elements read so far (arrays)
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) : data_(input.data()), size_(input.size()) {}

  // Offset of the next unread byte.
  size_t offset() const { return pos_; }
  // Bytes not yet read.
  size_t remaining() const { return size_ - pos_; }

  // The type of the next item. Consumes the tags in front of it (bignum tags excepted), nothing
  // else.
  Decoded<Type> peek_type();

  // Opens a map or an array; `expected` names what the caller wanted, for the type error.
  Decoded<Container> enter_map(std::string_view expected);
  Decoded<Container> enter_array(std::string_view expected);
  // The next key of an open map, or nullopt when the map ends (the map is then closed). The view
  // points into the input. Sets the current location to no field: call field() once the key is
  // known.
  Decoded<std::optional<std::string_view>> next_key(Container& map);
  // Whether the open array has another element (and records its index as the location); false
  // closes the array.
  Decoded<bool> next_element(Container& array);
  // Names the member about to be read, for error locations.
  void field(std::string_view name) { path_[depth_] = Segment{name, 0, false}; }

  // Integers of major type 0 or 1, or bignums, within [min, max]; `type_name` (as "u16") is
  // what an error names.
  Decoded<uint64_t> read_uint(uint64_t max, std::string_view type_name);
  // Requires min < 0 <= max.
  Decoded<int64_t> read_int(int64_t min, int64_t max, std::string_view type_name);
  // A definite or indefinite text string.
  Decoded<> read_text(std::string& out, std::string_view expected);
  // Null or undefined (consumed, returns true) or anything else (not consumed, returns false).
  Decoded<bool> read_null();
  // A byte string (definite or indefinite) or an array of integers 0-255.
  Decoded<> read_bytes(std::vector<uint8_t>& out, std::string_view expected);
  // Exactly out.size() bytes: a definite-length byte string or an array of integers 0-255.
  Decoded<> read_fixed_bytes(std::span<uint8_t> out, std::string_view expected);

  // An error at the current location.
  DecodeError error(std::string what) const;
  // A type error naming what was found at the current position.
  DecodeError type_error(Type found, std::string_view expected) const;

 private:
  struct Head {
    uint8_t major = 0;
    uint8_t info = 0;
    bool indefinite = false;
    bool is_break = false;
    uint64_t arg = 0;
  };
  struct Item {
    Type type = Type::kNull;
    bool indefinite = false;
    bool negative = false;  // integers: the value is -1 - magnitude
    unsigned __int128 magnitude = 0;
    uint64_t arg = 0;  // lengths and counts
  };
  struct Segment {
    std::string_view name;
    uint64_t index = 0;
    bool is_index = false;
  };

  Decoded<Head> read_head();
  Decoded<Type> classify(const Head& h) const;
  // Whether an open container has another entry; closes it (one level up) when not.
  Decoded<bool> more(Container& c);
  Decoded<Item> next_item();
  Decoded<Item> read_bignum(bool negative);
  Decoded<Container> enter(Type want, std::string_view expected);
  Decoded<std::string_view> take(uint64_t n);
  Decoded<bool> at_break();
  Decoded<Item> next_integer(std::string_view type_name);
  DecodeError out_of_range(const Item& value, std::string_view type_name) const;

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::array<Segment, kMaxDepth + 1> path_{};
};

// The members of one map kind, for duplicate, unknown and missing field errors.
class FieldSet {
 public:
  // `names` must outlive the set; at most 32 names.
  explicit FieldSet(std::span<const std::string_view> names) : names_(names) {}
  // The index of `key`, recorded as seen and made the reader's current location; an unknown
  // or repeated key is an error.
  Decoded<size_t> claim(Reader& reader, std::string_view key);
  bool seen(size_t index) const { return (seen_ >> index) & 1; }
  // Fails with "missing field" for the first name in `required` (a bit mask over the names, in
  // table order) that was not seen. Call once the map has ended.
  Decoded<> require(Reader& reader, uint32_t required) const;

 private:
  std::span<const std::string_view> names_;
  uint32_t seen_ = 0;
};

// A unit variant given by name (a definite or indefinite text string): the index of the name in
// `names`, or an unknown-variant error listing them.
Decoded<size_t> read_variant(Reader& reader, std::span<const std::string_view> names);

// A signed 64-bit integer, or null or undefined (read as absent).
Decoded<std::optional<int64_t>> read_nullable_i64(Reader& reader);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the list of accepted names in messages.
std::string expected_names(std::span<const std::string_view> names);
// A key or variant name as shown in messages: printable ASCII kept, anything else escaped.
std::string shown(std::string_view name);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace tervak::core::cbor
