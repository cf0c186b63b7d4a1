/*
 * Runs one observation session from start-up to summary. Bootstrap supplies the policy and store,
 * a replay file or the live client becomes the source, and `observe` passes each exec to
 * `observe_one` on this thread. The pipeline state refers to the reloader, store and recorder made
 * here, so all three must outlive `observe`.
 */
#include "agent/watch.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "agent/judge.h"
#include "backend/replay_backend.h"
#include "eventlog/event_log.h"
#include "platform/diag.h"
#include "recording/recorder.h"
#include "state/reloader.h"

namespace tervak::agent {

Result<void> watch(const Watch& cmd, std::ostream& out, const WatchSeam& seam) {
  // Before the start-up refresh reads the inbox, so the pipeline's first poll weighs again only
  // what moved since (reloader.h).
  const state::InboxFingerprint weighed =
      state::fingerprint_inbox(cmd.common.inbox, seam.bootstrap.fs);
  TERVAK_ASSIGN_OR_RETURN(auto ctx, bootstrap(cmd.common, seam.bootstrap));
  // A copy, because the pipeline state later moves the policy out; the banner must read its mode
  // before that.
  std::optional<core::PolicyDoc> policy = ctx.active.policy;

  std::unique_ptr<backend::EnforcementBackend> source;
  if (cmd.replay) {
    if (!policy) return fail(no_policy(ctx));
    source = std::make_unique<backend::ReplayBackend>(*cmd.replay, seam.bootstrap.fs);
  } else {
    if (!policy) {
      diag::warn(kEnforcerLogTarget,
                 "no active policy: nothing is judged or logged until a signed policy arrives in "
                 "the inbox",
                 {{"inbox", ctx.inbox}});
    }
    source = std::make_unique<backend::LiveBackend>(kPlatformBackendName, seam.live);
  }

  out << fmt::format("watching exec via {} - mode={}, observe-only (nothing is blocked here)\n",
                     source->name(),
                     policy ? core::display_name(policy->mode) : "none (no policy yet)");
  // `observe` may block for a long time, so the banner would otherwise sit in the buffer.
  out.flush();

  state::Reloader reloader(ctx.inbox, ctx.anchors, seam.clock, weighed);
  TERVAK_ASSIGN_OR_RETURN(auto log, cmd.common.open_log(ctx.store, seam.bootstrap.fs, seam.clock));
  mark_running(ctx.store, "watch", /*observe=*/true, /*os_allow=*/false,
               eventlog::unix_now(seam.clock));

  state::Store& store = ctx.store;
  recording::Recorder recorder(std::move(log), store.state().log_hwm,
                               [&store](HwmTracker& hwm) { return hwm.sync(store); });
  backend::PipelineState state{
      .reloader = reloader,
      .store = store,
      .recorder = recorder,
      .policy = policy ? std::optional<core::IndexedPolicy>(std::move(*policy)) : std::nullopt,
      .observed = 0,
      .would_block = 0,
      .error = std::nullopt,
      .max = cmd.max,
  };
  TERVAK_TRY(source->observe([&](const backend::ObservedExec& o) {
    return backend::observe_one(state, o, seam.pipeline);
  }));
  // Comes before the `state.error` check, so the mark of what was already recorded is persisted
  // even after a fatal pipeline error.
  TERVAK_TRY(recorder.sync(store));
  // The pipeline can only answer continue or stop, so its fatal error arrives here although
  // `observe` itself succeeded.
  if (state.error) return fail(std::move(*state.error));

  out << fmt::format("\nobserved {} exec(s); {} would block under enforce\n", state.observed,
                     state.would_block);
  return {};
}

}  // namespace tervak::agent
