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

// The record spacing at which the event-log users persist the high-water count while they run.
inline constexpr uint64_t kHwmPersistInterval = 256;

// Keeps `log_hwm` in step with the event log; the one rule every appending subcommand uses. A
// subcommand notes every count `append` returns; `note` answers whether the count has reached
// or passed a multiple of the interval since the last sync, and the caller then syncs. An append
// can advance the count by more than one (a rotation that also writes a retention checkpoint),
// so the test is "crossed a multiple", never "equals one": the durable count then never lags
// the log by a whole interval. `log_hwm` is only ever raised.
class HwmTracker {
 public:
  // `persisted` is the durable count when the log was opened (the store's `log_hwm`).
  explicit HwmTracker(uint64_t persisted = 0) : seen_(persisted), synced_(persisted) {}

  // Notes a count; true when a multiple of the interval lies in (last sync, largest count].
  bool note(uint64_t count) {
    seen_ = std::max(seen_, count);
    return due();
  }
  bool due() const { return seen_ / kHwmPersistInterval > synced_ / kHwmPersistInterval; }
  uint64_t seen() const { return seen_; }

  // When the largest count noted exceeds the store's `log_hwm`: raises it and persists the
  // store, returning persist's result (memory keeps the raised value either way). Otherwise
  // writes nothing. After success the interval starts again from this count.
  Result<void> sync(Store& store);

 private:
  uint64_t seen_;
  uint64_t synced_;
};

}  // namespace tervak::agent
