// Process resource limits the agent adjusts at start-up.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace tervak::platform {

// Raises the soft limit on open descriptors (RLIMIT_NOFILE) to the hard limit and returns the
// soft limit now in force. The agent holds a descriptor for every exec awaiting its answer, so
// the default soft limit would turn a burst of execs into refused opens. Never lowers the soft
// limit; a hard limit of RLIM_INFINITY is returned as UINT64_MAX. Errors name the failing call.
// Affects the whole process; call once, at start-up, before threads that open descriptors.
Result<uint64_t> raise_nofile_limit();

}  // namespace tervak::platform
