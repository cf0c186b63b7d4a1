// The stop request of the long-running commands: SIGTERM or SIGINT sets STOP, and the loops that
// run until stopped (the watch pipeline, the enforce supervision loop) read it between steps.
// The enforce loop also reads HANDOVER, which SIGHUP sets: hand the run over to the agent's binary
// as installed now (agent/handover.h).
#pragma once

#include <atomic>

#include "core/error.h"

namespace tervak::platform {

// Set by the handler catch_stop_signals installs. A lock-free atomic store is safe in a signal
// handler.
inline std::atomic<bool> STOP{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The handler: sets STOP and nothing else.
void on_stop_signal(int signo);
// Installs on_stop_signal for SIGTERM and SIGINT (without SA_RESTART, so a blocking sleep
// returns), then lets through the signals a previous image held back across its exec (SIGHUP
// too: catch it first where it means a handover, or it ends the process as ever).
Result<void> catch_stop_signals();

inline std::atomic<bool> HANDOVER{false};
// Installs a handler for SIGHUP that sets HANDOVER and nothing else.
Result<void> catch_handover_signal();

}  // namespace tervak::platform
