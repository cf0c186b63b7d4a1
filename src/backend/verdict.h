// The exec decision as a pure function: what examining the file found, the policy in force and
// the run's mode give the answer the kernel gets and the event that records it. The records and
// tokens of the exec path come from judge/event.h under their names here. No locks, no files, no
// clock: the callers read the time and do the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/crypto.h"
#include "core/engine.h"
#include "core/policy_index.h"
#include "judge/event.h"
#include "judge/rule_path.h"
#include "records/event.h"

namespace tervak::backend {

using judge::deadline_event;
using judge::kTokenDeadline;
using judge::kTokenDescriptorCap;
using judge::kTokenNoMemory;
using judge::kTokenQueueOverflow;
using judge::kTokenQueueTimeout;
using judge::kTokenStopping;
using judge::kTokenUnjudgeable;
using judge::rule_path;
using judge::RulePath;
using judge::unseen_event;
using judge::verdict_event;

// What examining an executed file found.
struct OsAllowed {};  // an operating-system file that could not be identified: allowed unjudged
struct Unjudgeable {  // a status or read error after the file was opened
};
struct Unjudged {  // the exec was already allowed, for this reason (a TERVAK_UNJUDGED_ code)
  uint32_t why = 0;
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

// The token of a TERVAK_UNJUDGED_ reason.
const char* unjudged_token(uint32_t why);

// The decision: under `observe`, or a policy mode other than enforce, every exec is allowed and
// deny verdicts are recorded with `enforced` false. An unidentified file is denied by default
// (`enforced` under enforce), an identified one judged by the policy, and every exec allowed
// without a judgement (unjudged, unjudgeable) is recorded as an allow with its token. An
// operating-system file is judged by the deny side only: a deny rule on its hash or publisher
// denies it as any other file; otherwise it is allowed and not recorded (nor is an OsAllowed).
ExecAnswer judge_exec(const ExamOutcome& outcome, const core::IndexedPolicy& policy, bool observe,
                      const ExecFacts& facts, int64_t ts);

}  // namespace tervak::backend
