/*
 * Maps what examining an executed file found to the kernel's answer and the event that records it.
 * The branches of judge_exec that record go through one lambda, which derives the answer and the
 * event from the same enforced flag, so the two cannot disagree. Returning without calling it
 * leaves the default answer: allowed, with no event.
 */
#include "backend/verdict.h"

#include "shim/tervak_shim.h"

namespace tervak::backend {

const char* unjudged_token(uint32_t why) {
  switch (why) {
    case TERVAK_UNJUDGED_STOPPING:
      return kTokenStopping;
    case TERVAK_UNJUDGED_DESCRIPTOR_CAP:
      return kTokenDescriptorCap;
    case TERVAK_UNJUDGED_NO_MEMORY:
      return kTokenNoMemory;
    // Codes without a case of their own also report a queue timeout, so a new reason needs its
    // case here.
    default:
      return kTokenQueueTimeout;
  }
}

ExecAnswer judge_exec(const ExamOutcome& outcome, const core::IndexedPolicy& policy, bool observe,
                      const ExecFacts& facts, int64_t ts) {
  const core::PolicyDoc& doc = policy.doc();
  const bool enforcing = doc.mode == core::Mode::kEnforce && !observe;
  ExecAnswer out;
  auto record = [&](const core::Verdict& verdict, std::optional<std::string> hex,
                    const char* token) {
    // The verdict's blocked flag does not account for `observe`. With a policy in enforce mode and
    // `observe` set, a default deny has blocked true, yet enforced is false and the exec is
    // allowed.
    const bool enforced = verdict.blocked && enforcing;
    out.allow = !enforced;
    out.event = verdict_event(ts, core::Surface::kExec,
                              judge::subject(facts.path.text, hex, facts.publisher), verdict,
                              enforced, doc.version, token);
  };

  if (std::holds_alternative<OsAllowed>(outcome)) return out;
  if (const auto* u = std::get_if<Unidentified>(&outcome)) {
    core::Verdict verdict;
    verdict.decision = core::Decision::kDeny;
    verdict.reason = core::Reason::kDefaultDeny;
    verdict.mode = doc.mode;
    verdict.blocked = doc.mode == core::Mode::kEnforce;
    record(verdict, std::nullopt, u->token);
    out.judged = true;
  } else if (const auto* id = std::get_if<Identified>(&outcome)) {
    core::EvalSubject subj;
    subj.path = facts.path.text;
    // The exemption rests on the path: a path rule neither allows nor denies what it covers.
    subj.path_usable = facts.path.usable && !id->os_exempt;
    subj.surface = core::Surface::kExec;
    subj.sha256 = &id->digest;
    if (facts.publisher) subj.publisher = *facts.publisher;
    subj.publisher_verified = facts.publisher_verified;
    const core::Verdict verdict = core::evaluate(policy, subj);
    // An exempt file gets past this line only when a deny rule matched. A default deny returns
    // here with allow still true, no event and judged false.
    if (id->os_exempt && verdict.reason != core::Reason::kDenyRule) return out;
    record(verdict, core::hex_encode(id->digest), nullptr);
    out.judged = true;
    out.learn = !enforcing;
  } else if (const auto* j = std::get_if<Unjudged>(&outcome)) {
    record(judge::unjudged_verdict(doc.mode), facts.sha256_hex, unjudged_token(j->why));
  } else {
    record(judge::unjudged_verdict(doc.mode), facts.sha256_hex, kTokenUnjudgeable);
  }
  return out;
}

}  // namespace tervak::backend
