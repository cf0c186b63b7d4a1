#include "agent/commands.h"

namespace tervak::agent {

// Placeholder until the body of `verify-log` lands: it refuses honestly rather than pretending.
Result<void> cmd_verify_log(const VerifyLog&) {
  return fail(ErrorKind::kUnsupported, "verify-log: not built yet");
}

}  // namespace tervak::agent
