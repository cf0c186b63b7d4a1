/*
 * Writes the head of an item: the major type in the top three bits, then the argument in its
 * shortest form.
 */
#include "core/cbor_encoder.h"

namespace tervak::core::cbor {

void Encoder::head(uint8_t major, uint64_t arg) {
  const auto initial = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out_.push_back(static_cast<uint8_t>(initial | arg));
    return;
  }
  int n;
  uint8_t info;
  if (arg <= 0xff) {
    n = 1;
    info = 24;
  } else if (arg <= 0xffff) {
    n = 2;
    info = 25;
  } else if (arg <= 0xffffffff) {
    n = 4;
    info = 26;
  } else {
    n = 8;
    info = 27;
  }
  out_.push_back(initial | info);
  // Most significant byte first: major 0 with 500 gives 19 01 f4.
  for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(arg >> (8 * i)));
}

}  // namespace tervak::core::cbor
