#include "agent/commands.h"

namespace tervak::agent {

// Placeholder until the body of `enforce` lands: it refuses honestly rather than pretending.
Result<void> cmd_enforce(const Enforce&) {
  return fail(ErrorKind::kUnsupported, "enforce: not built yet");
}

}  // namespace tervak::agent
