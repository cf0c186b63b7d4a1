// The exec decision's view of judging: what examining an executed file found, the facts the
// decision gathers around it, and judge_exec, which hands both to the one judging function
// (judge/judge.h). Pure: includes nothing that does I/O; the decider reads the time and does the
// I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/crypto.h"
#include "core/policy_index.h"
#include "judge/event.h"
#include "judge/judge.h"
#include "judge/rule_path.h"
#include "records/event.h"

namespace tervak::enforce {

using judge::deadline_event;
using judge::kTokenDeadline;
using judge::kTokenDescriptorCap;
using judge::kTokenNoMemory;
using judge::kTokenQueueOverflow;
using judge::kTokenQueueTimeout;
using judge::kTokenStopping;
using judge::kTokenUnjudgeable;
using judge::kTokenUnopenable;
using judge::kTokenUserServed;
using judge::rule_path;
using judge::RulePath;
using judge::unopenable_event;
using judge::unseen_event;
using judge::verdict_event;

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
struct UserServed {  // on a file system a user serves: judged by its path and the default alone
};
struct Identified {
  core::Sha256 digest{};
  // An operating-system file (the --os-allow exemption): only an explicit deny rule can deny it.
  bool os_exempt = false;
};
using ExamOutcome =
    std::variant<OsAllowed, Unjudgeable, Unjudged, Unidentified, UserServed, Identified>;

// The rest of what the decision needs about one exec.
struct ExecFacts {
  RulePath path;
  std::optional<std::string> publisher;
  bool publisher_verified = false;
  // A digest known although the outcome carries none (the deadline case keeps what ran).
  std::optional<std::string> sha256_hex;
};

// What the kernel is told (`allow`; for an exec already allowed, what it was told), the record of
// it (absent only for os-allowed files, which are never recorded), whether the record is a judged
// verdict, and whether the file becomes a learn candidate (a judged verdict with a digest, in a
// run that does not enforce).
using ExecAnswer = judge::Judgement;

// The decision: under `observe`, or a policy mode other than enforce, every exec is allowed and
// deny verdicts are recorded with `enforced` false. An unidentified file is denied by default
// (`enforced` under enforce), an identified one judged by the policy, and every exec allowed
// without a judgement (unjudged, unjudgeable) is recorded as an allow with its token. An
// operating-system file is judged by the deny side only: a deny rule on its hash or publisher
// denies it as any other file; otherwise it is allowed and not recorded (nor is an OsAllowed).
// A verified publisher is one the exec source vouched for.
ExecAnswer judge_exec(const ExamOutcome& outcome, const core::IndexedPolicy& policy, bool observe,
                      const ExecFacts& facts, int64_t ts);

}  // namespace tervak::enforce
