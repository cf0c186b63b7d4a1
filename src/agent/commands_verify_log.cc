#include <fmt/format.h>

#include "agent/commands.h"
#include "eventlog/log_format.h"
#include "eventlog/verify.h"
#include "state/store.h"

namespace tervak::agent {

// Proves the event log complete and untampered: the whole chain across archives and the pruned
// base, then the chain's length against the durable high-water count. It only reads: the state
// directory is opened without the writer lock, so it runs beside a writer on the same data.
Result<void> cmd_verify_log(const VerifyLog& cmd) {
  const std::string& data = cmd.common.data;
  TERVAK_ASSIGN_OR_RETURN(auto store, Store::open_inner(data, /*writable=*/false, std::nullopt));

  TERVAK_ASSIGN_OR_RETURN(auto report, eventlog::verify_chain(eventlog::active_path(data)));
  const uint64_t count = report.next_seq;
  const uint64_t high_water = store.state().log_hwm;
  if (high_water > count) {
    return fail(ErrorKind::kInvalidData,
                "event log verified {} records but high-water count is {}: truncated", count,
                high_water);
  }
  if (report.base) {
    fmt::print(
        "event log OK: {} records ({} pruned at {}, checkpoint attested in the chain), chain "
        "intact, high-water count {}\n",
        count, report.base->seq, report.base->pruned_at, high_water);
  } else {
    fmt::print("event log OK: {} records, chain intact, high-water count {}\n", count, high_water);
  }
  std::fflush(stdout);
  return {};
}

}  // namespace tervak::agent
