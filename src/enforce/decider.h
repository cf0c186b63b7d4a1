// The exec decision of `enforce`: what the agent answers when the kernel holds a program start.
// The authoriser asks the decider about each examined file; the decider examines it within the
// time the kernel allows (examine.h), judges it with the policy in force (a pure function,
// backend/verdict.h), records the verdict in the event log, collects learn candidates in dry runs,
// and returns allow or deny.
//
// Threads: up to eight workers and the late queue ask at once. The enforcement's lock is held
// only to copy out what one decision needs and to count (enforcement.h); the recorder serialises
// its own writes and lets concurrent decisions share one flush.
//
// An exec's answer is claimed before its verdict is recorded, so the answer the authoriser gives
// at a deadline is the recorded one; when the deadline came first, the record says the exec was
// allowed ("deadline").
//
// An exec the kernel denied itself, because it could not open the file for the agent, is recorded
// as that deny ("unopenable"), enforced whatever the run's mode: the record says what the kernel
// was told.
//
// Package trust under --os-allow: a root-only file outside the prefixes that the package index
// names is hashed with MD5 alongside SHA-256 in the one pass over its contents (or both are taken
// from the digest cache), and is exempt when the MD5 is dpkg's. An exec racing an upgrade (new
// contents, index not yet rebuilt) shows as a mismatch while dpkg's database has moved on since
// the index was built: the decision then waits, holding no lock, up to the run's package wait
// (never past its hash budget) for the supervision loop to publish a newer index, and asks that
// one. Without one in time, or when the database had not moved (a locally modified file), the
// file is judged by the policy.
#pragma once

#include <vector>

#include "enforce/enforcement.h"
#include "exec/decider.h"
#include "recording/verdict_fold.h"

namespace tervak::enforce {

class Decider final : public exec::ExecDecider {
 public:
  // `state` must outlive the decider.
  explicit Decider(Enforcement& state) : state_(state) {}

  // Never fails towards the kernel: every error ends in allow or in the default-deny of an
  // unidentified file. Once the run has closed every request is answered allow, unrecorded.
  // Each recorded verdict is also a diagnostic line, "exec verdict", a deny at warning priority
  // and an allow at debug, folded by the run's verdict lines.
  exec::AuthResult decide(exec::ExecRequest& request) override;

 private:
  Enforcement& state_;
};

// Writes one "exec verdict repeated" line per folded window, at its decision's priority, with
// the kind's path, decision and blocked flag and `count`, the verdicts folded into it.
void log_verdict_repeats(const std::vector<recording::VerdictFold::Repeat>& repeats);

}  // namespace tervak::enforce
