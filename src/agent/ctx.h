// The command context: what every subcommand except verify-log works on once bootstrap has run
// (see bootstrap.h for the start-up sequence that builds it), and the small operations the
// subcommands share on top of it.
//
// A Ctx is owned by the subcommand and lives until it returns; dropping it closes the store's
// lock file, which ends the exclusive writer lock. Not thread-safe: the subcommands that hand
// the store or the anchors to other threads guard them themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/trust.h"
#include "records/event.h"
#include "state/active.h"
#include "state/store.h"

namespace tervak::agent {

using state::Active;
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

// The subject of an event: the three values copied as they are, nothing checked or normalised.
records::SubjectRef subject(std::string_view path, std::optional<std::string_view> sha256_hex,
                            std::optional<std::string_view> publisher);

// The error of a subcommand that needs a policy when none is in force: "cached policy rejected:
// {reason}; re-sign it within this build's bounds (`tervak-ctl validate`)" when the cached
// policy was rejected, otherwise "no active policy provisioned".
Error no_policy(const Active& active);
inline Error no_policy(const Ctx& ctx) { return no_policy(ctx.active); }

// The record count at which the event-log users persist the high-water count while they run.
inline constexpr uint64_t kHwmPersistInterval = 256;

// Keeps `log_hwm` in step with the event log. A subcommand that appends notes every count
// `append` returns, and syncs at the moments its own rules fix (after one append, whenever
// `at_interval(count)`, at the end). `log_hwm` is only ever raised.
class HwmTracker {
 public:
  void note(uint64_t count) { seen_ = std::max(seen_, count); }
  uint64_t seen() const { return seen_; }
  static bool at_interval(uint64_t count) { return count % kHwmPersistInterval == 0; }

  // When the largest count noted exceeds the store's `log_hwm`: raises it and persists the
  // store, returning persist's result (memory keeps the raised value either way). Otherwise
  // writes nothing.
  Result<void> sync(Store& store) const;

 private:
  uint64_t seen_ = 0;
};

}  // namespace tervak::agent
