/*
 * Builds a CBOR stream by appending to one buffer, out_. libcbor encodes the head of an item into
 * a small stack buffer inside head(), and strings then append their payload right after it. The
 * order of calls is the document's order and the only record of nesting: an array, map or tag head
 * just announces what follows, and the caller must write the matching items, or the break for an
 * indefinite one.
 */
#include "support/cbor_writer.h"

#include <cbor.h>

#include <cstdlib>

namespace tervak::testing {

namespace {

// Every head fits in 9 bytes.
constexpr size_t kHeadMax = 9;

// An integer head with `width` argument bytes (0: the shortest), in libcbor's encoder shape.
size_t encode_width(bool negative, uint64_t v, int width, unsigned char* buf, size_t size) {
  // A fixed width keeps only the low bits of v: 300 with width 1 is cast to 44 and encoded as 18
  // 2c. A width outside 0, 1, 2, 4 and 8 aborts.
  switch (width) {
    case 0:
      return negative ? cbor_encode_negint(v, buf, size) : cbor_encode_uint(v, buf, size);
    case 1:
      return negative ? cbor_encode_negint8(static_cast<uint8_t>(v), buf, size)
                      : cbor_encode_uint8(static_cast<uint8_t>(v), buf, size);
    case 2:
      return negative ? cbor_encode_negint16(static_cast<uint16_t>(v), buf, size)
                      : cbor_encode_uint16(static_cast<uint16_t>(v), buf, size);
    case 4:
      return negative ? cbor_encode_negint32(static_cast<uint32_t>(v), buf, size)
                      : cbor_encode_uint32(static_cast<uint32_t>(v), buf, size);
    case 8:
      return negative ? cbor_encode_negint64(v, buf, size) : cbor_encode_uint64(v, buf, size);
    default:
      std::abort();
  }
}

}  // namespace

// The template can be defined here rather than in the header because head is private and called
// only from this file.
template <typename Encode, typename... Args>
CborWriter& CborWriter::head(Encode encode, Args... args) {
  unsigned char buf[kHeadMax];
  const size_t written = encode(args..., buf, kHeadMax);
  // libcbor's encoders return 0 when the buffer is too small; going on would leave an item without
  // its head.
  if (written == 0) std::abort();
  out_.insert(out_.end(), buf, buf + written);
  return *this;
}

CborWriter& CborWriter::uint(uint64_t v, int width) { return head(encode_width, false, v, width); }

CborWriter& CborWriter::negint(uint64_t magnitude, int width) {
  return head(encode_width, true, magnitude, width);
}

// CBOR stores a negative integer as -1 - v, so -500 becomes negint(499). The subtraction cannot
// overflow: the smallest int64 gives 2^63 - 1.
CborWriter& CborWriter::int64(int64_t v) {
  return v >= 0 ? uint(static_cast<uint64_t>(v)) : negint(static_cast<uint64_t>(-1 - v));
}

// Tag 3 means -1 - n, so a negative number is passed as n and not as its absolute value: -2^64
// takes eight ff bytes.
CborWriter& CborWriter::bignum(bool negative, std::vector<uint8_t> magnitude) {
  tag(negative ? 3 : 2);
  return bytes(magnitude);
}

CborWriter& CborWriter::text(std::string_view s) {
  head(cbor_encode_string_start, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

// Each chunk is a complete definite-length string with its own head, as CBOR requires inside an
// indefinite one. An empty list leaves 7f ff.
CborWriter& CborWriter::text_chunks(std::initializer_list<std::string_view> chunks) {
  head(cbor_encode_indef_string_start);
  for (std::string_view c : chunks) text(c);
  return brk();
}

CborWriter& CborWriter::bytes(std::span<const uint8_t> b) {
  head(cbor_encode_bytestring_start, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

CborWriter& CborWriter::bytes(std::string_view b) {
  return bytes(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

CborWriter& CborWriter::bytes_chunks(std::initializer_list<std::string_view> chunks) {
  head(cbor_encode_indef_bytestring_start);
  for (std::string_view c : chunks) bytes(c);
  return brk();
}

// Every byte becomes an integer item in its shortest head: 5 takes one byte, 200 takes two (18
// c8).
CborWriter& CborWriter::byte_array(std::span<const uint8_t> b, bool indefinite) {
  indefinite ? array_indef() : array(b.size());
  for (uint8_t v : b) uint(v);
  if (indefinite) brk();
  return *this;
}

CborWriter& CborWriter::array(uint64_t n) { return head(cbor_encode_array_start, n); }
CborWriter& CborWriter::array_indef() { return head(cbor_encode_indef_array_start); }
// n counts pairs, so 2n items must follow, each key before its value.
CborWriter& CborWriter::map(uint64_t n) { return head(cbor_encode_map_start, n); }
CborWriter& CborWriter::map_indef() { return head(cbor_encode_indef_map_start); }
CborWriter& CborWriter::brk() { return head(cbor_encode_break); }
CborWriter& CborWriter::tag(uint64_t t) { return head(cbor_encode_tag, t); }
CborWriter& CborWriter::null() { return head(cbor_encode_null); }
CborWriter& CborWriter::undefined() { return head(cbor_encode_undef); }
CborWriter& CborWriter::boolean(bool b) { return head(cbor_encode_bool, b); }
CborWriter& CborWriter::float64(double d) { return head(cbor_encode_double, d); }

CborWriter& CborWriter::raw(std::span<const uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

CborWriter& CborWriter::raw(std::initializer_list<uint8_t> b) {
  return raw(std::span(b.begin(), b.size()));
}

}  // namespace tervak::testing
