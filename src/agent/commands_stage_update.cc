#include <cstdio>

#include "agent/bootstrap.h"
#include "agent/commands.h"
#include "agent/stage_update.h"

namespace tervak::agent {

// Verifies only: the context is needed for the pending descriptor and the effective time, and
// nothing is written back (no state, no event, no report).
Result<void> cmd_stage_update(const StageUpdate& cmd) {
  TERVAK_ASSIGN_OR_RETURN(auto ctx, bootstrap(cmd.common));
  TERVAK_ASSIGN_OR_RETURN(auto lines, stage_update(ctx.active, cmd.artifact, cmd.installed_version,
                                                   platform::real_fs()));
  std::fputs(lines.c_str(), stdout);
  return {};
}

}  // namespace tervak::agent
