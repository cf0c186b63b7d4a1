#include "ctl/commands.h"

namespace tervak::ctl {

// Placeholder until the chain verifier lands: events are never shown unverified.
Result<void> cmd_events(const Events&, Env&) {
  return fail(ErrorKind::kUnsupported, "events: chain verification is not built yet");
}

}  // namespace tervak::ctl
