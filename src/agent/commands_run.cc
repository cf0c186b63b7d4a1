#include "agent/commands.h"

namespace tervak::agent {

// Placeholder until the body of `run` lands: it refuses honestly rather than pretending.
Result<void> cmd_run(const Run&) { return fail(ErrorKind::kUnsupported, "run: not built yet"); }

}  // namespace tervak::agent
