/*
 * Builds the records of verdicts, and of answers the agent or kernel gave without one. Events are
 * assembled field by field in verdict_event; unseen_event and unopenable_event first make up a
 * subject and a verdict, then pass both to it. deadline_event instead copies a finished event and
 * overwrites what the late answer made untrue.
 */
#include "judge/event.h"

#include <fmt/format.h>

#include <string>

namespace tervak::judge {

records::SubjectRef subject(std::string_view path, std::optional<std::string_view> sha256_hex,
                            std::optional<std::string_view> publisher) {
  records::SubjectRef out;
  out.path = std::string(path);
  if (sha256_hex) out.sha256_hex = std::string(*sha256_hex);
  if (publisher) out.publisher = std::string(*publisher);
  return out;
}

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
  // With a null token `image` stays absent, and fail_open_index gives none for such an event.
  // judge passes no token and sets the image itself afterwards.
  if (token != nullptr) {
    records::ImageEvidence image;
    image.unidentified = token;
    event.image = std::move(image);
  }
  return event;
}

core::Verdict unjudged_verdict(core::Mode mode) {
  core::Verdict v;
  v.decision = core::Decision::kAllow;
  v.reason = core::Reason::kDefaultAllow;
  v.mode = mode;
  v.blocked = false;
  return v;
}

records::EnforcementEvent deadline_event(const records::EnforcementEvent& verdict) {
  // Time, surface, subject, mode and policy version stay as judged. A deny by rule with `enforced`
  // true becomes a default allow with `enforced` false and no rule id.
  records::EnforcementEvent event = verdict;
  event.decision = core::Decision::kAllow;
  event.enforced = false;
  event.reason = core::Reason::kDefaultAllow;
  event.rule_id.reset();
  // Replaces any evidence the verdict carried, so the record counts as a deadline and not under an
  // earlier token.
  records::ImageEvidence image;
  image.unidentified = kTokenDeadline;
  event.image = std::move(image);
  return event;
}

// `token` must not be null, since it is compared as text. Any token but kTokenNoMemory selects the
// overflow wording: a count of 3 gives "at least 3 exec(s)".
records::EnforcementEvent unseen_event(int64_t ts, const core::PolicyDoc& policy, uint64_t count,
                                       const char* token) {
  // A pseudo path ('<'), which no path rule ever matches. The kernel reports an overflow once
  // however many execs it let through meanwhile, so only a lower bound is known there.
  const std::string path =
      std::string_view(token) == kTokenNoMemory
          ? fmt::format("<agent out of memory: {} exec(s) let through unseen>", count)
          : fmt::format("<exec queue overflow: at least {} exec(s) let through unseen>", count);
  return verdict_event(ts, core::Surface::kExec, subject(path, std::nullopt, std::nullopt),
                       unjudged_verdict(policy.mode), false, policy.version, token);
}

records::EnforcementEvent unopenable_event(int64_t ts, const core::PolicyDoc& policy,
                                           std::string_view path, std::string_view error) {
  // A pseudo path ('<') when the kernel gave no name: no path rule ever matches it.
  const std::string subject_path =
      !path.empty() ? std::string(path)
      : error.empty()
          ? std::string("<exec'd file the kernel could not open for the agent>")
          : fmt::format("<exec'd file the kernel could not open for the agent: {}>", error);
  // `blocked` follows the mode, but verdict_event does not copy it: the record's `enforced` comes
  // from the literal true passed below, so it holds in every mode.
  core::Verdict verdict;
  verdict.decision = core::Decision::kDeny;
  verdict.reason = core::Reason::kDefaultDeny;
  verdict.mode = policy.mode;
  verdict.blocked = policy.mode == core::Mode::kEnforce;
  // Enforced by the kernel, whatever the policy's mode or the run's effect would have done.
  return verdict_event(ts, core::Surface::kExec, subject(subject_path, std::nullopt, std::nullopt),
                       verdict, true, policy.version, kTokenUnopenable);
}

}  // namespace tervak::judge
