// The agent's posture on an output stream: the status text (state/status_text.h) of the command
// context, as `status` prints it and `run` before its spool.
#pragma once

#include <ostream>

#include "agent/ctx.h"

namespace tervak::agent {

// The status text of the context, written to `out`. Cannot fail.
void print_status(const Ctx& ctx, std::ostream& out);
void print_status(const Ctx& ctx);  // to standard output

}  // namespace tervak::agent
