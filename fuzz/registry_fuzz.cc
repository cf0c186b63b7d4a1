// The extension registry's records file: no input may crash or hang the parser; whatever
// parses must format back to text that parses to the same records, and the build-number order
// must be a consistent order on any two texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "activator/registry_format.h"
#include "activator/version_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervak::activator;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = parse_registry(text, "registry");
  if (records) {
    auto again = parse_registry(format_registry(*records), "registry");
    if (!again || *again != *records) __builtin_trap();
  }
  const size_t half = size / 2;
  const std::string_view a = text.substr(0, half);
  const std::string_view b = text.substr(half);
  if (compare_numeric(a, b) != -compare_numeric(b, a) || compare_numeric(a, a) != 0) {
    __builtin_trap();
  }
  return 0;
}
