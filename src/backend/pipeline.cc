#include "backend/pipeline.h"

#include "core/engine.h"
#include "judge/judge.h"
#include "judge/rule_path.h"
#include "platform/diag.h"
#include "platform/stop_signal.h"
#include "recording/recorder.h"
#include "records/event.h"
#include "records/serialize.h"

namespace tervak::backend {

namespace {

constexpr char kPipelineLogTarget[] = "tervak_enforcer::backend";

// What identification finds about an observed exec, in the judge's terms: the digest and
// publisher, or the evidence of why there are none. Nothing vouches for the publisher: it is
// the name the file carries.
judge::Found identify_observed(const ObservedExec& o, judge::RulePath path,
                               const ident::IdentSeam& seam) {
  judge::Found found;
  found.path = std::move(path);
  // A pseudo path names no file that could be read.
  if (!found.path.text.empty() && found.path.text.front() == '<') return found;
  auto id = ident::identify(o.image_path, seam);
  if (id) {
    found.digest = id->sha256;
    found.publisher = std::move(id->publisher);
    return found;
  }
  records::ImageEvidence image;
  if (id.error().kind() == ErrorKind::kNotFound) {
    diag::debug(kPipelineLogTarget, "image gone before hashing",
                {{"path", found.path.text}, {"reason", "image_gone"}});
    image.gone = true;
  } else {
    diag::warn(
        kPipelineLogTarget, "identity extraction failed",
        {{"error", id.error().one_line()}, {"path", found.path.text}, {"reason", "unreadable"}});
    image.unidentified = "unreadable";
  }
  found.image = std::move(image);
  return found;
}

ident::IdentSeam with_digests(const ident::IdentSeam& seam, ident::DigestCache* digests) {
  ident::IdentSeam out = seam;
  out.digests = digests;
  return out;
}

}  // namespace

Flow observe_one(PipelineState& st, const ObservedExec& o, const PipelineSeam& seam) {
  if (platform::STOP.load(std::memory_order_relaxed)) return Flow::kStop;

  if (auto fresh = st.reloader.poll(st.store)) st.policy.emplace(std::move(*fresh));
  if (!st.policy) return Flow::kContinue;
  const core::IndexedPolicy& policy = *st.policy;

  const int64_t ts = o.ts != 0 ? o.ts : eventlog::unix_now(seam.clock);
  judge::Found found = identify_observed(o, judge::rule_path(o.image_path),
                                         with_digests(seam.ident, st.digests.get()));
  // Watch never blocks: what could not be identified is judged by the policy without a digest,
  // and every verdict is recorded (nothing here is exempt).
  const judge::Judgement judged =
      judge::judge(policy, std::move(found), judge::Effect::kNeverBlock, ts);
  const core::Verdict& verdict = judged.verdict;
  const records::EnforcementEvent& event = *judged.event;

  diag::debug(kPipelineLogTarget, "observed exec",
              {{"pid", o.pid},
               {"ppid", o.ppid},
               {"decision", core::display_name(verdict.decision)},
               {"rule", verdict.rule_id ? std::string_view(*verdict.rule_id) : "-"},
               {"path", event.subject.path}});

  if (auto count = st.recorder.record(event); !count) {
    st.error = std::move(count.error());
    return Flow::kStop;
  }

  ++st.observed;
  if (verdict.decision == core::Decision::kDeny) ++st.would_block;
  if (st.max && st.observed >= *st.max) return Flow::kStop;
  return Flow::kContinue;
}

}  // namespace tervak::backend
