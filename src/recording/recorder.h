// The one door through which verdicts reach the event log. Every judging path (`eval`, `run`,
// `watch`, `enforce`) hands its events to a Recorder, which appends them, keeps the durable
// high-water count `log_hwm` in step (one rule, state::HwmTracker), and keeps the run's learn
// candidates in one table with one key and one cap.
//
// Appends are split so that concurrent callers share flushes: `write` puts the record in the log
// without waiting for the disk, `wait` returns once a flush covers it. A count returned by `wait`
// (and so every count the high-water rule sees) is of records already durable.
//
// Thread-safety: all member functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "eventlog/commit_log.h"
#include "eventlog/event_log.h"
#include "platform/mutex.h"
#include "recording/verdict_counts.h"
#include "records/event.h"
#include "records/report_batch.h"
#include "state/hwm_tracker.h"
#include "state/store.h"

namespace tervak::recording {

// Learn candidates kept in one run at most; bounds memory in long dry runs.
inline constexpr size_t kMaxCandidates = 65536;

// Learn candidates keyed by (path, sha256_hex, publisher), an absent value keyed as empty text.
// The first sighting of a key creates its record; later ones add to `count` (saturating) and
// move `last_seen`, leaving the rest as first recorded. At most `cap` keys: a new key beyond it
// is not recorded (`observe` returns false), while known keys still count. Not thread-safe.
class CandidateTable {
 public:
  explicit CandidateTable(size_t cap = kMaxCandidates) : cap_(cap) {}
  bool observe(const records::EnforcementEvent& event);
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  // The records in key order; the table is left empty.
  std::vector<records::CandidateObservation> take();

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  size_t cap_;
  std::map<Key, records::CandidateObservation> table_;
};

class Recorder {
 public:
  // Brings the high-water count to the store when the interval rule says so. Returns the
  // store's error, which ends the callers that persist directly; the exec path's sync skips a
  // turn instead of waiting for a busy store and never fails.
  using HwmSync = std::function<Result<void>(state::HwmTracker&)>;

  Recorder(eventlog::EventLog log, uint64_t log_hwm, HwmSync sync);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  using Ticket = eventlog::CommitLog::Ticket;

  // Writes the event's record; it is not durable yet.
  Result<Ticket> write(const records::EnforcementEvent& event);
  // Waits until the record is durable, then applies the high-water rule. Returns the record
  // count after it. Errors: the flush's (the record is lost and was never acknowledged), and the
  // sync's.
  Result<uint64_t> wait(const Ticket& ticket);
  // Announces a record still being worked out, so that a concurrent flush waits a moment for it
  // (see eventlog::CommitLog::Intent).
  using Intent = eventlog::CommitLog::Intent;
  Intent intend() { return log_.intend(); }
  // write, then wait; `intent`, when given, is released once the record is written. `seq`, when
  // given, receives the record's sequence number once it is written.
  Result<uint64_t> record(const records::EnforcementEvent& event, Intent intent = {},
                          uint64_t* seq = nullptr);

  // Learn candidates (the run decides which events are candidates). False when the cap kept a
  // new one out.
  bool observe_candidate(const records::EnforcementEvent& event);
  std::vector<records::CandidateObservation> take_candidates();
  size_t candidate_count();

  // The largest durable count seen and, when it is above the store's, persists it.
  Result<void> sync(state::Store& store);
  // The record count of the last durable record; the number of records in the chain.
  uint64_t durable_count() const { return log_.durable_count(); }
  // The verdicts this recorder wrote, counted as they were written.
  VerdictTally tally() const { return counts_.snapshot(); }

 private:
  eventlog::CommitLog log_;
  HwmSync sync_;
  platform::Mutex hwm_mu_;
  state::HwmTracker hwm_ TERVAK_GUARDED_BY(hwm_mu_);
  platform::Mutex candidates_mu_;
  CandidateTable candidates_ TERVAK_GUARDED_BY(candidates_mu_);
  VerdictCounts counts_;
};

}  // namespace tervak::recording
