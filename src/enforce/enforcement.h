// The state of one `enforce` run, shared by the decider (on the authoriser's threads) and the
// supervision loop (on the main thread), and the run's store. Both are objects `enforce` owns and
// hands over; nothing here is process-wide.
//
// Locks: the enforcement's mutex (STATE) is held only to copy out what one decision needs
// (shared pointers to the policy, the recorder, the caches) and to count; the file examination,
// the judgement and the recording run without it. The store's mutex (STORE) is only ever
// try-locked from a decision (through the recorder's high-water sync); the supervision loop takes
// the two one after the other, never both, so they cannot deadlock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/generation.h"
#include "core/policy.h"
#include "core/policy_index.h"
#include "eventlog/event_log.h"
#include "ident/digest_cache.h"
#include "ident/hash_rate.h"
#include "ident/package_index.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/mount_table.h"
#include "platform/mutex.h"
#include "platform/process_info.h"
#include "recording/recorder.h"
#include "recording/verdict_fold.h"
#include "state/store.h"

namespace tervak::enforce {

// The diagnostic log target of the decision path.
inline constexpr char kDecideLogTarget[] = "tervak_enforcer::backend::enforce";

// Hashing never gets more than this, nor more than half the time the exec has left.
inline constexpr uint64_t kMaxHashBudgetNs = 3'000'000'000;

// How long an exec of a package's file whose contents dpkg's database no longer matches may wait
// for the supervision loop to publish an index of the database as it is now (one tick and a
// build, with room to spare); never more than the hash budget.
inline constexpr uint64_t kPackageWaitNs = 1'000'000'000;

// The run's store, behind its own mutex (STORE). The supervision loop polls the inbox with it;
// a decision only ever try-locks it.
class GuardedStore {
 public:
  // Empty, a run without a store (its high-water count is then not persisted).
  GuardedStore() = default;
  explicit GuardedStore(state::Store store) : store_(std::move(store)) {}

  // Runs `f(store)` under the lock; nothing when the store was taken.
  template <typename F>
  void with(F&& f) TERVAK_EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    if (store_) f(*store_);
  }
  // As `with`, but only when the lock is free at once; false otherwise.
  template <typename F>
  bool try_with(F&& f) TERVAK_EXCLUDES(mu_) {
    if (!mu_.try_lock()) return false;
    platform::MutexLock lock(mu_, std::adopt_lock);
    if (store_) f(*store_);
    return true;
  }
  // Hands the store back (ending the run's use of it); empty once taken.
  std::optional<state::Store> take() TERVAK_EXCLUDES(mu_) {
    platform::MutexLock lock(mu_);
    return std::exchange(store_, std::nullopt);
  }

 private:
  platform::Mutex mu_;
  std::optional<state::Store> store_ TERVAK_GUARDED_BY(mu_);
};

// What a run is set to do, fixed at its start.
struct EnforceOptions {
  std::optional<uint64_t> max;  // stop after this many decided execs
  pid_t own_pid = 0;            // never judged
  bool observe = false;         // record, never deny
  bool os_allow = false;        // the host's own programs are exempt from the allow side
  // How long a decision may wait for a rebuilt package index (see kPackageWaitNs).
  uint64_t package_wait_ns = kPackageWaitNs;
  // Where files are examined and time is read. Must outlive the enforcement.
  platform::Fs* fs = &platform::real_fs();
  platform::Clock* clock = &platform::real_clock();
  // Who serves each file system; none consulted when null. Must outlive the enforcement.
  platform::MountTable* mounts = nullptr;
  // Who ran each judged exec, for its record; records carry no process when null.
  platform::ProcessReader* processes = nullptr;
};

class Enforcement {
 public:
  // Builds the policy's index and the recorder over `log`, whose high-water syncs try-lock
  // `store`. `store` must outlive the enforcement. `digests` starts the run's digest cache (a
  // default one when null); `packages` is the index of what dpkg installed, for --os-allow.
  Enforcement(core::PolicyDoc policy, eventlog::EventLog log, uint64_t log_hwm, GuardedStore& store,
              EnforceOptions options, std::unique_ptr<ident::DigestCache> digests = nullptr,
              std::shared_ptr<const ident::PackageIndex> packages = nullptr);
  Enforcement(const Enforcement&) = delete;
  Enforcement& operator=(const Enforcement&) = delete;

  const EnforceOptions& options() const { return options_; }
  // The generation of remembered judgements (core/generation.h).
  const core::Generation& generation() const { return generation_; }
  // Called by `adopt` after each advance of the generation, with no lock held: what remembers
  // judgements in the kernel flushes there. REQUIRES: set before the first `adopt`, once.
  void on_advance(std::function<void()> flush) { on_advance_ = std::move(flush); }

  // Whether the native-code hook is active, so that the kernel judges native code at its mapping.
  // Then a dynamic loader is the host's own program like any other under the prefixes: what it
  // maps, whether for a program's start or run as a program itself, the hook judges. Set by the
  // run once it knows.
  void set_native_hook_active(bool active) { native_hook_active_.store(active); }
  bool native_hook_active() const { return native_hook_active_.load(); }

  // What one decision works with, copied out under the lock; nullopt once the run has closed.
  struct View {
    std::shared_ptr<const core::IndexedPolicy> policy;
    std::shared_ptr<recording::Recorder> recorder;
    std::shared_ptr<ident::DigestCache> digests;
    std::shared_ptr<ident::HashRate> hash_rate;
    std::shared_ptr<const ident::PackageIndex> packages;
    std::shared_ptr<recording::VerdictFold> verdict_lines;
    uint64_t generation = 0;
  };
  std::optional<View> view() const TERVAK_EXCLUDES(mu_);

  // The package index published now (none without --os-allow or once closed).
  std::shared_ptr<const ident::PackageIndex> packages() const TERVAK_EXCLUDES(mu_);

  // Counts one decided exec (scripts are not counted); sets done at the --max limit. False once
  // the run has closed: the decision then records nothing more, as its log may already belong to
  // the next writer.
  bool count_decided(bool is_script) TERVAK_EXCLUDES(mu_);

  // The supervision loop's side. `adopt` publishes a new policy or package index (either may be
  // null: unchanged) and, when either is new, starts a new generation; each argument then holds
  // what it replaced, to be let go outside the lock. False once closed or done.
  bool adopt(std::shared_ptr<const core::IndexedPolicy>& policy,
             std::shared_ptr<const ident::PackageIndex>& packages) TERVAK_EXCLUDES(mu_);
  bool done() const TERVAK_EXCLUDES(mu_);
  // Execs decided so far (scripts not counted).
  uint64_t decided() const TERVAK_EXCLUDES(mu_);
  std::shared_ptr<recording::VerdictFold> verdict_lines() const TERVAK_EXCLUDES(mu_);

  // Ends the run: every later decision answers allow and records nothing. Returns what the
  // wrap-up needs (nullopt when already closed).
  std::optional<View> close() TERVAK_EXCLUDES(mu_);

 private:
  const EnforceOptions options_;
  core::Generation generation_;
  std::function<void()> on_advance_;
  std::atomic<bool> native_hook_active_{false};

  mutable platform::Mutex mu_;
  // The policy in force with its index (its mode and version are read from policy->doc()), so
  // the two are replaced as one; a decision under way keeps the one it started with.
  std::shared_ptr<const core::IndexedPolicy> policy_ TERVAK_GUARDED_BY(mu_);
  // The event log's door: records, the high-water count, learn candidates.
  std::shared_ptr<recording::Recorder> recorder_ TERVAK_GUARDED_BY(mu_);
  // The digests of the run's executed files (and the contents that could not be hashed in
  // time), never verdicts.
  std::shared_ptr<ident::DigestCache> digests_ TERVAK_GUARDED_BY(mu_);
  std::shared_ptr<ident::HashRate> hash_rate_ TERVAK_GUARDED_BY(mu_) =
      std::make_shared<ident::HashRate>();
  std::shared_ptr<const ident::PackageIndex> packages_ TERVAK_GUARDED_BY(mu_);
  // The folding of repeated verdict lines in the diagnostic log (never of records).
  std::shared_ptr<recording::VerdictFold> verdict_lines_ TERVAK_GUARDED_BY(mu_) =
      std::make_shared<recording::VerdictFold>();
  uint64_t decided_ TERVAK_GUARDED_BY(mu_) = 0;
  bool done_ TERVAK_GUARDED_BY(mu_) = false;
  bool closed_ TERVAK_GUARDED_BY(mu_) = false;
};

}  // namespace tervak::enforce
