/*
 * Sorts each event into one verdict cell and, where it has a fail-open index, adds to a second
 * counter as well.
 */
#include "recording/verdict_counts.h"

namespace tervak::recording {

void VerdictCounts::add(const records::EnforcementEvent& event) {
  // Any decision other than kDeny falls in row 0; an enforced deny, for example, adds one to
  // verdicts_[1][1].
  const size_t d = event.decision == core::Decision::kDeny ? 1 : 0;
  verdicts_[d][event.enforced ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  if (auto i = judge::fail_open_index(event)) {
    fail_opens_[*i].fetch_add(1, std::memory_order_relaxed);
  }
}

VerdictTally VerdictCounts::snapshot() const {
  VerdictTally t;
  for (size_t d = 0; d < 2; ++d) {
    for (size_t e = 0; e < 2; ++e)
      t.verdicts[d][e] = verdicts_[d][e].load(std::memory_order_relaxed);
  }
  for (size_t i = 0; i < t.fail_opens.size(); ++i) {
    t.fail_opens[i] = fail_opens_[i].load(std::memory_order_relaxed);
  }
  return t;
}

}  // namespace tervak::recording
