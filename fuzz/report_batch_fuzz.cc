// Report batch reading (the spool files tervak-ctl learns from): no input may crash, hang or
// allocate without bound; whatever reads must write back to bytes that read as the same batch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/parse.h"
#include "records/serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervak::records;
  auto batch = parse_report_batch(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!batch) return 0;
  const std::string pretty = to_pretty_json(*batch);
  auto again = parse_report_batch(pretty);
  if (!again || *again != *batch || to_pretty_json(*again) != pretty) __builtin_trap();
  return 0;
}
