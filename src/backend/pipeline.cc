#include "backend/pipeline.h"

#include <signal.h>

#include <cerrno>

#include "backend/recorder.h"
#include "core/crypto.h"
#include "core/engine.h"
#include "judge/event.h"
#include "judge/rule_path.h"
#include "platform/diag.h"
#include "records/event.h"
#include "records/serialize.h"

namespace tervak::backend {

namespace {

constexpr char kPipelineLogTarget[] = "tervak_enforcer::backend";

// What identification found: the digest and publisher, or the evidence of why there are none.
struct PipelineIdentity {
  std::optional<core::Sha256> sha256;
  std::optional<std::string> publisher;
  std::optional<records::ImageEvidence> image;
};

PipelineIdentity classify_identity(const ObservedExec& o, const judge::RulePath& path,
                                   const ident::IdentSeam& seam) {
  PipelineIdentity out;
  // A pseudo path names no file that could be read.
  if (!path.text.empty() && path.text.front() == '<') return out;
  auto id = ident::identify(o.image_path, seam);
  if (id) {
    out.sha256 = id->sha256;
    out.publisher = std::move(id->publisher);
    return out;
  }
  records::ImageEvidence image;
  if (id.error().kind() == ErrorKind::kNotFound) {
    diag::debug(kPipelineLogTarget, "image gone before hashing",
                {{"path", path.text}, {"reason", "image_gone"}});
    image.gone = true;
  } else {
    diag::warn(kPipelineLogTarget, "identity extraction failed",
               {{"error", id.error().one_line()}, {"path", path.text}, {"reason", "unreadable"}});
    image.unidentified = "unreadable";
  }
  out.image = std::move(image);
  return out;
}

ident::IdentSeam with_digests(const ident::IdentSeam& seam, ident::DigestCache* digests) {
  ident::IdentSeam out = seam;
  out.digests = digests;
  return out;
}

}  // namespace

void on_signal(int) { STOP.store(true, std::memory_order_relaxed); }

Result<void> catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int signo : {SIGTERM, SIGINT}) {
    if (::sigaction(signo, &sa, nullptr) != 0) return fail_os("install stop signal handler", errno);
  }
  return {};
}

Flow observe_one(PipelineState& st, const ObservedExec& o, const PipelineSeam& seam) {
  if (STOP.load(std::memory_order_relaxed)) return Flow::kStop;

  if (auto fresh = st.reloader.poll(st.store)) st.policy.emplace(std::move(*fresh));
  if (!st.policy) return Flow::kContinue;
  const core::IndexedPolicy& policy = *st.policy;

  judge::RulePath path = judge::rule_path(o.image_path);
  const int64_t ts = o.ts != 0 ? o.ts : eventlog::unix_now(seam.clock);
  PipelineIdentity id = classify_identity(o, path, with_digests(seam.ident, st.digests.get()));

  core::EvalSubject subj;
  subj.path = path.text;
  subj.path_usable = path.usable;
  subj.surface = core::Surface::kExec;
  subj.sha256 = id.sha256 ? &*id.sha256 : nullptr;
  if (id.publisher) subj.publisher = *id.publisher;
  subj.publisher_verified = false;
  const core::Verdict verdict = core::evaluate(policy, subj);

  diag::debug(kPipelineLogTarget, "observed exec",
              {{"pid", o.pid},
               {"ppid", o.ppid},
               {"decision", core::display_name(verdict.decision)},
               {"rule", verdict.rule_id ? std::string_view(*verdict.rule_id) : "-"},
               {"path", path.text}});

  const std::optional<std::string> hex =
      id.sha256 ? std::optional<std::string>(core::hex_encode(*id.sha256)) : std::nullopt;
  records::EnforcementEvent event = judge::verdict_event(
      ts, core::Surface::kExec, judge::subject(path.text, hex, id.publisher), verdict,
      /*enforced=*/false,  // watch never blocks
      policy.doc().version);
  event.image = std::move(id.image);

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
