// A test-only CBOR writer on libcbor's encoder that can produce the forms a strict reader must
// accept or refuse: non-shortest integer heads, indefinite lengths with chunks, tags, bignums,
// byte-string keys, floats and raw bytes. Calls chain; nothing checks that the result is
// well-formed, which is the point.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace tervak::testing {

class CborWriter {
 public:
  // Unsigned integer in the shortest head, or with `width` argument bytes (1, 2, 4 or 8).
  CborWriter& uint(uint64_t v, int width = 0);
  // -1 - magnitude, shortest head or `width` argument bytes.
  CborWriter& negint(uint64_t magnitude, int width = 0);
  CborWriter& int64(int64_t v);
  // Tag 2 (or 3 when negative) and a byte string holding `magnitude` big-endian, as given.
  CborWriter& bignum(bool negative, std::vector<uint8_t> magnitude);

  CborWriter& text(std::string_view s);
  // An indefinite-length text string made of these chunks.
  CborWriter& text_chunks(std::initializer_list<std::string_view> chunks);
  CborWriter& bytes(std::span<const uint8_t> b);
  CborWriter& bytes(std::string_view b);
  CborWriter& bytes_chunks(std::initializer_list<std::string_view> chunks);
  // An array of small unsigned integers, one per byte (definite unless `indefinite`).
  CborWriter& byte_array(std::span<const uint8_t> b, bool indefinite = false);

  CborWriter& array(uint64_t n);
  CborWriter& array_indef();
  CborWriter& map(uint64_t n);
  CborWriter& map_indef();
  CborWriter& brk();
  CborWriter& tag(uint64_t t);

  CborWriter& null();
  CborWriter& undefined();
  CborWriter& boolean(bool b);
  CborWriter& float64(double d);
  // Bytes appended as they are (another document's encoding, or deliberate garbage).
  CborWriter& raw(std::span<const uint8_t> b);
  CborWriter& raw(std::initializer_list<uint8_t> b);

  const std::vector<uint8_t>& out() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  // Appends the head that the libcbor encoder `encode(args..., buffer, size)` writes.
  template <typename Encode, typename... Args>
  CborWriter& head(Encode encode, Args... args);

  std::vector<uint8_t> out_;
};

}  // namespace tervak::testing
