/*
 * Turns one line of replay text into an `ObservedExec`, or reports why it can't. The line is
 * trimmed of Unicode white space, then its first character selects the object or the array form.
 * Both forms read their values through `read_field`, so types and ranges are checked alike; they
 * differ in how they find fields and notice missing ones. Nothing is kept between lines.
 */
#include "backend/observed_exec.h"

#include <array>
#include <limits>

#include "eventlog/json_scan.h"

namespace tervak::backend {

namespace {

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed sequence of `len` bytes at `p`.
uint32_t decode(const unsigned char* p, size_t len) {
  if (len == 1) return p[0];
  // The mask strips the length marker from the lead byte; each later byte adds six bits. For C2
  // A0, `len` is 2, the mask 0x1F, and 0x02 << 6 | 0x20 gives U+00A0.
  uint32_t cp = p[0] & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) cp = cp << 6 | (p[k] & 0x3F);
  return cp;
}

using eventlog::json::Scanner;

// The fields in their array order; the index is also the bit of a key already seen.
enum Field : size_t { kPid, kImagePath, kPpid, kTs, kCreated, kFieldCount };
// This order is the array form's layout: moving an entry changes what existing arrays mean. The
// two required fields must stay first, because `parse_array` checks only the element count.
constexpr std::array<std::string_view, kFieldCount> kNames = {"pid", "image_path", "ppid", "ts",
                                                              "created"};

Result<uint32_t> read_u32(Scanner& s, std::string_view name) {
  if (s.peek() == 'n') return fail("`{}` is null, expected an unsigned 32-bit integer", name);
  auto v = s.u64();
  if (!v) return fail("`{}`: {}", name, v.error().message());
  // Checked before the cast, which would otherwise wrap 4294967296 to 0.
  if (*v > std::numeric_limits<uint32_t>::max()) {
    return fail("`{}` out of range: {} is over {}", name, *v, std::numeric_limits<uint32_t>::max());
  }
  return static_cast<uint32_t>(*v);
}

Result<void> read_field(Scanner& s, Field f, ObservedExec& out) {
  const std::string_view name = kNames[f];
  switch (f) {
    case kPid:
    case kPpid: {
      TERVAK_ASSIGN_OR_RETURN(auto v, read_u32(s, name));
      (f == kPid ? out.pid : out.ppid) = v;
      return {};
    }
    case kImagePath: {
      if (s.peek() != '"') return fail("`image_path` is not a string");
      TERVAK_ASSIGN_OR_RETURN(auto v, s.string());
      out.image_path = std::move(v);
      return {};
    }
    case kTs:
    case kCreated: {
      if (s.peek() == 'n') return fail("`{}` is null, expected a signed 64-bit integer", name);
      auto v = s.i64();
      if (!v) return fail("`{}`: {}", name, v.error().message());
      (f == kTs ? out.ts : out.created) = *v;
      return {};
    }
    case kFieldCount:
      break;
  }
  // Not reached from the two parsers, which pass only indexes below `kFieldCount`.
  return fail("no such field");
}

Result<ObservedExec> parse_object(Scanner& s) {
  ObservedExec out;
  unsigned seen = 0;
  TERVAK_TRY(s.object([&](const std::string& key) -> Result<void> {
    for (size_t f = 0; f < kFieldCount; ++f) {
      if (key != kNames[f]) continue;
      if (seen & (1u << f)) return fail("duplicate field `{}`", key);
      seen |= 1u << f;
      return read_field(s, static_cast<Field>(f), out);
    }
    // The value of an unknown key must still be consumed for the scanner to reach the next key;
    // such keys may repeat.
    TERVAK_TRY(s.raw_value());
    return {};
  }));
  for (Field required : {kPid, kImagePath}) {
    if (!(seen & (1u << required))) return fail("missing field `{}`", kNames[required]);
  }
  return out;
}

Result<ObservedExec> parse_array(Scanner& s) {
  ObservedExec out;
  size_t count = 0;
  TERVAK_TRY(s.array([&](size_t index) -> Result<void> {
    if (index >= kFieldCount) return fail("invalid length: more than {} elements", kFieldCount);
    count = index + 1;
    return read_field(s, static_cast<Field>(index), out);
  }));
  // `[7, "/bin/ls"]` leaves `count` at 2 and passes, while `[7]` is refused. A later field needs
  // all those before it, since null can't hold a place.
  if (count < 2) return fail("invalid length {}, expected 2 to {} elements", count, kFieldCount);
  return out;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t len = (p[begin] < 0x80) ? 1 : (p[begin] < 0xE0) ? 2 : (p[begin] < 0xF0) ? 3 : 4;
    if (begin + len > end || !is_unicode_space(decode(p + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte: for a trailing E3 80 80 it moves two
    // bytes, decodes U+3000 and cuts all three.
    size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80) --start;
    if (!is_unicode_space(decode(p + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<std::optional<ObservedExec>> parse_replay_line(std::string_view line) {
  const std::string_view text = trim_unicode_space(line);
  // A blank line is a success without a value, distinct from an error.
  if (text.empty()) return std::optional<ObservedExec>();
  Scanner s(text, kReplayMaxDepth);
  Result<ObservedExec> out = [&]() -> Result<ObservedExec> {
    switch (s.peek()) {
      case '{':
        return parse_object(s);
      case '[':
        return parse_array(s);
      default:
        return fail("expected an object or an array");
    }
  }();
  if (!out) return fail(std::move(out.error()));
  // Refuses anything left after the first value, such as a second object on the line.
  TERVAK_TRY(s.expect_end());
  return std::optional<ObservedExec>(std::move(*out));
}

}  // namespace tervak::backend
