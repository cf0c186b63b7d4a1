// What the records a run appended add up to, for the agent's metrics: verdicts by decision and
// by whether the agent acted on them, and the answers given without a judgement by token
// (judge/fail_open.h). Counted from the run's start; a restart begins again at zero, as
// monitoring counters do.
//
// Thread-safety: add and snapshot may be called from any thread (relaxed atomics: a snapshot is
// a set of counts each of which was true at some moment of the call, never a torn number).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "judge/fail_open.h"
#include "records/event.h"

namespace tervak::recording {

struct VerdictTally {
  // [allow, deny][not enforced, enforced]
  std::array<std::array<uint64_t, 2>, 2> verdicts{};
  judge::FailOpenCounts fail_opens{};
  bool operator==(const VerdictTally&) const = default;
};

class VerdictCounts {
 public:
  void add(const records::EnforcementEvent& event);
  VerdictTally snapshot() const;

 private:
  std::array<std::array<std::atomic<uint64_t>, 2>, 2> verdicts_{};
  std::array<std::atomic<uint64_t>, judge::kFailOpenTokens.size()> fail_opens_{};
};

}  // namespace tervak::recording
