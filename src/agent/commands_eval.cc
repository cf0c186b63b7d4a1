#include <sys/stat.h>

#include <iostream>

#include "agent/bootstrap.h"
#include "agent/commands.h"
#include "agent/judge.h"
#include "backend/recorder.h"
#include "backend/verdict.h"
#include "core/crypto.h"
#include "core/policy_index.h"
#include "eventlog/event_log.h"
#include "ident/identify.h"
#include "platform/diag.h"
#include "records/serialize.h"

namespace tervak::agent {

namespace {

// The file at `path` when it is an existing regular file (links followed): identified by the
// agent itself, its identity line printed. A failure is logged and leaves no identity.
std::optional<ident::Identity> identify_for_eval(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto id = ident::identify_resolved(path);
  if (!id) {
    diag::warn(kEnforcerLogTarget, "identity extraction failed",
               {{"error", id.error().one_line()}});
    return std::nullopt;
  }
  std::string publisher;
  if (id->publisher) publisher = fmt::format(" publisher=\"{}\"", *id->publisher);
  std::cout << fmt::format("identity       : sha256={} kind={} size={}{}\n",
                           core::hex_encode(id->sha256), ident::kind_name(id->kind), id->size,
                           publisher);
  return std::move(*id);
}

}  // namespace

// Judges one operation described on the command line. The verdict is printed before the log is
// opened, so an operator sees it even when recording then fails (the command still fails).
Result<void> cmd_eval(const Eval& cmd) {
  TERVAK_ASSIGN_OR_RETURN(Ctx ctx, bootstrap(cmd.common));
  if (!ctx.active.policy) return fail(no_policy(ctx));
  const core::PolicyDoc policy = *ctx.active.policy;
  const int64_t now = ctx.active.now;

  TERVAK_ASSIGN_OR_RETURN(auto surface, parse_surface(cmd.surface));

  std::optional<core::Sha256> hash;
  std::optional<ident::Identity> identity;
  if (cmd.hash) {
    TERVAK_ASSIGN_OR_RETURN(hash, decode_hash(*cmd.hash));
  } else if ((identity = identify_for_eval(cmd.path))) {
    hash = identity->sha256;
  }

  std::optional<std::string> publisher;
  bool verified = false;
  if (cmd.publisher) {
    publisher = cmd.publisher;
    verified = cmd.assume_verified;
  } else if (identity && identity->publisher) {
    publisher = identity->publisher;
  }

  core::EvalSubject subj;
  subj.path = cmd.path;
  subj.path_usable = true;
  subj.surface = surface;
  subj.sha256 = hash ? &*hash : nullptr;
  if (publisher) subj.publisher = *publisher;
  subj.publisher_verified = verified;
  // Through the same index the long-running paths judge with, so what eval says is what they do.
  const core::Verdict verdict = core::IndexedPolicy(policy).evaluate(subj);
  std::cout << verdict_line(surface, cmd.path, verdict) << "\n" << std::flush;

  TERVAK_ASSIGN_OR_RETURN(auto log, cmd.common.open_log(ctx.store));
  std::optional<std::string> hash_hex;
  if (hash) hash_hex = core::hex_encode(*hash);
  const records::EnforcementEvent event =
      backend::verdict_event(now, surface, subject(cmd.path, hash_hex, publisher), verdict,
                             /*enforced=*/false, policy.version);
  state::Store& store = ctx.store;
  backend::Recorder recorder(std::move(log), store.state().log_hwm,
                             [&store](HwmTracker& hwm) { return hwm.sync(store); });
  TERVAK_TRY(recorder.record(event));
  return recorder.sync(store);
}

}  // namespace tervak::agent
