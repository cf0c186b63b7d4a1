// The base checkpoint file's content: no input may crash, hang or allocate without bound. What
// parses must be written back by the pruner's own form and read again as the same checkpoint.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "eventlog/log_format.h"
#include "eventlog/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervak::eventlog;
  if (size > kBaseFileCap) return 0;  // the reader refuses larger files before parsing
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cp = parse_checkpoint(text);
  if (!cp) return 0;
  // Only a checkpoint the verifier can start from (a 64-digit hex head) is ever written by the
  // pruner; the round trip is checked for those.
  if (!start(*cp)) return 0;
  auto again = parse_checkpoint(checkpoint_json(*cp));
  auto event = parse_checkpoint_event(checkpoint_event_json(*cp));
  if (!again || *again != *cp || !event || *event != *cp) __builtin_trap();
  return 0;
}
