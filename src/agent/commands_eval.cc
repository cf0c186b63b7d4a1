#include <sys/stat.h>

#include <iostream>

#include "agent/bootstrap.h"
#include "agent/commands.h"
#include "agent/judge.h"
#include "core/crypto.h"
#include "core/policy_index.h"
#include "eventlog/event_log.h"
#include "ident/identify.h"
#include "judge/judge.h"
#include "judge/rule_path.h"
#include "platform/diag.h"
#include "recording/recorder.h"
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

  judge::Found found;
  found.surface = surface;
  found.path = judge::stated_path(cmd.path);
  found.digest = hash;
  if (cmd.publisher) {
    // The operator's word is the only voucher a dry run has; a name read from the file has none.
    found.publisher = cmd.publisher;
    if (cmd.assume_verified) found.publisher_voucher = judge::Voucher::kOperator;
  } else if (identity && identity->publisher) {
    found.publisher = identity->publisher;
  }
  // Through the same index and the same judging the long-running paths use, so what eval says is
  // what they do.
  const judge::Judgement judged =
      judge::judge(core::IndexedPolicy(policy), std::move(found), judge::Effect::kNeverBlock, now);
  std::cout << verdict_line(surface, cmd.path, judged.verdict) << "\n" << std::flush;

  TERVAK_ASSIGN_OR_RETURN(auto log, cmd.common.open_log(ctx.store));
  state::Store& store = ctx.store;
  recording::Recorder recorder(std::move(log), store.state().log_hwm,
                               [&store](HwmTracker& hwm) { return hwm.sync(store); });
  TERVAK_TRY(recorder.record(*judged.event));
  return recorder.sync(store);
}

}  // namespace tervak::agent
