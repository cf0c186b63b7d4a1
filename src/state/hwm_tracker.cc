/*
 * Copies the largest noted count into the store, persisting only when it rises.
 */
#include "state/hwm_tracker.h"

namespace tervak::state {

Result<void> HwmTracker::sync(Store& store) {
  if (seen_ > store.state().log_hwm) {
    store.state().log_hwm = seen_;
    TERVAK_TRY(store.persist());
  }
  synced_ = seen_;
  return {};
}

}  // namespace tervak::state
