// The exec decision path: what the agent answers when the kernel holds a program start. The shim
// calls `decide` with one flat record per examined file; `decide` examines the file within the
// time the kernel allows, judges it with the policy in force, records the verdict in the event
// log, collects learn candidates in dry runs, and returns allow or deny.
//
// Threads: up to eight shim workers and the shim's late queue call `decide` at once. STATE's mutex
// is held only to copy out what one decision needs (shared pointers to the policy, the recorder,
// the caches) and to count; the file examination, the judgement (a pure function, verdict.h) and
// the recording run without it. The recorder serialises its own writes and lets concurrent
// decisions share one flush. STORE is only ever try-locked here (through the recorder's
// high-water sync), and the supervision loop of `enforce` takes the two one after the other,
// never both, so they cannot deadlock.
//
// An exec's answer is claimed (tervak_es_exec_claim) before its verdict is recorded, so the
// answer the shim gives at a deadline is the recorded one; when the deadline came first, the
// record says the exec was allowed ("deadline").
//
// Package trust under --os-allow: a root-only file outside the prefixes that the package index
// names is hashed with MD5 alongside SHA-256 in the one pass over its contents (or both are taken
// from the digest cache), and is exempt when the MD5 is dpkg's. An exec racing an upgrade (new
// contents, index not yet rebuilt) shows as a mismatch while dpkg's database has moved on since
// the index was built: the decision then waits, holding no lock, up to `package_wait_ns` (never
// past its hash budget) for the supervision loop to publish a newer index, and asks that one.
// Without one in time, or when the database had not moved (a locally modified file), the file
// is judged by the policy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/recorder.h"
#include "backend/verdict_fold.h"
#include "core/policy.h"
#include "core/policy_index.h"
#include "eventlog/event_log.h"
#include "ident/digest_cache.h"
#include "ident/package_index.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "records/report_batch.h"
#include "shim/tervak_shim.h"
#include "state/hwm_tracker.h"
#include "state/store.h"

namespace tervak::backend {

inline constexpr char kDecideLogTarget[] = "tervak_enforcer::backend::enforce";

// Hashing never gets more than this, nor more than half the time the exec has left.
inline constexpr uint64_t kMaxHashBudgetNs = 3'000'000'000;

// How long an exec of a package's file whose contents dpkg's database no longer matches may wait
// for the supervision loop to publish an index of the database as it is now (one tick and a
// build, with room to spare); never more than the hash budget.
inline constexpr uint64_t kPackageWaitNs = 1'000'000'000;

// Code-signing flags and validation categories that make a publisher verified.
inline constexpr uint32_t kCsValid = 0x1;
inline constexpr uint32_t kCsAdhoc = 0x2;
inline constexpr uint32_t kCsHard = 0x100;
inline constexpr uint32_t kCsKill = 0x200;
inline constexpr uint32_t kCsSigned = 0x20000000;

// What the agent has measured of its own hashing speed, to answer at once for a file it could not
// hash within an exec's budget. Thread-safe.
class HashRate {
 public:
  // Until something large enough was hashed, this rate is assumed (bytes per second).
  static constexpr double kAssumedBytesPerSecond = 1024.0 * 1024 * 1024;
  // Hashes shorter than this say more about the call's overhead than about the rate.
  static constexpr int64_t kMinSampleBytes = 4 * 1024 * 1024;

  void sample(int64_t bytes, uint64_t elapsed_ns);
  // Nanoseconds hashing `bytes` is expected to take.
  uint64_t expected_ns(int64_t bytes) const;

 private:
  mutable platform::Mutex mu_;
  double bytes_per_ns_ TERVAK_GUARDED_BY(mu_) = kAssumedBytesPerSecond / 1e9;
};

// The decision state of one `enforce` run, shared by the decision path and the supervision loop.
struct EnforceState {
  // Builds the policy's index and the recorder over `log`: construct the state before taking
  // STATE's mutex.
  EnforceState(core::PolicyDoc policy_in, eventlog::EventLog log_in, uint64_t log_hwm);

  // The policy in force with its index (its mode and version are read from policy->doc()), so
  // the two are replaced as one. The supervision loop builds a new one outside the mutex and
  // swaps the pointer; a decision under way keeps the one it started with.
  std::shared_ptr<const core::IndexedPolicy> policy;
  // The event log's door: records, the high-water count, learn candidates.
  std::shared_ptr<Recorder> recorder;
  // The digests of the run's executed files (and the contents that could not be hashed in
  // time), never verdicts; empty at the start of the run.
  std::shared_ptr<ident::DigestCache> digests = std::make_shared<ident::DigestCache>();
  std::shared_ptr<HashRate> hash_rate = std::make_shared<HashRate>();
  // What dpkg installed (package_index.h), for the --os-allow exemption; none without it. The
  // supervision loop swaps a new one in as it does the policy.
  std::shared_ptr<const ident::PackageIndex> packages;
  // How long a decision may wait for a rebuilt index (see kPackageWaitNs); tests shorten it.
  uint64_t package_wait_ns = kPackageWaitNs;
  // The folding of repeated verdict lines in the diagnostic log (never of records).
  std::shared_ptr<VerdictFold> verdict_lines = std::make_shared<VerdictFold>();
  std::optional<uint64_t> max;
  uint64_t decided = 0;
  int32_t own_pid = 0;
  bool observe = false;
  bool os_allow = false;
  // Set once `decided` reaches `max`; ends the run.
  bool done = false;
  // Where files are examined and time is read; tests replace them. Must outlive the state.
  platform::Fs* fs = &platform::real_fs();
  platform::Clock* clock = &platform::real_clock();
};

// A process-wide slot guarded by its own mutex.
template <typename T>
struct Slot {
  platform::Mutex mu;
  std::optional<T> value TERVAK_GUARDED_BY(mu);
};

// Filled by `enforce` before the shim starts and emptied after it stops. While STATE is empty
// every call of `decide` answers allow.
inline Slot<EnforceState> STATE;
inline Slot<state::Store> STORE;

// The callback of the shim: nonzero allows, 0 denies. Never fails towards the kernel. Each
// recorded verdict is also a diagnostic line, "exec verdict", a deny at warning priority and an
// allow at debug, folded by `verdict_lines`.
int decide(const tervak_exec_t* r) TERVAK_EXCLUDES(STATE.mu);

// Writes one "exec verdict repeated" line per folded window, at its decision's priority, with
// the kind's path, decision and blocked flag and `count`, the verdicts folded into it.
void log_verdict_repeats(const std::vector<VerdictFold::Repeat>& repeats);

// True when a file may be allowed without judgement by its path alone: a root-owned file,
// writable by neither its group nor others, under one of the operating system's prefixes (never
// under "/System/Volumes/"). A file elsewhere may still be exempt by package trust, which
// `decide` checks against its contents (ident/package_index.h).
bool os_allowed(std::string_view text, uint32_t uid, uint32_t mode);

// Whether a publisher from these code-signing fields counts as verified.
bool publisher_verified(uint32_t cs_flags, int32_t cs_category);

}  // namespace tervak::backend
