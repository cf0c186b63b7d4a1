#include "agent/commands.h"

namespace tervak::agent {

// Placeholder until the body of `eval` lands: it refuses honestly rather than pretending.
Result<void> cmd_eval(const Eval&) { return fail(ErrorKind::kUnsupported, "eval: not built yet"); }

}  // namespace tervak::agent
