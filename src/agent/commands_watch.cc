/*
 * Passes the parsed options to `watch` with standard output as its stream; errors come back
 * untouched.
 */
#include <iostream>

#include "agent/commands.h"
#include "agent/watch.h"

namespace tervak::agent {

Result<void> cmd_watch(const Watch& cmd) { return watch(cmd, std::cout); }

}  // namespace tervak::agent
