#include "eventlog/event_log.h"

namespace tervak::eventlog {

// Pruning by age and size is not built yet. Until it is, a configured retention reports at
// every rotation that nothing was pruned, rather than silently keeping every archive.
Result<void> EventLog::apply_retention() {
  return fail(ErrorKind::kUnsupported, "pruning is not available in this build");
}

}  // namespace tervak::eventlog
