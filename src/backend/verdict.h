// From a verdict to the record of it, and the exec decision as a pure function: what examining
// the file found, the policy in force and the run's mode give the answer the kernel gets and the
// event that records it. No locks, no files, no clock: the callers read the time and do the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backend/pipeline.h"
#include "core/crypto.h"
#include "core/engine.h"
#include "core/policy_index.h"
#include "records/event.h"

namespace tervak::backend {

// The one way a verdict becomes an event: time `ts`, the subject as given, the verdict's decision,
// reason, rule and mode, `enforced` as given, and image evidence with `unidentified` set to
// `token` when there is one.
records::EnforcementEvent verdict_event(int64_t ts, core::Surface surface,
                                        records::SubjectRef subject, const core::Verdict& verdict,
                                        bool enforced, uint64_t policy_version,
                                        const char* token = nullptr);

// What examining an executed file found.
struct OsAllowed {};  // an operating-system file that could not be identified: allowed unjudged
struct Unjudgeable {  // a status or read error after the file was opened
};
struct Unjudged {  // the exec was already allowed, for the reason this token names
  const char* token = nullptr;
};
struct Unidentified {  // the file could not be read, or is not the exec'd image
  const char* token = nullptr;
};
struct Identified {
  core::Sha256 digest{};
  // An operating-system file (the --os-allow exemption): only an explicit deny rule can deny it.
  bool os_exempt = false;
};
using ExamOutcome = std::variant<OsAllowed, Unjudgeable, Unjudged, Unidentified, Identified>;

// The rest of what the decision needs about one exec.
struct ExecFacts {
  RulePath path;
  std::optional<std::string> publisher;
  bool publisher_verified = false;
  // A digest known although the outcome carries none (the deadline case keeps what ran).
  std::optional<std::string> sha256_hex;
};

struct ExecAnswer {
  // What the kernel is told (or, for an exec already allowed, was told).
  bool allow = true;
  // The record of the answer; absent only for os-allowed files, which are never recorded.
  std::optional<records::EnforcementEvent> event;
  // The event is a judged verdict (not an answer given without judgement).
  bool judged = false;
  // The file becomes a learn candidate: a judged verdict with a digest, in a run that does not
  // enforce.
  bool learn = false;
};

// The tokens of answers given without a judgement.
inline constexpr char kTokenQueueTimeout[] = "queue_timeout";
inline constexpr char kTokenStopping[] = "stopping";
inline constexpr char kTokenDescriptorCap[] = "descriptor_cap";
inline constexpr char kTokenNoMemory[] = "no_memory";
inline constexpr char kTokenQueueOverflow[] = "queue_overflow";
inline constexpr char kTokenDeadline[] = "deadline";
inline constexpr char kTokenUnjudgeable[] = "unjudgeable";

// The decision: under `observe`, or a policy mode other than enforce, every exec is allowed and
// deny verdicts are recorded with `enforced` false. An unidentified file is denied by default
// (`enforced` under enforce), an identified one judged by the policy, and every exec allowed
// without a judgement (unjudged, unjudgeable) is recorded as an allow with its token. An
// operating-system file is judged by the deny side only: a deny rule on its hash or publisher
// denies it as any other file; otherwise it is allowed and not recorded (nor is an OsAllowed).
ExecAnswer judge_exec(const ExamOutcome& outcome, const core::IndexedPolicy& policy, bool observe,
                      const ExecFacts& facts, int64_t ts);

// The record of an exec whose answer was given at its deadline (allow) before its verdict could
// be recorded: the verdict never reached the kernel, so the record says what did.
records::EnforcementEvent deadline_event(const records::EnforcementEvent& verdict_event);

// The record of execs let through without even a message: a pseudo path naming what happened
// and how many, as an allow with `token`.
records::EnforcementEvent unseen_event(int64_t ts, const core::PolicyDoc& policy, uint64_t count,
                                       const char* token);

}  // namespace tervak::backend
