// One way to judge a subject: what the caller was asked or saw and what identification found,
// judged with the policy in force under the caller's effect, give the verdict, the answer and the
// event that records it. Every judging path (`eval`, `run`, `watch` and the exec decision of
// `enforce`) calls `judge`; none evaluates the policy or builds its event on its own.
//
// Pure: no system calls, no locks, no clock (the caller passes the time in). Safe from any
// thread on distinct values; the policy is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/crypto.h"
#include "core/engine.h"
#include "core/policy_index.h"
#include "judge/rule_path.h"
#include "records/event.h"

namespace tervak::judge {

// Who vouched for the publisher's name. Identification only reads the name a file carries,
// which anybody can write into a file, so publisher rules see a name only when somebody checked
// it.
enum class Voucher : uint8_t {
  kNobody,      // read from the file or stated in a request: unchecked
  kOperator,    // asserted by the operator for a dry run (eval --assume-verified)
  kExecSource,  // a signature the exec source verified; Linux's exec source reports none
};

// What the caller does with the answer.
enum class Effect : uint8_t {
  // The exec waits for the answer (enforce): under a policy in enforce mode a blocked verdict
  // denies it. A file that could not be identified is denied by default: what would run is
  // unknown, so no rule can speak for it.
  kEnforce,
  // The exec path in a run that only observes (enforce --observe): judged as under kEnforce,
  // every answer an allow.
  kObserve,
  // An account of what the policy says that nobody acts on (watch, eval, run): every answer an
  // allow, and a file that could not be identified is judged by the policy without a digest.
  kNeverBlock,
};

// What is known about the subject of one operation. Each caller fills in what it knows; the
// defaults stand for what it does not (every member has one, so a designated initializer may
// name only what the caller knows).
struct Found {
  core::Surface surface = core::Surface::kExec;
  // The path as rules and the record use it: rule_path for an executed file's path, stated_path
  // for a path somebody stated.
  RulePath path{};
  // Whether the path names, in the agent's own view, the very file identification examined. A
  // path that names another file, or none (another mount namespace, a later rename), says
  // nothing about this one.
  bool path_is_file = true;
  // The contents' digest, computed by identification or stated in a request.
  std::optional<core::Sha256> digest{};
  // The digest as the record writes it, when the caller has text to keep as given (a request
  // line's hex, a digest known although identification gave none); otherwise the record writes
  // the digest's lower-case hex.
  std::optional<std::string> sha256_hex{};
  std::optional<std::string> publisher{};
  Voucher publisher_voucher = Voucher::kNobody;
  // Why there is no digest, as the record keeps it: the file was gone, or a token naming why it
  // could not be identified (with `unjudged`, why it was not judged).
  std::optional<records::ImageEvidence> image{};
  // An operating-system file (the os-allow exemption).
  bool os_exempt = false;
  // The file's contents cannot vouch for it: a file system whose daemon sees who reads may give
  // the agent other bytes than the exec. Judged by its path and the policy's default alone, never
  // by a digest or publisher; `image` names why.
  bool contents_unvouched = false;
  // The exec is allowed without a judgement (no worker free in time, the agent stopping, a file
  // that could not be examined); `image` names why.
  bool unjudged = false;
};

struct Judgement {
  // The verdict reached; an allow by default for an answer given without one (an unjudged
  // subject, an exempt file let through).
  core::Verdict verdict;
  // The record of the answer; absent only for an operating-system file let through, which is
  // never recorded.
  std::optional<records::EnforcementEvent> event;
  // The answer: false only when the exec is to be denied.
  bool allow = true;
  // The event records a verdict reached by judging, not an answer given without one.
  bool judged = false;
  // The subject is a learn candidate: the verdict is the policy's own, and the policy is not
  // being enforced (its mode is not enforce, or the run only observes).
  bool learn = false;
};

// Judges `found` with `policy` under `effect`; the event carries time `ts`.
//  - Publisher rules see the publisher only when somebody vouched for it.
//  - Path rules see the path only when it is usable, names the examined file, and the file is
//    not exempt: the exemption rests on the path, so a path rule neither allows nor denies what
//    it covers. An unusable path is not tested for canonical form either.
//  - An unjudged subject is recorded as an allow by default.
//  - An exempt file is judged by the deny side only: a deny rule on its hash or publisher denies
//    it as any other file; otherwise, and when it has no digest, it is let through unrecorded.
//  - On the exec path (kEnforce, kObserve) a file without a digest is denied by default, its
//    image evidence recorded; under kNeverBlock it is judged by the policy without a digest.
//  - A file whose contents cannot vouch for it is judged by the policy without a digest or
//    publisher, whatever the effect (path rules and the default decide), and is never a learn
//    candidate.
//  - The record's `enforced`, and a deny answer, only under kEnforce with a policy in enforce
//    mode and a verdict that blocks.
// The record keeps the path text, the digest's text, the publisher and the image evidence as
// found.
Judgement judge(const core::IndexedPolicy& policy, Found found, Effect effect, int64_t ts);

}  // namespace tervak::judge
