#include "agent/commands.h"

namespace tervak::agent {

// Placeholder until the body of `stage-update` lands: it refuses honestly rather than pretending.
Result<void> cmd_stage_update(const StageUpdate&) {
  return fail(ErrorKind::kUnsupported, "stage-update: not built yet");
}

}  // namespace tervak::agent
