// The FUSE connections of the file systems ordinary users serve, as the kernel's control file
// system shows them, for the one remedy there is against a daemon that holds the kernel's open of
// an exec's file for the agent: aborting its connection.
#pragma once

#include <string>
#include <vector>

namespace tervak::exec {

// Aborts every FUSE connection that is not root's and has a request waiting: one of them holds
// the kernel's open of an exec's file for this agent. Their daemons cannot tell the agent's open
// from any other, so the connection is the only handle there is. Returns what it aborted.
std::vector<std::string> abort_waiting_user_fuse();

}  // namespace tervak::exec
