#include <iostream>

#include "agent/bootstrap.h"
#include "agent/commands.h"
#include "agent/request_spool.h"
#include "agent/status.h"

namespace tervak::agent {

// Reconciles the inbox (bootstrap), prints the posture, then works through the request spool.
Result<void> cmd_run(const Run& cmd) {
  TERVAK_ASSIGN_OR_RETURN(auto ctx, bootstrap(cmd.common));
  print_status(ctx);
  return process_request_spool(ctx, cmd.common, std::cout);
}

}  // namespace tervak::agent
