// Group commit for the event log: threads that record events share one `EventLog`, and each is
// acknowledged only once its own record is on disk, while one flush covers every record written
// while the flush before it ran.
//
// A caller writes its record under the lock (`write`, which does not flush) and then waits for it
// (`wait_durable`). When no flush is running, the waiter leads one: under the lock it takes the
// active file and the written position, releases the lock for the fdatasync, and retakes it to
// publish the result and wake the others. A waiter whose record came after the position that
// flush took waits for the next one, which one of those waiters leads. So there is one write per
// record, and a flush covering it before it is acknowledged.
//
// A flush that fails discards every record it did not make durable: the log is cut back to its
// last flushed size and the position returns there, so the next record continues the chain from
// the last durable one. Every ticket of a discarded record fails, now and later.
//
// Thread-safety: every member may be called from any thread at any time, except that the object
// must outlive its calls. The Fs behind the log must be thread-safe, since a flush runs outside
// the lock.
//
// The count returned by `wait_durable` and `append`, and `durable_count()`, never count a record
// that is not durable: callers may persist them as the durable high-water count (`log_hwm`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "eventlog/event_log.h"
#include "platform/mutex.h"

namespace tervak::eventlog {

class CommitLog {
 public:
  // Names one written record: `count` is the number of records in the chain after it, and
  // `generation` the log's rollback count when it was written. A failure that discards records
  // starts a new generation, so a later record that takes the same count is never mistaken for
  // a discarded one.
  struct Ticket {
    uint64_t count = 0;
    uint64_t generation = 0;
  };

  explicit CommitLog(EventLog log) : log_(std::move(log)) {}
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  // Writes one record, not yet durable; errors as `EventLog::write`. A write that may seal the
  // active segment (which flushes it) first waits for the flush in progress to end, and keeps
  // new flushes from starting meanwhile. A failed write discards the records written since the
  // last flush as a failed flush does.
  Result<Ticket> write(std::string_view event_json);

  // Returns `ticket.count` once a flush covering the record has succeeded, leading a flush when
  // none is running. Fails with the error that discarded the record ("append to {path}" and its
  // cause) when a failure came before any flush covered it. A ticket from before the last
  // `kFailuresKept` failures that discarded records is reported lost even when its record was
  // flushed ("the outcome of event log record {count} is no longer known"). A ticket this log
  // did not issue fails with kInvalidInput.
  Result<uint64_t> wait_durable(const Ticket& ticket);

  // `write`, then `wait_durable`.
  Result<uint64_t> append(std::string_view event_json);

  // Announces a record that will be written soon (its caller is still working out what to
  // write). While any is announced, a caller about to lead a flush first waits for the ones
  // announced by then, at most kGatherWait, so that one flush covers them too: with several
  // verdicts under way at once, flushes then carry many records instead of one or two. Records
  // announced while it waits do not make it wait longer (under a steady stream of announcements
  // it would otherwise always wait the whole kGatherWait). Release it once the record is written
  // (or will not be); a caller alone never waits.
  class Intent {
   public:
    Intent() = default;
    explicit Intent(CommitLog* log) : log_(log) {}
    Intent(Intent&& o) noexcept : log_(std::exchange(o.log_, nullptr)) {}
    Intent& operator=(Intent&& o) noexcept {
      release();
      log_ = std::exchange(o.log_, nullptr);
      return *this;
    }
    ~Intent() { release(); }
    void release() {
      if (log_ != nullptr) std::exchange(log_, nullptr)->end_intent();
    }

   private:
    CommitLog* log_ = nullptr;
  };
  static constexpr std::chrono::microseconds kGatherWait{500};
  Intent intend();

  // The number of records known to be durable.
  uint64_t durable_count() const;

  // Runs `fn(EventLog&)` under the lock and returns its result, once no flush is running and
  // every written record has been flushed (or discarded by the failure of that flush). For the
  // rare caller that needs the log itself (its position, its base checkpoint); records that `fn`
  // writes carry no ticket, so it should leave them flushed.
  template <typename Fn>
  std::invoke_result_t<Fn&, EventLog&> with_log(Fn&& fn);

  // How many failures that discarded records are remembered for the tickets they failed.
  static constexpr size_t kFailuresKept = 64;

 private:
  // How one generation ended: records up to `floor` had been flushed, the rest were lost.
  struct Failure {
    uint64_t generation;
    uint64_t floor;
    Error cause;
  };

  // Flushes with mu_ released around the fdatasync (held again on return), publishes the result
  // and wakes every waiter. REQUIRES: no flush is running.
  void lead_flush_locked() TERVAK_REQUIRES(mu_);
  // Waits until no flush runs, keeping new ones from starting meanwhile: the log may then seal
  // its segment or flush on its own.
  void await_no_flush_locked() TERVAK_REQUIRES(mu_);
  // Makes every written record durable (or discarded) under the lock. REQUIRES: no flush running.
  void flush_locked() TERVAK_REQUIRES(mu_);
  // Records how `generation` ended when the log has rolled back since, and wakes every waiter.
  void settle_locked(uint64_t generation, uint64_t floor, const Error& cause) TERVAK_REQUIRES(mu_);
  // The outcome of a ticket of an ended generation.
  Result<uint64_t> ended_outcome_locked(const Ticket& ticket) const TERVAK_REQUIRES(mu_);

  void end_intent() TERVAK_EXCLUDES(mu_);

  mutable platform::Mutex mu_;
  // Records announced and not yet written, and announcements released so far. Changed without
  // mu_; a release notifies under mu_ when it reaches zero or a leader gathers.
  std::atomic<int> intents_{0};
  std::atomic<uint64_t> intents_ended_{0};
  // Leaders waiting for announced records. Changed with mu_ held.
  std::atomic<int> gatherers_{0};
  platform::CondVar changed_;  // durable count, generation or flushing_ changed
  EventLog log_ TERVAK_GUARDED_BY(mu_);
  // A leader is flushing without the lock.
  bool flushing_ TERVAK_GUARDED_BY(mu_) = false;
  // No flush starts while non-zero.
  int exclusive_waiters_ TERVAK_GUARDED_BY(mu_) = 0;
  // The latest kFailuresKept, oldest first.
  std::deque<Failure> failures_ TERVAK_GUARDED_BY(mu_);
};

template <typename Fn>
std::invoke_result_t<Fn&, EventLog&> CommitLog::with_log(Fn&& fn) {
  platform::MutexLock lock(mu_);
  await_no_flush_locked();
  flush_locked();
  // Every ticket issued so far is settled now, so the generation at this point ends at the
  // durable count whatever `fn` does.
  struct Settle {
    CommitLog* self;
    uint64_t generation;
    uint64_t floor;
    // Runs before `lock` lets go (declared after it), so mu_ is held; the analysis sees a
    // destructor as a function of its own and cannot know that.
    ~Settle() TERVAK_NO_THREAD_SAFETY_ANALYSIS {
      self->settle_locked(generation, floor, Error("event log rolled back while in exclusive use"));
    }
  } settle{this, log_.rollbacks(), log_.durable_count()};
  return fn(log_);
}

}  // namespace tervak::eventlog
