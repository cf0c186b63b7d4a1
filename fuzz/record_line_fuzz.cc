// One event-log record line, as the verifier and the tail reader parse it: no input may crash,
// hang or allocate without bound. A line that parses must survive being written again by the
// writer's own line format unchanged, and its checkpoint and timestamp readers must decide.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "eventlog/log_format.h"
#include "eventlog/retention.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tervak::eventlog;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto record = parse_record(line);
  if (!record) return 0;
  (void)event_ts(record->event);
  (void)parse_checkpoint_event(record->event);
  auto prev = hex32(record->prev);
  auto hash = hex32(record->hash);
  if (!prev || !hash || record->event.find('\n') != std::string::npos) return 0;
  const Hash recomputed = chain(*prev, record->seq, record->event);
  (void)recomputed;
  const std::string again = format_line(record->seq, *prev, *hash, record->event);
  auto reparsed = parse_record(std::string_view(again).substr(0, again.size() - 1));
  if (!reparsed || reparsed->seq != record->seq || reparsed->event != record->event) {
    __builtin_trap();
  }
  auto prev_again = hex32(reparsed->prev);
  auto hash_again = hex32(reparsed->hash);
  if (!prev_again || *prev_again != *prev || !hash_again || *hash_again != *hash) {
    __builtin_trap();
  }
  return 0;
}
