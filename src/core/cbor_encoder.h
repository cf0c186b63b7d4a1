// A deterministic CBOR (RFC 8949) encoder: definite lengths and the shortest head for every
// integer and length, nothing else. The caller writes map entries in its own fixed key order.
// Not thread-safe; one encoder per output.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tervak::core::cbor {

class Encoder {
 public:
  Encoder() = default;
  explicit Encoder(size_t reserve) { out_.reserve(reserve); }

  void uint(uint64_t v) { head(0, v); }
  void int64(int64_t v) {
    if (v >= 0) {
      head(0, static_cast<uint64_t>(v));
    } else {
      head(1, static_cast<uint64_t>(-1 - v));
    }
  }
  void bytes(std::span<const uint8_t> b) {
    head(2, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void text(std::string_view s) {
    head(3, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void array(uint64_t n) { head(4, n); }
  void map(uint64_t n) { head(5, n); }
  void null() { out_.push_back(0xf6); }

  const std::vector<uint8_t>& bytes_out() const& { return out_; }
  std::vector<uint8_t> take() && { return std::move(out_); }

 private:
  void head(uint8_t major, uint64_t arg);

  std::vector<uint8_t> out_;
};

}  // namespace tervak::core::cbor
