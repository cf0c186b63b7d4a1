/*
 * Events go two ways from here: into the log, and into a candidate table under its own lock. A
 * logged event is written, counted and then waited for, and the durable count that comes back
 * moves the high-water tracker. No lock of the Recorder is held during that wait, so callers can
 * wait side by side.
 */
#include "recording/recorder.h"

#include <limits>
#include <utility>

#include "records/serialize.h"

namespace tervak::recording {

bool CandidateTable::observe(const records::EnforcementEvent& event) {
  const auto& s = event.subject;
  Key key{s.path, s.sha256_hex.value_or(""), s.publisher.value_or("")};
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= cap_) return false;
    records::CandidateObservation c;
    c.subject = s;
    c.surface = event.surface;
    c.would_be = event.decision;
    c.first_seen = event.ts;
    c.last_seen = event.ts;
    c.count = 1;
    table_.emplace(std::move(key), std::move(c));
    return true;
  }
  records::CandidateObservation& c = it->second;
  if (c.count < std::numeric_limits<uint64_t>::max()) ++c.count;
  c.last_seen = event.ts;
  return true;
}

std::vector<records::CandidateObservation> CandidateTable::take() {
  std::vector<records::CandidateObservation> out;
  out.reserve(table_.size());
  // The keys are dropped, as each record carries its own subject.
  for (auto& [key, c] : table_) out.push_back(std::move(c));
  table_.clear();
  return out;
}

Recorder::Recorder(eventlog::EventLog log, uint64_t log_hwm, HwmSync sync)
    : log_(std::move(log)), sync_(std::move(sync)), hwm_(log_hwm) {}

Result<Recorder::Ticket> Recorder::write(const records::EnforcementEvent& event) {
  auto ticket = log_.write(records::to_compact_json(event));
  // Counted at the write, so a record whose flush fails later stays in the tally.
  if (ticket) counts_.add(event);
  return ticket;
}

Result<uint64_t> Recorder::wait(const Ticket& ticket) {
  auto count = log_.wait_durable(ticket);
  if (!count) return count;
  platform::MutexLock lock(hwm_mu_);
  // The count is noted even when `sync_` is empty. An error from `sync_` is returned in place of
  // the count, although the record is already durable.
  if (hwm_.note(*count) && sync_) TERVAK_TRY(sync_(hwm_));
  return count;
}

Result<uint64_t> Recorder::record(const records::EnforcementEvent& event, Intent intent,
                                  uint64_t* seq) {
  auto ticket = write(event);
  // Released before the result is looked at, so a failed write lets go too, and before the wait,
  // where a flush could otherwise hold back for this caller's own intent.
  intent.release();
  if (!ticket) return fail(std::move(ticket.error()));
  // The count once this record was written: it is the record's sequence number plus one.
  if (seq != nullptr) *seq = ticket->count - 1;
  return wait(*ticket);
}

bool Recorder::observe_candidate(const records::EnforcementEvent& event) {
  platform::MutexLock lock(candidates_mu_);
  return candidates_.observe(event);
}

std::vector<records::CandidateObservation> Recorder::take_candidates() {
  platform::MutexLock lock(candidates_mu_);
  return candidates_.take();
}

size_t Recorder::candidate_count() {
  platform::MutexLock lock(candidates_mu_);
  return candidates_.size();
}

Result<void> Recorder::sync(state::Store& store) {
  platform::MutexLock lock(hwm_mu_);
  return hwm_.sync(store);
}

}  // namespace tervak::recording
