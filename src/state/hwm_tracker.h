// The one rule by which the event-log users keep the durable high-water count `log_hwm` in step
// with the log they append to. Not thread-safe: owned by whoever owns the log's appends.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/error.h"
#include "state/store.h"

namespace tervak::state {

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

}  // namespace tervak::state
