// The per-observation pipeline: one observed program start in, an identified subject judged
// under the policy in force (judge/judge.h) and recorded in the event log, without ever blocking
// anything.
//
// Single-threaded: the backend calls the pipeline on the thread that owns the PipelineState;
// nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "backend/backend.h"
#include "backend/observed_exec.h"
#include "core/error.h"
#include "core/policy.h"
#include "core/policy_index.h"
#include "eventlog/event_log.h"
#include "ident/digest_cache.h"
#include "ident/identify.h"
#include "platform/clock.h"
#include "state/hwm_tracker.h"
#include "state/reloader.h"
#include "state/store.h"

namespace tervak::recording {
class Recorder;
}  // namespace tervak::recording

namespace tervak::backend {

// What the long-running command hands the pipeline for one run; the pipeline updates it in place.
struct PipelineState {
  state::Reloader& reloader;
  state::Store& store;
  // The event log's door; its high-water sync persists `store` and its failure ends the run.
  recording::Recorder& recorder;
  // The policy in force with its index, replaced as one when the reloader brings a new one;
  // nothing is judged while absent.
  std::optional<core::IndexedPolicy> policy;
  uint64_t observed = 0;     // recorded verdicts
  uint64_t would_block = 0;  // recorded deny verdicts
  // The fatal error that ended the run: a failed append or high-water persist.
  std::optional<Error> error;
  // Stop after this many recorded verdicts.
  std::optional<uint64_t> max;
  // The digests of the run's executed files; empty at the start of each run.
  std::unique_ptr<ident::DigestCache> digests = std::make_unique<ident::DigestCache>();
};

struct PipelineSeam {
  // Identification of the executed file (its file system, clock and publisher tool).
  ident::IdentSeam ident = {};
  // The wall clock for observations that carry no time of their own.
  platform::Clock& clock = platform::real_clock();
};

// One observation through the pipeline: stop flag, reloader poll, identification, evaluation,
// record, high-water count, counters, limit. Returns kStop when STOP is set, a fatal error was
// put into the error slot, or the limit was reached.
Flow observe_one(PipelineState& state, const ObservedExec& observation,
                 const PipelineSeam& seam = {});

}  // namespace tervak::backend
