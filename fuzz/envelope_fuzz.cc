// Envelope decoding: no input may crash, hang or allocate without bound; whatever decodes must
// re-encode canonically and decode back to the same envelope.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/signed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervak::core;
  auto doc = decode_payload(std::span(data, size));
  if (!doc) {
    // Every rejection is the malformed-document error with the reader's description.
    if (doc.error().kind() != CoreError::Kind::kMalformed ||
        !doc.error().message().starts_with("decode: ")) {
      __builtin_trap();
    }
    return 0;
  }
  std::vector<uint8_t> canonical = encode_payload(*doc);
  auto again = decode_payload(canonical);
  if (!again || *again != *doc || encode_payload(*again) != canonical) __builtin_trap();
  return 0;
}
