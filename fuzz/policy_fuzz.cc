// Policy payload decoding and validation: no input may crash, hang or allocate without bound;
// whatever decodes must survive the canonical encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/policy.h"
#include "core/policy_decode.h"
#include "core/policy_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervak::core;
  auto doc = decode_policy(std::span(data, size));
  if (!doc) return 0;
  (void)validate(*doc);
  std::vector<uint8_t> canonical = encode_policy(*doc);
  auto again = decode_policy(canonical);
  if (!again || *again != *doc || encode_policy(*again) != canonical) __builtin_trap();
  return 0;
}
