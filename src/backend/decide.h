// The exec decision path: what the agent answers when the kernel holds a program start. The shim
// calls `decide` with one flat record per examined file; `decide` examines the file within the
// time the kernel allows, judges it with the policy in force, records the verdict in the event
// log, collects learn candidates in dry runs, and returns allow or deny.
//
// Threads: up to eight shim workers and the shim's late queue call `decide` at once. The file
// examination runs without STATE's mutex (the digest cache has its own); judgement, recording and
// the counters run under STATE's mutex, so the event log sees one writer. STORE is only ever
// try-locked here, and the supervision loop of `enforce` takes the two one after the other, never
// both, so they cannot deadlock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/policy.h"
#include "core/policy_index.h"
#include "eventlog/event_log.h"
#include "ident/digest_cache.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "records/report_batch.h"
#include "shim/tervak_shim.h"
#include "state/hwm_tracker.h"
#include "state/store.h"

namespace tervak::backend {

inline constexpr char kDecideLogTarget[] = "tervak_enforcer::backend::enforce";

// Learn candidates kept in one run at most; bounds memory in long dry runs.
inline constexpr size_t kMaxCandidates = 65536;
// Hashing never gets more than this, nor more than half the time the exec has left.
inline constexpr uint64_t kMaxHashBudgetNs = 3'000'000'000;

// Code-signing flags and validation categories that make a publisher verified.
inline constexpr uint32_t kCsValid = 0x1;
inline constexpr uint32_t kCsAdhoc = 0x2;
inline constexpr uint32_t kCsHard = 0x100;
inline constexpr uint32_t kCsKill = 0x200;
inline constexpr uint32_t kCsSigned = 0x20000000;

// The decision state of one `enforce` run, shared by the decision path and the supervision loop.
struct EnforceState {
  using CandidateKey = std::pair<std::string, std::string>;  // (path text, SHA-256 hex)

  // Builds the policy's index: construct the state before taking STATE's mutex.
  EnforceState(core::PolicyDoc policy_in, eventlog::EventLog log_in, uint64_t log_hwm)
      : policy(std::move(policy_in)), log(std::move(log_in)), hwm(log_hwm) {}

  // The policy in force with its index (its mode and version are read from policy.doc()), so
  // the two are replaced as one. The supervision loop builds a new one outside the mutex when
  // the reloader brings a new policy, and swaps it in.
  core::IndexedPolicy policy;
  // The digests of the run's executed files, never verdicts; empty at the start of the run.
  // Shared so the examination, which runs without STATE's mutex, keeps it alive.
  std::shared_ptr<ident::DigestCache> digests = std::make_shared<ident::DigestCache>();
  std::optional<uint64_t> max;
  eventlog::EventLog log;
  std::map<CandidateKey, records::CandidateObservation> candidates;
  // The record count of the last successful append.
  uint64_t last_count = 0;
  // The largest record count seen, against the store's `log_hwm`.
  state::HwmTracker hwm;
  uint64_t decided = 0;
  int32_t own_pid = 0;
  bool observe = false;
  bool os_allow = false;
  // Set once `decided` reaches `max`; ends the run.
  bool done = false;
  // Where files are examined and time is read; tests replace them. Must outlive the state.
  platform::Fs* fs = &platform::real_fs();
  platform::Clock* clock = &platform::real_clock();

  // The candidates in table order, for the report spool; the table is left empty.
  std::vector<records::CandidateObservation> take_candidates();
};

// A process-wide slot guarded by its own mutex.
template <typename T>
struct Slot {
  std::mutex mu;
  std::optional<T> value;
};

// Filled by `enforce` before the shim starts and emptied after it stops. While STATE is empty
// every call of `decide` answers allow.
inline Slot<EnforceState> STATE;
inline Slot<state::Store> STORE;

// The callback of the shim: nonzero allows, 0 denies. Never fails towards the kernel.
int decide(const tervak_exec_t* r);

// True when a file may be allowed without judgement: a root-owned file, writable by neither its
// group nor others, under one of the operating system's prefixes (never under
// "/System/Volumes/").
bool os_allowed(std::string_view text, uint32_t uid, uint32_t mode);

// Whether a publisher from these code-signing fields counts as verified.
bool publisher_verified(uint32_t cs_flags, int32_t cs_category);

}  // namespace tervak::backend
