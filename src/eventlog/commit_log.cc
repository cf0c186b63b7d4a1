#include "eventlog/commit_log.h"

namespace tervak::eventlog {

Result<CommitLog::Ticket> CommitLog::write(std::string_view event_json) {
  platform::MutexLock lock(mu_);
  const bool exclusive = log_.write_may_seal(event_json);
  if (exclusive) await_no_flush_locked();
  const uint64_t generation = log_.rollbacks();
  const uint64_t durable = log_.durable_count();
  auto count = log_.write(event_json);
  if (!count) {
    settle_locked(generation, log_.durable_count(), count.error());
    return fail(std::move(count.error()));
  }
  // A seal flushed the records before it; waiters held back from leading may go on.
  if (exclusive || log_.durable_count() != durable) changed_.notify_all();
  return Ticket{*count, log_.rollbacks()};
}

CommitLog::Intent CommitLog::intend() {
  intents_.fetch_add(1);
  return Intent(this);
}

void CommitLog::end_intent() {
  intents_ended_.fetch_add(1);
  if (intents_.fetch_sub(1) != 1 && gatherers_.load() == 0) return;
  // Under the lock, so a leader that saw announcements and is about to wait cannot miss this.
  platform::MutexLock lock(mu_);
  changed_.notify_all();
}

Result<uint64_t> CommitLog::wait_durable(const Ticket& ticket) {
  platform::MutexLock lock(mu_);
  bool gathered = false;
  while (true) {
    if (ticket.generation != log_.rollbacks()) return ended_outcome_locked(ticket);
    if (ticket.count <= log_.durable_count()) return ticket.count;
    if (ticket.count > log_.seq()) {
      return fail(ErrorKind::kInvalidInput, "no event log record {} was written in generation {}",
                  ticket.count, ticket.generation);
    }
    if (!flushing_ && exclusive_waiters_ == 0) {
      if (intents_.load() > 0 && !gathered) {
        // Records are on their way: give them a moment to join this flush.
        gathered = true;
        const auto until = std::chrono::steady_clock::now() + kGatherWait;
        gatherers_.fetch_add(1);
        // The announcements made by now; later ones join this flush only if they are quick.
        const uint64_t awaited = intents_ended_.load() + static_cast<uint64_t>(intents_.load());
        while (intents_.load() > 0 && intents_ended_.load() < awaited && !flushing_) {
          if (!changed_.wait_until(mu_, until)) break;
        }
        gatherers_.fetch_sub(1);
        continue;
      }
      lead_flush_locked();
    } else {
      changed_.wait(mu_);
    }
  }
}

Result<uint64_t> CommitLog::append(std::string_view event_json) {
  TERVAK_ASSIGN_OR_RETURN(auto ticket, write(event_json));
  return wait_durable(ticket);
}

uint64_t CommitLog::durable_count() const {
  platform::MutexLock lock(mu_);
  return log_.durable_count();
}

void CommitLog::lead_flush_locked() {
  EventLog::PendingFlush pending = log_.begin_flush();
  flushing_ = true;
  mu_.unlock();
  // The pending flush holds its own reference to the file, so a write that fails meanwhile and
  // closes the log's file (or a reopened one) leaves this descriptor valid and unchanged.
  Result<void> synced = pending.sync();
  mu_.lock();
  flushing_ = false;
  const uint64_t generation = log_.rollbacks();
  auto ended = log_.end_flush(std::move(pending), std::move(synced));
  if (!ended) {
    settle_locked(generation, log_.durable_count(), ended.error());
  } else {
    changed_.notify_all();
  }
}

void CommitLog::await_no_flush_locked() {
  ++exclusive_waiters_;
  while (flushing_) changed_.wait(mu_);
  --exclusive_waiters_;
}

void CommitLog::flush_locked() {
  const uint64_t generation = log_.rollbacks();
  auto flushed = log_.flush();
  if (!flushed) {
    settle_locked(generation, log_.durable_count(), flushed.error());
  } else {
    changed_.notify_all();
  }
}

void CommitLog::settle_locked(uint64_t generation, uint64_t floor, const Error& cause) {
  if (log_.rollbacks() != generation) {
    // A rollback never goes below the durable count, so `floor` (taken right after it) is where
    // the generation's durable records end.
    failures_.push_back({generation, floor, cause});
    if (failures_.size() > kFailuresKept) failures_.pop_front();
  }
  changed_.notify_all();
}

Result<uint64_t> CommitLog::ended_outcome_locked(const Ticket& ticket) const {
  if (ticket.generation > log_.rollbacks()) {
    return fail(ErrorKind::kInvalidInput, "no event log generation {} has begun",
                ticket.generation);
  }
  for (auto it = failures_.rbegin(); it != failures_.rend(); ++it) {
    if (it->generation != ticket.generation) continue;
    if (ticket.count <= it->floor) return ticket.count;
    return fail(it->cause);
  }
  return fail("the outcome of event log record {} is no longer known", ticket.count);
}

}  // namespace tervak::eventlog
