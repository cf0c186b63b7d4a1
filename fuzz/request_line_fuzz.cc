// Request spool lines: no input within the line cap may crash, hang or exhaust the parser, however
// deeply the members it ignores are nested.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/request_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tervak::agent::kMaxSpoolLineBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tervak::agent::parse_request_line(text);
  return 0;
}
