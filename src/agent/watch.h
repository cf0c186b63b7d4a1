// The body of `watch`: judges and records every observed program start from a backend, never
// blocking anything. The source is a replay file, or without one the real-time platform backend
// (program starts observed through fanotify notification events).
#pragma once

#include <ostream>

#include "agent/bootstrap.h"
#include "agent/cli.h"
#include "backend/live_backend.h"
#include "backend/pipeline.h"
#include "core/error.h"

namespace tervak::agent {

// The name of this build's real-time backend, shown in the banner.
inline constexpr char kPlatformBackendName[] = "linux-fanotify (tervak-enforcer enforce)";

// What watch takes from the process. Production uses the defaults; tests replace them.
struct WatchSeam {
  BootstrapSeam bootstrap = {};
  // The notification client of the real-time backend. Made before `pipeline`, so that nothing
  // that may throw follows the pipeline's strings (g++ 12 at -O3 misreads that unwinding path
  // as destroying them uninitialised).
  exec::ClientFactory live = backend::fanotify_notify_factory();
  backend::PipelineSeam pipeline = {};
  // The monotonic clock of the reloader and the clock of the event log.
  platform::Clock& clock = platform::real_clock();
};

// Start-up, banner, the observation run, the final high-water persist and the summary, with the
// user-facing text written to `out`. Fails with bootstrap's or the log's error, `no_policy` for
// a replay without a policy, the backend's error, a failed final persist, or the fatal error the
// pipeline recorded (in that order of precedence).
Result<void> watch(const Watch& cmd, std::ostream& out, const WatchSeam& seam = {});

}  // namespace tervak::agent
