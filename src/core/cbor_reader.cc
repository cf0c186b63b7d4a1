/*
 * Decodes CBOR text, byte strings, nulls and large integers, and words the errors. Internal steps
 * return a bool and record what went wrong in the reader; the read functions turn a false into an
 * unexpected result through failure(). Messages end with the place in the document, taken from the
 * path kept per nesting level. FieldSet and read_variant match keys and variant names against
 * fixed lists and report through the same error().
 */
#include "core/cbor_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tervak::core::cbor {

namespace {

std::string_view type_name(Type t) {
  switch (t) {
    case Type::kInteger:
      return "integer";
    case Type::kBytes:
      return "byte string";
    case Type::kText:
      return "text string";
    case Type::kArray:
      return "array";
    case Type::kMap:
      return "map";
    case Type::kBool:
      return "boolean";
    case Type::kNull:
      return "null";
    case Type::kUndefined:
      return "undefined";
    case Type::kSimple:
      return "simple value";
    case Type::kFloat:
      return "floating-point number";
  }
  return "item";
}

std::string decimal(unsigned __int128 v) {
  // 2^128 - 1 has 39 digits, so 40 bytes are enough. Digits come out lowest first and are reversed
  // below; the do loop yields "0" for zero.
  char buf[40];
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::reverse(buf, buf + n);
  return std::string(buf, n);
}

// The decimal text of -1 - magnitude, which needs 129 bits when the magnitude is 2^128 - 1.
std::string negative_decimal(unsigned __int128 magnitude) {
  std::string digits = decimal(magnitude);
  // Add one in decimal.
  size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  // If every digit was a nine, 99 has become 00 and needs a leading 1 to make 100. Otherwise 129
  // has become 120 and its 2 goes up, making 130.
  if (i == 0) {
    digits.insert(digits.begin(), '1');
  } else {
    ++digits[i - 1];
  }
  return "-" + digits;
}

}  // namespace

// Only the first failure is kept, so a later one met on the way out cannot replace it.
bool Reader::fail(std::string what) {
  if (!error_) error_ = error(std::move(what));
  return false;
}

bool Reader::fail_type(Type found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", type_name(found), expected));
}

// A negative item stands for -1 - magnitude: with high 0 and arg 4 the message shows -5.
bool Reader::fail_range(const Item& value, std::string_view type_name_wanted) {
  const auto magnitude = static_cast<unsigned __int128>(value.high) << 64 | value.arg;
  std::string text = value.negative ? negative_decimal(magnitude) : decimal(magnitude);
  return fail(fmt::format("invalid value: integer {}, expected {}", text, type_name_wanted));
}

bool Reader::fail_initial(std::string_view what, uint8_t initial) {
  return fail(fmt::format("{} 0x{:02x}", what, initial));
}

bool Reader::fail_depth() { return fail(fmt::format("nesting deeper than {} levels", kMaxDepth)); }

bool Reader::fail_key_length(uint64_t length) {
  return fail(fmt::format("map key is {} bytes (max {})", length, kMaxKeyBytes));
}

DecodeError Reader::failure() {
  if (!error_) return error("decoding failed");
  return std::move(*error_);
}

// Runs after the head of an indefinite-length string and passes each chunk's content to `sink`
// until the break. A sink that returns false ends the walk and must have recorded its own error.
// Chunks have to be definite-length strings of the same major type, 2 for bytes or 3 for text.
template <typename Sink>
bool Reader::chunks(uint8_t major, Sink&& sink) {
  for (;;) {
    bool end = false;
    if (!at_break(end)) return false;
    if (end) return true;
    Head chunk;
    if (!head(chunk)) return false;
    if (chunk.major != major || chunk.indefinite || chunk.is_break) {
      return fail(major == 2 ? "indefinite-length byte string has a chunk of another type"
                             : "indefinite-length text string has a chunk of another type");
    }
    std::string_view bytes;
    if (!take(chunk.arg, bytes) || !sink(bytes)) return false;
  }
}

// Reads the byte string after a bignum tag as one big-endian number, low 64 bits in `arg` and the
// rest in `high`. A byte 01 followed by eight zero bytes gives high 1 and arg 0.
bool Reader::bignum(bool negative, Item& it) {
  Head h;
  if (!head(h)) return false;
  if (h.major != 2 || h.is_break) return fail("bignum tag not followed by a byte string");
  it.type = Type::kInteger;
  it.indefinite = false;
  it.negative = negative;
  unsigned __int128 magnitude = 0;
  int significant = 0;
  // The count and the magnitude live outside the lambda, so a number cut into chunks carries on
  // across them. Sixteen significant bytes fill the 128 bits; a seventeenth would shift the top
  // byte out.
  auto absorb = [&](std::string_view bytes) {
    for (unsigned char b : bytes) {
      if (significant == 0 && b == 0) continue;  // leading zeros carry no value
      if (++significant > 16) return fail("bignum has more than 16 significant bytes");
      magnitude = magnitude << 8 | b;
    }
    return true;
  };
  if (!h.indefinite) {
    std::string_view bytes;
    if (!take(h.arg, bytes) || !absorb(bytes)) return false;
  } else if (!chunks(2, absorb)) {
    return false;
  }
  it.arg = static_cast<uint64_t>(magnitude);
  it.high = static_cast<uint64_t>(magnitude >> 64);
  return true;
}

bool Reader::text_chunks(std::string& scratch, std::string_view& out) {
  scratch.clear();
  const bool ok = chunks(3, [&](std::string_view text) {
    // Each chunk must be valid on its own, so a character split across two chunks is refused.
    if (!valid_utf8(text)) return fail("invalid UTF-8 in text string");
    scratch.append(text);
    return true;
  });
  if (!ok) return false;
  out = scratch;
  return true;
}

Decoded<> Reader::read_text(std::string& out, std::string_view expected) {
  std::string scratch;
  std::string_view text;
  if (!text_view(scratch, expected, text)) return std::unexpected(failure());
  // Equal pointers mean the text was put together in `scratch`, whose buffer can be moved;
  // otherwise it is copied.
  if (text.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(text);
  }
  return {};
}

// False is not an error: the item is still unread and the caller goes on to read a value, as
// read_nullable_i64 does.
Decoded<bool> Reader::read_null() {
  Type type = Type::kNull;
  if (!peek(type)) return std::unexpected(failure());
  if (type != Type::kNull && type != Type::kUndefined) return false;
  ++pos_;  // null and undefined are one byte, and peek() stopped in front of it
  return true;
}

// Takes either a byte string or an array of integers from 0 to 255. `out` is replaced, not
// appended to, and may hold part of the data after a failure.
Decoded<> Reader::read_bytes(std::vector<uint8_t>& out, std::string_view expected) {
  Type type = Type::kNull;
  if (!peek(type)) return std::unexpected(failure());
  if (type == Type::kArray) {
    Container array;
    if (!enter(Type::kArray, expected, array)) return std::unexpected(failure());
    out.clear();
    // Every element takes at least one byte of input, so this reserves no more than the input.
    if (!array.indefinite) out.reserve(std::min<uint64_t>(array.remaining, size_ - pos_));
    for (;;) {
      TERVAK_ASSIGN_OR_RETURN(auto has, next_element(array));
      if (!has) return {};
      TERVAK_ASSIGN_OR_RETURN(auto b, read_uint(0xff, "u8"));
      out.push_back(static_cast<uint8_t>(b));
    }
  }
  if (type != Type::kBytes) {
    fail_type(type, expected);
    return std::unexpected(failure());
  }
  Item it;
  if (!item(it)) return std::unexpected(failure());
  if (!it.indefinite) {
    std::string_view bytes;
    if (!take(it.arg, bytes)) return std::unexpected(failure());
    out.assign(bytes.begin(), bytes.end());
    return {};
  }
  out.clear();
  const bool ok = chunks(2, [&](std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  });
  if (!ok) return std::unexpected(failure());
  return {};
}

// Takes the same two forms as read_bytes, but the length must equal out.size(). An
// indefinite-length byte string is refused, while an indefinite-length array is accepted and
// counted by element. A failed array read may leave the first bytes of `out` overwritten.
Decoded<> Reader::read_fixed_bytes(std::span<uint8_t> out, std::string_view expected) {
  auto bad_length = [&](std::string_view got) {
    fail(fmt::format("invalid length {}, expected {} bytes", got, out.size()));
    return std::unexpected(failure());
  };
  Type type = Type::kNull;
  if (!peek(type)) return std::unexpected(failure());
  if (type == Type::kBytes) {
    Item it;
    if (!item(it)) return std::unexpected(failure());
    if (it.indefinite) {
      fail(fmt::format("invalid type: indefinite-length byte string, expected {}", expected));
      return std::unexpected(failure());
    }
    if (it.arg != out.size()) return bad_length(fmt::format("{}", it.arg));
    std::string_view bytes;
    if (!take(it.arg, bytes)) return std::unexpected(failure());
    std::memcpy(out.data(), bytes.data(), out.size());
    return {};
  }
  if (type != Type::kArray) {
    fail_type(type, expected);
    return std::unexpected(failure());
  }
  Container array;
  if (!enter(Type::kArray, expected, array)) return std::unexpected(failure());
  if (!array.indefinite && array.remaining != out.size()) {
    return bad_length(fmt::format("{}", array.remaining));
  }
  size_t n = 0;
  for (;;) {
    TERVAK_ASSIGN_OR_RETURN(auto has, next_element(array));
    if (!has) break;
    // An indefinite-length array does not announce its size, so this stops the write past the end
    // of `out`.
    if (n == out.size()) return bad_length(fmt::format("(more than {})", out.size()));
    TERVAK_ASSIGN_OR_RETURN(auto b, read_uint(0xff, "u8"));
    out[n++] = static_cast<uint8_t>(b);
  }
  // The array ended early: three elements for a four-byte field give "invalid length 3, expected 4
  // bytes".
  if (n != out.size()) return bad_length(fmt::format("{}", n));
  return {};
}

// Joins the path from level 1 down: a field `rules`, index 2 and a field `path` become
// "rules[2].path". A level with an empty name adds nothing.
DecodeError Reader::error(std::string what) const {
  std::string where;
  for (int level = 1; level <= depth_; ++level) {
    const Segment& seg = path_[level];
    if (seg.is_index) {
      where += fmt::format("[{}]", seg.index);
    } else if (!seg.name.empty()) {
      if (!where.empty()) where += '.';
      where += seg.name;
    }
  }
  if (!where.empty()) {
    what += " at ";
    what += where;
  }
  return DecodeError(std::move(what));
}

DecodeError Reader::type_error(Type found, std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", type_name(found), expected));
}

// The search starts at `next_`, just past the last match, and wraps around, so keys in list order
// match on the first comparison. With 4 names and next_ 3 it tries 3, 0, 1, 2. `seen_` is used as
// a 32-bit mask, which limits a set to 32 names.
Decoded<size_t> FieldSet::claim_slow(Reader& reader, std::string_view key) {
  const size_t n = names_.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (next_ + k) % n;
    if (names_[i] != key) continue;
    if (seen(i)) return std::unexpected(reader.error(fmt::format("duplicate field `{}`", key)));
    seen_ |= uint32_t{1} << i;
    next_ = i + 1;
    reader.field(names_[i]);
    return i;
  }
  return std::unexpected(reader.error(
      fmt::format("unknown field `{}`, expected {}", shown(key), expected_names(names_))));
}

// Bit i of `required` stands for names_[i]. With 0b101 and only field 0 seen, names_[2] is
// reported; of several missing, the first in the list.
Decoded<> FieldSet::require(Reader& reader, uint32_t required) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if ((required >> i & 1) != 0 && !seen(i)) {
      return std::unexpected(reader.error(fmt::format("missing field `{}`", names_[i])));
    }
  }
  return {};
}

Decoded<size_t> read_variant(Reader& reader, std::span<const std::string_view> names) {
  TERVAK_ASSIGN_OR_RETURN(auto type, reader.peek_type());
  // Tested before the read so that a value of another type is reported with the list of variants,
  // not just "a text string".
  if (type != Type::kText) return std::unexpected(reader.type_error(type, expected_names(names)));
  std::string scratch;
  TERVAK_ASSIGN_OR_RETURN(auto text, reader.read_text_view(scratch, "a text string"));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::unexpected(reader.error(
      fmt::format("unknown variant `{}`, expected {}", shown(text), expected_names(names))));
}

Decoded<std::optional<int64_t>> read_nullable_i64(Reader& reader) {
  TERVAK_ASSIGN_OR_RETURN(auto null, reader.read_null());
  if (null) return std::optional<int64_t>();
  TERVAK_ASSIGN_OR_RETURN(auto v,
                          reader.read_int(std::numeric_limits<int64_t>::min(),
                                          std::numeric_limits<int64_t>::max(), "i64 or null"));
  return std::optional<int64_t>(v);
}

std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "nothing";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string shown(std::string_view name) {
  // Names come from the attacker; keep messages short and free of control bytes.
  constexpr size_t kMaxShown = 64;
  std::string out;
  // The limit counts input bytes, not output: an escaped byte takes four characters, so 64 of them
  // give 256. Escaping the backslash too keeps a real one distinct from an escape.
  for (size_t i = 0; i < name.size() && i < kMaxShown; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (name.size() > kMaxShown) out += fmt::format("...({} bytes)", name.size());
  return out;
}

}  // namespace tervak::core::cbor
