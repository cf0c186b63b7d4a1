#include "agent/commands.h"

namespace tervak::agent {

// Placeholder until the body of `status` lands: it refuses honestly rather than pretending.
Result<void> cmd_status(const Status&) {
  return fail(ErrorKind::kUnsupported, "status: not built yet");
}

}  // namespace tervak::agent
