// Capability-file parsing: no input may crash or hang; whatever parses covers itself, and
// listing the same key twice with it changes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/trust.h"
#include "core/trust_caps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervak::core;
  auto caps = parse_anchor_caps(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!caps) return 0;
  if (!covers(*caps, *caps)) __builtin_trap();
  (void)debug_string(*caps);
  TrustAnchors anchors;
  anchors.push_scoped(PublicKey{1}, *caps);
  anchors.push_scoped(PublicKey{1}, *caps);
  if (anchors.size() != 1 || anchors.anchors()[0].caps != *caps) __builtin_trap();
  return 0;
}
