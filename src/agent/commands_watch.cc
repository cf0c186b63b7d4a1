#include "agent/commands.h"

namespace tervak::agent {

// Placeholder until the body of `watch` lands: it refuses honestly rather than pretending.
Result<void> cmd_watch(const Watch&) {
  return fail(ErrorKind::kUnsupported, "watch: not built yet");
}

}  // namespace tervak::agent
