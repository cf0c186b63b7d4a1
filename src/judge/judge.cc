#include "judge/judge.h"

#include <utility>

#include "judge/event.h"

namespace tervak::judge {

namespace {

// The deny a file gets on the exec path when what would run could not be identified.
core::Verdict unidentified_verdict(core::Mode mode) {
  core::Verdict v;
  v.decision = core::Decision::kDeny;
  v.reason = core::Reason::kDefaultDeny;
  v.mode = mode;
  v.blocked = mode == core::Mode::kEnforce;
  return v;
}

}  // namespace

Judgement judge(const core::IndexedPolicy& policy, Found found, Effect effect, int64_t ts) {
  const core::PolicyDoc& doc = policy.doc();
  Judgement out;
  if (found.unjudged) {
    out.verdict = unjudged_verdict(doc.mode);
  } else if (found.os_exempt && !found.digest) {
    // The host's own programs are never denied for want of a digest: that is what the
    // exemption is for.
    out.verdict = unjudged_verdict(doc.mode);
    return out;
  } else if (!found.digest && effect != Effect::kNeverBlock && !found.contents_unvouched) {
    out.verdict = unidentified_verdict(doc.mode);
    out.judged = true;
  } else {
    core::EvalSubject subj;
    subj.path = found.path.text;
    subj.path_usable = found.path.usable && found.path_is_file && !found.os_exempt;
    subj.surface = found.surface;
    if (found.contents_unvouched) {
      found.digest.reset();
      found.sha256_hex.reset();
      found.publisher.reset();
    }
    subj.sha256 = found.digest ? &*found.digest : nullptr;
    if (found.publisher) subj.publisher = *found.publisher;
    // The one place a publisher is believed.
    subj.publisher_verified = found.publisher_voucher != Voucher::kNobody;
    out.verdict = policy.evaluate(subj);
    if (found.os_exempt && out.verdict.reason != core::Reason::kDenyRule) {
      out.verdict = unjudged_verdict(doc.mode);
      return out;
    }
    out.judged = true;
    out.learn = !found.contents_unvouched &&
                (doc.mode != core::Mode::kEnforce || effect == Effect::kObserve);
  }

  const bool enforced =
      out.verdict.blocked && effect == Effect::kEnforce && doc.mode == core::Mode::kEnforce;
  out.allow = !enforced;
  records::SubjectRef subject;
  subject.path = std::move(found.path.text);
  if (found.sha256_hex) {
    subject.sha256_hex = std::move(found.sha256_hex);
  } else if (found.digest) {
    subject.sha256_hex = core::hex_encode(*found.digest);
  }
  subject.publisher = std::move(found.publisher);
  out.event =
      verdict_event(ts, found.surface, std::move(subject), out.verdict, enforced, doc.version);
  out.event->image = std::move(found.image);
  return out;
}

}  // namespace tervak::judge
