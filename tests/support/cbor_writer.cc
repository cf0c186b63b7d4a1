#include "support/cbor_writer.h"

#include <cbor.h>

#include <cstdlib>

namespace tervak::testing {

namespace {

// Every head fits in 9 bytes.
constexpr size_t kHeadMax = 9;

size_t encode_width(bool negative, uint64_t v, int width, unsigned char* buf) {
  switch (width) {
    case 0:
      return negative ? cbor_encode_negint(v, buf, kHeadMax) : cbor_encode_uint(v, buf, kHeadMax);
    case 1:
      return negative ? cbor_encode_negint8(static_cast<uint8_t>(v), buf, kHeadMax)
                      : cbor_encode_uint8(static_cast<uint8_t>(v), buf, kHeadMax);
    case 2:
      return negative ? cbor_encode_negint16(static_cast<uint16_t>(v), buf, kHeadMax)
                      : cbor_encode_uint16(static_cast<uint16_t>(v), buf, kHeadMax);
    case 4:
      return negative ? cbor_encode_negint32(static_cast<uint32_t>(v), buf, kHeadMax)
                      : cbor_encode_uint32(static_cast<uint32_t>(v), buf, kHeadMax);
    case 8:
      return negative ? cbor_encode_negint64(v, buf, kHeadMax)
                      : cbor_encode_uint64(v, buf, kHeadMax);
    default:
      std::abort();
  }
}

}  // namespace

CborWriter& CborWriter::head(size_t written, const unsigned char* buf) {
  if (written == 0) std::abort();
  out_.insert(out_.end(), buf, buf + written);
  return *this;
}

CborWriter& CborWriter::uint(uint64_t v, int width) {
  unsigned char buf[kHeadMax];
  return head(encode_width(false, v, width, buf), buf);
}

CborWriter& CborWriter::negint(uint64_t magnitude, int width) {
  unsigned char buf[kHeadMax];
  return head(encode_width(true, magnitude, width, buf), buf);
}

CborWriter& CborWriter::int64(int64_t v) {
  return v >= 0 ? uint(static_cast<uint64_t>(v)) : negint(static_cast<uint64_t>(-1 - v));
}

CborWriter& CborWriter::bignum(bool negative, std::vector<uint8_t> magnitude) {
  tag(negative ? 3 : 2);
  return bytes(magnitude);
}

CborWriter& CborWriter::text(std::string_view s) {
  unsigned char buf[kHeadMax];
  head(cbor_encode_string_start(s.size(), buf, kHeadMax), buf);
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}

CborWriter& CborWriter::text_chunks(std::initializer_list<std::string_view> chunks) {
  unsigned char buf[kHeadMax];
  head(cbor_encode_indef_string_start(buf, kHeadMax), buf);
  for (std::string_view c : chunks) text(c);
  return brk();
}

CborWriter& CborWriter::bytes(std::span<const uint8_t> b) {
  unsigned char buf[kHeadMax];
  head(cbor_encode_bytestring_start(b.size(), buf, kHeadMax), buf);
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

CborWriter& CborWriter::bytes(std::string_view b) {
  return bytes(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

CborWriter& CborWriter::bytes_chunks(std::initializer_list<std::string_view> chunks) {
  unsigned char buf[kHeadMax];
  head(cbor_encode_indef_bytestring_start(buf, kHeadMax), buf);
  for (std::string_view c : chunks) bytes(c);
  return brk();
}

CborWriter& CborWriter::byte_array(std::span<const uint8_t> b, bool indefinite) {
  indefinite ? array_indef() : array(b.size());
  for (uint8_t v : b) uint(v);
  if (indefinite) brk();
  return *this;
}

CborWriter& CborWriter::array(uint64_t n) {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_array_start(n, buf, kHeadMax), buf);
}

CborWriter& CborWriter::array_indef() {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_indef_array_start(buf, kHeadMax), buf);
}

CborWriter& CborWriter::map(uint64_t n) {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_map_start(n, buf, kHeadMax), buf);
}

CborWriter& CborWriter::map_indef() {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_indef_map_start(buf, kHeadMax), buf);
}

CborWriter& CborWriter::brk() {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_break(buf, kHeadMax), buf);
}

CborWriter& CborWriter::tag(uint64_t t) {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_tag(t, buf, kHeadMax), buf);
}

CborWriter& CborWriter::null() {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_null(buf, kHeadMax), buf);
}

CborWriter& CborWriter::undefined() {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_undef(buf, kHeadMax), buf);
}

CborWriter& CborWriter::boolean(bool b) {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_bool(b, buf, kHeadMax), buf);
}

CborWriter& CborWriter::float64(double d) {
  unsigned char buf[kHeadMax];
  return head(cbor_encode_double(d, buf, kHeadMax), buf);
}

CborWriter& CborWriter::raw(std::span<const uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

CborWriter& CborWriter::raw(std::initializer_list<uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

}  // namespace tervak::testing
