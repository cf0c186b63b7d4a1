// The command context: what every subcommand except verify-log works on once bootstrap has run
// (see bootstrap.h for the start-up sequence that builds it), and the small operations the
// subcommands share on top of it.
//
// A Ctx is owned by the subcommand and lives until it returns; dropping it closes the store's
// lock file, which ends the exclusive writer lock. Not thread-safe: the subcommands that hand
// the store or the anchors to other threads guard them themselves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/trust.h"
#include "records/event.h"
#include "state/active.h"
#include "state/hwm_tracker.h"
#include "state/store.h"

namespace tervak::agent {

using state::Active;
using state::HwmTracker;
using state::kHwmPersistInterval;
using state::Store;

struct Ctx {
  // The documents in force after the start-up refresh, with its effective time.
  Active active;
  // Writable and locked for the life of the context; carries the current `log_hwm`.
  Store store;
  std::string inbox;
  core::TrustAnchors anchors;
  // Whether the connector sends anything off the host: the only connector is the local one.
  bool egresses = false;
};

// The error of a subcommand that needs a policy when none is in force: "cached policy rejected:
// {reason}; re-sign it within this build's bounds (`tervak-ctl validate`)" when the cached
// policy was rejected, otherwise "no active policy provisioned".
Error no_policy(const Active& active);
inline Error no_policy(const Ctx& ctx) { return no_policy(ctx.active); }

// Writes the runtime file naming this process as the long-running `command` ("enforce",
// "watch"), started at `now` (Unix seconds), and whether it is still `waiting` for its first
// policy; called again, it replaces the file. The store removes it when it closes. A failure is
// a warning only: the agent runs the same, the operator's status just cannot name it.
void mark_running(Store& store, std::string_view command, bool observe, bool os_allow, int64_t now,
                  bool waiting = false);

}  // namespace tervak::agent
