#include "backend/verdict.h"

#include <fmt/format.h>

#include "backend/subject.h"

namespace tervak::backend {

namespace {

// The verdict of an answer given without judgement: an allow by default.
core::Verdict allowed_unjudged(core::Mode mode) {
  core::Verdict v;
  v.decision = core::Decision::kAllow;
  v.reason = core::Reason::kDefaultAllow;
  v.mode = mode;
  v.blocked = false;
  return v;
}

}  // namespace

records::EnforcementEvent verdict_event(int64_t ts, core::Surface surface,
                                        records::SubjectRef subject, const core::Verdict& verdict,
                                        bool enforced, uint64_t policy_version, const char* token) {
  records::EnforcementEvent event;
  event.ts = ts;
  event.surface = surface;
  event.subject = std::move(subject);
  event.decision = verdict.decision;
  event.enforced = enforced;
  event.reason = verdict.reason;
  event.rule_id = verdict.rule_id;
  event.mode = verdict.mode;
  event.policy_version = policy_version;
  if (token != nullptr) {
    records::ImageEvidence image;
    image.unidentified = token;
    event.image = std::move(image);
  }
  return event;
}

ExecAnswer judge_exec(const ExamOutcome& outcome, const core::IndexedPolicy& policy, bool observe,
                      const ExecFacts& facts, int64_t ts) {
  const core::PolicyDoc& doc = policy.doc();
  const bool enforcing = doc.mode == core::Mode::kEnforce && !observe;
  ExecAnswer out;
  auto record = [&](const core::Verdict& verdict, std::optional<std::string> hex,
                    const char* token) {
    const bool enforced = verdict.blocked && enforcing;
    out.allow = !enforced;
    out.event =
        verdict_event(ts, core::Surface::kExec, subject(facts.path.text, hex, facts.publisher),
                      verdict, enforced, doc.version, token);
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
    if (id->os_exempt && verdict.reason != core::Reason::kDenyRule) return out;
    record(verdict, core::hex_encode(id->digest), nullptr);
    out.judged = true;
    out.learn = !enforcing;
  } else if (const auto* j = std::get_if<Unjudged>(&outcome)) {
    record(allowed_unjudged(doc.mode), facts.sha256_hex, j->token);
  } else {
    record(allowed_unjudged(doc.mode), facts.sha256_hex, kTokenUnjudgeable);
  }
  return out;
}

records::EnforcementEvent deadline_event(const records::EnforcementEvent& verdict) {
  records::EnforcementEvent event = verdict;
  event.decision = core::Decision::kAllow;
  event.enforced = false;
  event.reason = core::Reason::kDefaultAllow;
  event.rule_id.reset();
  records::ImageEvidence image;
  image.unidentified = kTokenDeadline;
  event.image = std::move(image);
  return event;
}

records::EnforcementEvent unseen_event(int64_t ts, const core::PolicyDoc& policy, uint64_t count,
                                       const char* token) {
  // A pseudo path ('<'), which no path rule ever matches. The kernel reports an overflow once
  // however many execs it let through meanwhile, so only a lower bound is known there.
  const std::string path =
      std::string_view(token) == kTokenNoMemory
          ? fmt::format("<agent out of memory: {} exec(s) let through unseen>", count)
          : fmt::format("<exec queue overflow: at least {} exec(s) let through unseen>", count);
  return verdict_event(ts, core::Surface::kExec, subject(path, std::nullopt, std::nullopt),
                       allowed_unjudged(policy.mode), false, policy.version, token);
}

}  // namespace tervak::backend
