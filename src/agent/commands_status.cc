#include "agent/bootstrap.h"
#include "agent/commands.h"
#include "agent/status.h"

namespace tervak::agent {

// The posture after the start-up refresh has taken in whatever valid bundles the inbox holds.
// Like every bootstrap-based command it holds the writer lock while it runs.
Result<void> cmd_status(const Status& cmd) {
  TERVAK_ASSIGN_OR_RETURN(auto ctx, bootstrap(cmd.common));
  print_status(ctx);
  return {};
}

}  // namespace tervak::agent
