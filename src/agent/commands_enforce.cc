/*
 * Hands the parsed command to `enforce`, printing to standard output, and returns its result
 * unchanged.
 */
#include <iostream>

#include "agent/commands.h"
#include "agent/enforce.h"

namespace tervak::agent {

Result<void> cmd_enforce(const Enforce& cmd) { return enforce(cmd, std::cout); }

}  // namespace tervak::agent
