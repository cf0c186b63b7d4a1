#include "core/cbor_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tervak::core::cbor {

namespace {

constexpr uint8_t kBreakByte = 0xff;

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
  if (i == 0) {
    digits.insert(digits.begin(), '1');
  } else {
    ++digits[i - 1];
  }
  return "-" + digits;
}

}  // namespace

Decoded<Reader::Head> Reader::read_head() {
  if (pos_ >= size_) return std::unexpected(error("unexpected end of input"));
  const uint8_t initial = data_[pos_++];
  Head h;
  h.major = initial >> 5;
  h.info = initial & 0x1f;
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    const size_t n = size_t{1} << (h.info - 24);
    if (size_ - pos_ < n) return std::unexpected(error("unexpected end of input"));
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | data_[pos_ + i];
    pos_ += n;
    h.arg = v;
  } else if (h.info < 31) {
    return std::unexpected(
        error(fmt::format("reserved additional information in initial byte 0x{:02x}", initial)));
  } else if (h.major == 7) {
    h.is_break = true;
  } else if (h.major == 0 || h.major == 1 || h.major == 6) {
    return std::unexpected(
        error(fmt::format("indefinite length not allowed in initial byte 0x{:02x}", initial)));
  } else {
    h.indefinite = true;
  }
  return h;
}

Decoded<Type> Reader::classify(const Head& h) const {
  switch (h.major) {
    case 0:
    case 1:
    case 6:  // only the bignum tags reach here
      return Type::kInteger;
    case 2:
      return Type::kBytes;
    case 3:
      return Type::kText;
    case 4:
      return Type::kArray;
    case 5:
      return Type::kMap;
    default:
      break;
  }
  if (h.is_break) return std::unexpected(error("unexpected break"));
  switch (h.info) {
    case 20:
    case 21:
      return Type::kBool;
    case 22:
      return Type::kNull;
    case 23:
      return Type::kUndefined;
    case 24:
      // One-byte simple values below 32 have a shorter encoding and are not well-formed here.
      if (h.arg < 32) return std::unexpected(error("invalid two-byte simple value"));
      return Type::kSimple;
    case 25:
    case 26:
    case 27:
      return Type::kFloat;
    default:
      return Type::kSimple;
  }
}

Decoded<Type> Reader::peek_type() {
  for (;;) {
    const size_t start = pos_;
    auto h = read_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->major == 6 && h->arg != 2 && h->arg != 3) continue;
    pos_ = start;
    return classify(*h);
  }
}

Decoded<Reader::Item> Reader::next_item() {
  for (;;) {
    auto h = read_head();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->major == 6) {
      if (h->arg == 2 || h->arg == 3) return read_bignum(h->arg == 3);
      continue;
    }
    auto type = classify(*h);
    if (!type) return std::unexpected(std::move(type.error()));
    Item item;
    item.type = *type;
    item.indefinite = h->indefinite;
    item.negative = h->major == 1;
    item.magnitude = h->arg;
    item.arg = h->arg;
    return item;
  }
}

Decoded<Reader::Item> Reader::read_bignum(bool negative) {
  auto h = read_head();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->major != 2 || h->is_break) {
    return std::unexpected(error("bignum tag not followed by a byte string"));
  }
  Item item;
  item.type = Type::kInteger;
  item.negative = negative;
  int significant = 0;
  auto absorb = [&](std::string_view bytes) -> Decoded<> {
    for (unsigned char b : bytes) {
      if (significant == 0 && b == 0) continue;  // leading zeros carry no value
      if (++significant > 16) {
        return std::unexpected(error("bignum has more than 16 significant bytes"));
      }
      item.magnitude = item.magnitude << 8 | b;
    }
    return {};
  };
  if (!h->indefinite) {
    auto bytes = take(h->arg);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto r = absorb(*bytes); !r) return std::unexpected(std::move(r.error()));
    return item;
  }
  for (;;) {
    auto end = at_break();
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) return item;
    auto chunk = read_head();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->major != 2 || chunk->indefinite) {
      return std::unexpected(error("indefinite-length byte string has a chunk of another type"));
    }
    auto bytes = take(chunk->arg);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto r = absorb(*bytes); !r) return std::unexpected(std::move(r.error()));
  }
}

Decoded<std::string_view> Reader::take(uint64_t n) {
  if (n > size_ - pos_) return std::unexpected(error("unexpected end of input"));
  std::string_view out(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

Decoded<bool> Reader::at_break() {
  if (pos_ >= size_) return std::unexpected(error("unexpected end of input"));
  if (data_[pos_] != kBreakByte) return false;
  ++pos_;
  return true;
}

Decoded<Container> Reader::enter(Type want, std::string_view expected) {
  auto item = next_item();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type != want) return std::unexpected(type_error(item->type, expected));
  if (depth_ >= kMaxDepth) {
    return std::unexpected(error(fmt::format("nesting deeper than {} levels", kMaxDepth)));
  }
  ++depth_;
  path_[depth_] = Segment{};
  Container c;
  c.indefinite = item->indefinite;
  c.remaining = item->arg;
  return c;
}

Decoded<Container> Reader::enter_map(std::string_view expected) {
  return enter(Type::kMap, expected);
}

Decoded<Container> Reader::enter_array(std::string_view expected) {
  return enter(Type::kArray, expected);
}

Decoded<bool> Reader::more(Container& c) {
  if (c.indefinite) {
    auto end = at_break();
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) {
      --depth_;
      return false;
    }
    return true;
  }
  if (c.remaining == 0) {
    --depth_;
    return false;
  }
  --c.remaining;
  return true;
}

Decoded<std::optional<std::string_view>> Reader::next_key(Container& map) {
  auto more_entries = more(map);
  if (!more_entries) return std::unexpected(std::move(more_entries.error()));
  if (!*more_entries) return std::optional<std::string_view>();
  path_[depth_] = Segment{};
  auto item = next_item();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type != Type::kText && item->type != Type::kBytes) {
    return std::unexpected(type_error(item->type, "a field name (text or byte string)"));
  }
  if (item->indefinite) return std::unexpected(error("map key is an indefinite-length string"));
  if (item->arg > kMaxKeyBytes) {
    return std::unexpected(
        error(fmt::format("map key is {} bytes (max {})", item->arg, kMaxKeyBytes)));
  }
  auto key = take(item->arg);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::optional<std::string_view>(*key);
}

Decoded<bool> Reader::next_element(Container& array) {
  auto more_elements = more(array);
  if (!more_elements) return std::unexpected(std::move(more_elements.error()));
  if (*more_elements) path_[depth_] = Segment{{}, array.index++, true};
  return *more_elements;
}

Decoded<Reader::Item> Reader::next_integer(std::string_view type_name_wanted) {
  auto item = next_item();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type != Type::kInteger) {
    return std::unexpected(type_error(item->type, type_name_wanted));
  }
  return item;
}

DecodeError Reader::out_of_range(const Item& value, std::string_view type_name_wanted) const {
  std::string text = value.negative ? negative_decimal(value.magnitude) : decimal(value.magnitude);
  return error(fmt::format("invalid value: integer {}, expected {}", text, type_name_wanted));
}

Decoded<uint64_t> Reader::read_uint(uint64_t max, std::string_view type_name_wanted) {
  auto item = next_integer(type_name_wanted);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->negative || item->magnitude > max) {
    return std::unexpected(out_of_range(*item, type_name_wanted));
  }
  return static_cast<uint64_t>(item->magnitude);
}

Decoded<int64_t> Reader::read_int(int64_t min, int64_t max, std::string_view type_name_wanted) {
  auto item = next_integer(type_name_wanted);
  if (!item) return std::unexpected(std::move(item.error()));
  // A negative value is -1 - magnitude, so it is in range when magnitude <= -1 - min.
  const auto limit = item->negative ? static_cast<unsigned __int128>(-(min + 1))
                                    : static_cast<unsigned __int128>(max);
  if (item->magnitude > limit) return std::unexpected(out_of_range(*item, type_name_wanted));
  const auto m = static_cast<int64_t>(item->magnitude);
  return item->negative ? -1 - m : m;
}

Decoded<> Reader::read_text(std::string& out, std::string_view expected) {
  auto item = next_item();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type != Type::kText) return std::unexpected(type_error(item->type, expected));
  if (!item->indefinite) {
    auto text = take(item->arg);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!valid_utf8(*text)) return std::unexpected(error("invalid UTF-8 in text string"));
    out.assign(*text);
    return {};
  }
  out.clear();
  for (;;) {
    auto end = at_break();
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) return {};
    auto chunk = read_head();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->major != 3 || chunk->indefinite) {
      return std::unexpected(error("indefinite-length text string has a chunk of another type"));
    }
    auto text = take(chunk->arg);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!valid_utf8(*text)) return std::unexpected(error("invalid UTF-8 in text string"));
    out.append(*text);
  }
}

Decoded<bool> Reader::read_null() {
  auto type = peek_type();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type != Type::kNull && *type != Type::kUndefined) return false;
  ++pos_;  // null and undefined are one byte, and peek_type stopped in front of it
  return true;
}

Decoded<> Reader::read_bytes(std::vector<uint8_t>& out, std::string_view expected) {
  auto type = peek_type();
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == Type::kArray) {
    auto array = enter_array(expected);
    if (!array) return std::unexpected(std::move(array.error()));
    out.clear();
    // Every element takes at least one byte of input, so this reserves no more than the input.
    if (!array->indefinite) out.reserve(std::min<uint64_t>(array->remaining, size_ - pos_));
    for (;;) {
      auto more_elements = next_element(*array);
      if (!more_elements) return std::unexpected(std::move(more_elements.error()));
      if (!*more_elements) return {};
      auto b = read_uint(0xff, "u8");
      if (!b) return std::unexpected(std::move(b.error()));
      out.push_back(static_cast<uint8_t>(*b));
    }
  }
  if (*type != Type::kBytes) return std::unexpected(type_error(*type, expected));
  auto item = next_item();
  if (!item) return std::unexpected(std::move(item.error()));
  if (!item->indefinite) {
    auto bytes = take(item->arg);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.assign(bytes->begin(), bytes->end());
    return {};
  }
  out.clear();
  for (;;) {
    auto end = at_break();
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) return {};
    auto chunk = read_head();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->major != 2 || chunk->indefinite) {
      return std::unexpected(error("indefinite-length byte string has a chunk of another type"));
    }
    auto bytes = take(chunk->arg);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
}

Decoded<> Reader::read_fixed_bytes(std::span<uint8_t> out, std::string_view expected) {
  auto type = peek_type();
  if (!type) return std::unexpected(std::move(type.error()));
  auto bad_length = [&](std::string_view got) {
    return std::unexpected(
        error(fmt::format("invalid length {}, expected {} bytes", got, out.size())));
  };
  if (*type == Type::kBytes) {
    auto item = next_item();
    if (!item) return std::unexpected(std::move(item.error()));
    if (item->indefinite) {
      return std::unexpected(
          error(fmt::format("invalid type: indefinite-length byte string, expected {}", expected)));
    }
    if (item->arg != out.size()) return bad_length(fmt::format("{}", item->arg));
    auto bytes = take(item->arg);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::memcpy(out.data(), bytes->data(), out.size());
    return {};
  }
  if (*type != Type::kArray) return std::unexpected(type_error(*type, expected));
  auto array = enter_array(expected);
  if (!array) return std::unexpected(std::move(array.error()));
  if (!array->indefinite && array->remaining != out.size()) {
    return bad_length(fmt::format("{}", array->remaining));
  }
  size_t n = 0;
  for (;;) {
    auto more_elements = next_element(*array);
    if (!more_elements) return std::unexpected(std::move(more_elements.error()));
    if (!*more_elements) break;
    if (n == out.size()) return bad_length(fmt::format("(more than {})", out.size()));
    auto b = read_uint(0xff, "u8");
    if (!b) return std::unexpected(std::move(b.error()));
    out[n++] = static_cast<uint8_t>(*b);
  }
  if (n != out.size()) return bad_length(fmt::format("{}", n));
  return {};
}

DecodeError Reader::error(std::string what) const {
  std::string where;
  for (int level = 1; level <= depth_; ++level) {
    const Segment& s = path_[level];
    if (s.is_index) {
      where += fmt::format("[{}]", s.index);
    } else if (!s.name.empty()) {
      if (!where.empty()) where += '.';
      where += s.name;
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

Decoded<size_t> FieldSet::claim(Reader& reader, std::string_view key) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] != key) continue;
    if (seen(i)) return std::unexpected(reader.error(fmt::format("duplicate field `{}`", key)));
    seen_ |= uint32_t{1} << i;
    reader.field(names_[i]);
    return i;
  }
  return std::unexpected(reader.error(
      fmt::format("unknown field `{}`, expected {}", shown(key), expected_names(names_))));
}

Decoded<> FieldSet::require(Reader& reader, uint32_t required) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if ((required >> i & 1) != 0 && !seen(i)) {
      return std::unexpected(reader.error(fmt::format("missing field `{}`", names_[i])));
    }
  }
  return {};
}

Decoded<size_t> read_variant(Reader& reader, std::span<const std::string_view> names) {
  std::string text;
  const std::string expected = expected_names(names);
  if (auto r = reader.read_text(text, expected); !r) return std::unexpected(std::move(r.error()));
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::unexpected(
      reader.error(fmt::format("unknown variant `{}`, expected {}", shown(text), expected)));
}

Decoded<std::optional<int64_t>> read_nullable_i64(Reader& reader) {
  auto null = reader.read_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::optional<int64_t>();
  auto v = reader.read_int(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                           "i64 or null");
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<int64_t>(*v);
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

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = p[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) return false;
    i += len;
  }
  return true;
}

}  // namespace tervak::core::cbor
