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
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"

namespace tervak::core::cbor {

inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxKeyBytes = 4096;
inline constexpr uint8_t kBreakByte = 0xff;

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
  // The same, without a copy when the text is definite: the view points into the input, or,
  // for indefinite text, into `scratch`.
  Decoded<std::string_view> read_text_view(std::string& scratch, std::string_view expected);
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
    uint64_t arg = 0;       // the magnitude's low 64 bits; lengths and counts
    uint64_t high = 0;      // the magnitude's high 64 bits (bignums only)
  };
  struct Segment {
    std::string_view name;
    uint64_t index = 0;
    bool is_index = false;
  };

  // The steps below report failure by storing the error and returning false; the public
  // operations turn that into their Decoded result. This keeps the hot path free of error
  // values.
  bool head(Head& h);
  bool classify(const Head& h, Type& type);
  bool item(Item& it);
  bool bignum(bool negative, Item& it);
  bool peek(Type& type);
  bool take(uint64_t n, std::string_view& out);
  bool at_break(bool& end);
  // Whether an open container has another entry; closes it (one level up) when not.
  bool more(Container& c, bool& has);
  bool enter(Type want, std::string_view expected, Container& c);
  bool integer(std::string_view type_name, Item& it);
  bool text_view(std::string& scratch, std::string_view expected, std::string_view& out);
  bool text_chunks(std::string& scratch, std::string_view& out);
  // The chunks of an open indefinite-length string of major type `major` (2 or 3), up to and
  // including its break: each chunk's bytes go to `sink`, which returns false once it has
  // stored a failure.
  template <typename Sink>
  bool chunks(uint8_t major, Sink&& sink);
  // Failures: out of line and cold, so the hot path stays small.
  [[gnu::cold]] bool fail(std::string what);
  [[gnu::cold]] bool fail_initial(std::string_view what, uint8_t initial);
  [[gnu::cold]] bool fail_depth();
  [[gnu::cold]] bool fail_key_length(uint64_t length);
  [[gnu::cold]] bool fail_type(Type found, std::string_view expected);
  [[gnu::cold]] bool fail_range(const Item& value, std::string_view type_name);
  DecodeError failure();

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::array<Segment, kMaxDepth + 1> path_{};
  std::optional<DecodeError> error_;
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
  Decoded<size_t> claim_slow(Reader& reader, std::string_view key);

  std::span<const std::string_view> names_;
  uint32_t seen_ = 0;
  size_t next_ = 0;  // where the previous key's successor is: keys usually come in table order
};

// A unit variant given by name (a definite or indefinite text string): the index of the name in
// `names`, or an unknown-variant error listing them.
Decoded<size_t> read_variant(Reader& reader, std::span<const std::string_view> names);

// A signed 64-bit integer, or null or undefined (read as absent).
Decoded<std::optional<int64_t>> read_nullable_i64(Reader& reader);

// Reads one map whose members `names` lists (at most 32; `required` is a bit mask over them, in
// table order). Opens the map (`expected` names it for the type error), claims each key through a
// FieldSet and calls `member(index)`, which must read that member's value and return Decoded<>;
// once the map has ended, fails with "missing field" for the first required name not seen.
template <typename Member>
Decoded<> read_fields(Reader& reader, std::string_view expected,
                      std::span<const std::string_view> names, uint32_t required, Member&& member) {
  TERVAK_ASSIGN_OR_RETURN(auto map, reader.enter_map(expected));
  FieldSet fields(names);
  for (;;) {
    TERVAK_ASSIGN_OR_RETURN(auto key, reader.next_key(map));
    if (!key) break;
    TERVAK_ASSIGN_OR_RETURN(auto index, fields.claim(reader, *key));
    TERVAK_TRY(member(index));
  }
  return fields.require(reader, required);
}

// The name an integer type has in messages: "u8", "u16", "u32", "u64", "i8", ... "i64".
template <std::integral T>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<T>;
  static_assert(sizeof(T) <= 8);
  if constexpr (sizeof(T) == 1) return kSigned ? "i8" : "u8";
  if constexpr (sizeof(T) == 2) return kSigned ? "i16" : "u16";
  if constexpr (sizeof(T) == 4) return kSigned ? "i32" : "u32";
  return kSigned ? "i64" : "u64";
}

// An integer within the range of T, into `out`; the error names T as integer_name<T>() does.
template <std::integral T>
requires(!std::same_as<T, bool>) Decoded<> read_into(Reader& reader, T& out) {
  if constexpr (std::is_signed_v<T>) {
    TERVAK_ASSIGN_OR_RETURN(
        auto v, reader.read_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                integer_name<T>()));
    out = static_cast<T>(v);
  } else {
    TERVAK_ASSIGN_OR_RETURN(auto v,
                            reader.read_uint(std::numeric_limits<T>::max(), integer_name<T>()));
    out = static_cast<T>(v);
  }
  return {};
}

// A signed 64-bit integer, or null or undefined (read as absent), into `out`.
inline Decoded<> read_into(Reader& reader, std::optional<int64_t>& out) {
  TERVAK_ASSIGN_OR_RETURN(auto v, read_nullable_i64(reader));
  out = v;
  return {};
}

// A text string (definite or indefinite) into `out`.
inline Decoded<> read_into(Reader& reader, std::string& out) {
  return reader.read_text(out, "a text string");
}

// A unit variant by name, into the enumeration whose values follow the order of `names`.
template <typename E>
requires std::is_enum_v<E> Decoded<> read_variant(Reader& reader,
                                                  std::span<const std::string_view> names, E& out) {
  TERVAK_ASSIGN_OR_RETURN(auto v, read_variant(reader, names));
  out = static_cast<E>(v);
  return {};
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the list of accepted names in messages.
std::string expected_names(std::span<const std::string_view> names);
// A key or variant name as shown in messages: printable ASCII kept, anything else escaped.
std::string shown(std::string_view name);
// The reader's hot path, inline so that decoders compile to straight-line code.

inline bool Reader::head(Head& h) {
  if (pos_ >= size_) return fail("unexpected end of input");
  const uint8_t initial = data_[pos_++];
  h.major = initial >> 5;
  h.info = initial & 0x1f;
  h.indefinite = false;
  h.is_break = false;
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    const size_t n = size_t{1} << (h.info - 24);
    if (size_ - pos_ < n) return fail("unexpected end of input");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | data_[pos_ + i];
    pos_ += n;
    h.arg = v;
  } else if (h.info < 31) {
    return fail_initial("reserved additional information in initial byte", initial);
  } else if (h.major == 7) {
    h.is_break = true;
    h.arg = 0;
  } else if (h.major == 0 || h.major == 1 || h.major == 6) {
    return fail_initial("indefinite length not allowed in initial byte", initial);
  } else {
    h.indefinite = true;
    h.arg = 0;
  }
  return true;
}

inline bool Reader::classify(const Head& h, Type& type) {
  switch (h.major) {
    case 0:
    case 1:
    case 6:  // only the bignum tags reach here
      type = Type::kInteger;
      return true;
    case 2:
      type = Type::kBytes;
      return true;
    case 3:
      type = Type::kText;
      return true;
    case 4:
      type = Type::kArray;
      return true;
    case 5:
      type = Type::kMap;
      return true;
    default:
      break;
  }
  if (h.is_break) return fail("unexpected break");
  switch (h.info) {
    case 20:
    case 21:
      type = Type::kBool;
      return true;
    case 22:
      type = Type::kNull;
      return true;
    case 23:
      type = Type::kUndefined;
      return true;
    case 24:
      // One-byte simple values below 32 have a shorter encoding and are not well-formed here.
      if (h.arg < 32) return fail("invalid two-byte simple value");
      type = Type::kSimple;
      return true;
    case 25:
    case 26:
    case 27:
      type = Type::kFloat;
      return true;
    default:
      type = Type::kSimple;
      return true;
  }
}

inline bool Reader::peek(Type& type) {
  for (;;) {
    const size_t start = pos_;
    Head h;
    if (!head(h)) return false;
    if (h.major == 6 && h.arg != 2 && h.arg != 3) continue;
    pos_ = start;
    return classify(h, type);
  }
}

inline Decoded<Type> Reader::peek_type() {
  Type type = Type::kNull;
  if (!peek(type)) return std::unexpected(failure());
  return type;
}

inline bool Reader::item(Item& it) {
  for (;;) {
    Head h;
    if (!head(h)) return false;
    if (h.major == 6) {
      if (h.arg == 2 || h.arg == 3) return bignum(h.arg == 3, it);
      continue;
    }
    if (!classify(h, it.type)) return false;
    it.indefinite = h.indefinite;
    it.negative = h.major == 1;
    it.arg = h.arg;
    it.high = 0;
    return true;
  }
}

inline bool Reader::take(uint64_t n, std::string_view& out) {
  if (n > size_ - pos_) return fail("unexpected end of input");
  out = std::string_view(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return true;
}

inline bool Reader::at_break(bool& end) {
  if (pos_ >= size_) return fail("unexpected end of input");
  end = data_[pos_] == kBreakByte;
  if (end) ++pos_;
  return true;
}

inline bool Reader::enter(Type want, std::string_view expected, Container& c) {
  Item it;
  if (!item(it)) return false;
  if (it.type != want) return fail_type(it.type, expected);
  if (depth_ >= kMaxDepth) return fail_depth();
  ++depth_;
  path_[depth_] = Segment{};
  c.indefinite = it.indefinite;
  c.remaining = it.arg;
  c.index = 0;
  return true;
}

inline Decoded<Container> Reader::enter_map(std::string_view expected) {
  Container c;
  if (!enter(Type::kMap, expected, c)) return std::unexpected(failure());
  return c;
}

inline Decoded<Container> Reader::enter_array(std::string_view expected) {
  Container c;
  if (!enter(Type::kArray, expected, c)) return std::unexpected(failure());
  return c;
}

inline bool Reader::more(Container& c, bool& has) {
  if (c.indefinite) {
    bool end = false;
    if (!at_break(end)) return false;
    has = !end;
  } else {
    has = c.remaining != 0;
    if (has) --c.remaining;
  }
  if (!has) --depth_;
  return true;
}

inline Decoded<std::optional<std::string_view>> Reader::next_key(Container& map) {
  bool has = false;
  if (!more(map, has)) return std::unexpected(failure());
  if (!has) return std::optional<std::string_view>();
  path_[depth_] = Segment{};
  Item it;
  if (!item(it)) return std::unexpected(failure());
  if (it.type != Type::kText && it.type != Type::kBytes) {
    fail_type(it.type, "a field name (text or byte string)");
    return std::unexpected(failure());
  }
  if (it.indefinite) {
    fail("map key is an indefinite-length string");
    return std::unexpected(failure());
  }
  if (it.arg > kMaxKeyBytes) {
    fail_key_length(it.arg);
    return std::unexpected(failure());
  }
  std::string_view key;
  if (!take(it.arg, key)) return std::unexpected(failure());
  return std::optional<std::string_view>(key);
}

inline Decoded<bool> Reader::next_element(Container& array) {
  bool has = false;
  if (!more(array, has)) return std::unexpected(failure());
  if (has) path_[depth_] = Segment{{}, array.index++, true};
  return has;
}

inline bool Reader::integer(std::string_view type_name_wanted, Item& it) {
  if (!item(it)) return false;
  if (it.type != Type::kInteger) return fail_type(it.type, type_name_wanted);
  return true;
}

inline Decoded<uint64_t> Reader::read_uint(uint64_t max, std::string_view type_name_wanted) {
  Item it;
  if (!integer(type_name_wanted, it)) return std::unexpected(failure());
  if (it.negative || it.high != 0 || it.arg > max) {
    fail_range(it, type_name_wanted);
    return std::unexpected(failure());
  }
  return it.arg;
}

inline Decoded<int64_t> Reader::read_int(int64_t min, int64_t max,
                                         std::string_view type_name_wanted) {
  Item it;
  if (!integer(type_name_wanted, it)) return std::unexpected(failure());
  // A negative value is -1 - magnitude, so it is in range when magnitude <= -1 - min.
  const uint64_t limit =
      it.negative ? static_cast<uint64_t>(-(min + 1)) : static_cast<uint64_t>(max);
  if (it.high != 0 || it.arg > limit) {
    fail_range(it, type_name_wanted);
    return std::unexpected(failure());
  }
  const auto m = static_cast<int64_t>(it.arg);
  return it.negative ? -1 - m : m;
}

inline bool Reader::text_view(std::string& scratch, std::string_view expected,
                              std::string_view& out) {
  Item it;
  if (!item(it)) return false;
  if (it.type != Type::kText) return fail_type(it.type, expected);
  if (!it.indefinite) {
    if (!take(it.arg, out)) return false;
    if (!valid_utf8(out)) return fail("invalid UTF-8 in text string");
    return true;
  }
  return text_chunks(scratch, out);
}

inline Decoded<std::string_view> Reader::read_text_view(std::string& scratch,
                                                        std::string_view expected) {
  std::string_view out;
  if (!text_view(scratch, expected, out)) return std::unexpected(failure());
  return out;
}

inline Decoded<size_t> FieldSet::claim(Reader& reader, std::string_view key) {
  // Keys usually come in table order: try the successor of the previous key first.
  if (next_ < names_.size() && names_[next_] == key && !seen(next_)) {
    const size_t i = next_++;
    seen_ |= uint32_t{1} << i;
    reader.field(names_[i]);
    return i;
  }
  return claim_slow(reader, key);
}

}  // namespace tervak::core::cbor
