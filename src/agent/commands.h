// The bodies of the seven subcommands, one function each. Each takes its parsed variant, prints
// its user-facing text on standard output, and returns its failure as an error value; the
// entry's dispatch returns that result as the program's.
#pragma once

#include "agent/cli.h"
#include "core/error.h"

namespace tervak::agent {

Result<void> cmd_run(const Run& cmd);
Result<void> cmd_eval(const Eval& cmd);
Result<void> cmd_status(const Status& cmd);
Result<void> cmd_verify_log(const VerifyLog& cmd);
Result<void> cmd_watch(const Watch& cmd);
Result<void> cmd_stage_update(const StageUpdate& cmd);
Result<void> cmd_enforce(const Enforce& cmd);

}  // namespace tervak::agent
