// Update-descriptor decoding: no input may crash, hang or allocate without bound; whatever
// decodes must survive the canonical encoding unchanged, and `check` must decide on it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/package.h"
#include "core/package_decode.h"
#include "core/policy_encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervak::core;
  auto doc = decode_package(std::span(data, size));
  if (!doc) return 0;
  std::vector<uint8_t> canonical = encode_package(*doc);
  auto again = decode_package(canonical);
  if (!again || *again != *doc || encode_package(*again) != canonical) __builtin_trap();
  (void)check(*doc, doc->artifact_bytes, doc->artifact_sha256, doc->min_installed_version,
              doc->not_before.value_or(0));
  return 0;
}
