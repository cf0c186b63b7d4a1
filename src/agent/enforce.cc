#include "agent/enforce.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>

#include "agent/host_id.h"
#include "agent/judge.h"
#include "agent/metrics_file.h"
#include "agent/stallable_group.h"
#include "backend/pipeline.h"
#include "connector/local_connector.h"
#include "core/policy.h"
#include "core/policy_index.h"
#include "enforce/decider.h"
#include "eventlog/event_log.h"
#include "exec/fanotify.h"
#include "exec/ignore_marks.h"
#include "exec/source.h"
#include "ident/package_index.h"
#include "platform/diag.h"
#include "platform/limits.h"
#include "platform/stop_signal.h"
#include "records/report_batch.h"
#include "state/reloader.h"

namespace tervak::agent {

namespace {

// Tells the service manager the agent is alive, at a quarter of its watchdog interval, as long
// as the exec source keeps proving that it answers: a hung delivery thread (or a stopped
// process) goes silent and is restarted, which closes its group and lets the held execs go.
// Without an authoriser (a run waiting for its first policy holds no exec) the loop that ticks
// is the only thing that can hang, and its ticking is the proof.
class Liveness {
 public:
  Liveness(const EnforceSeam& seam, const exec::Authoriser* authoriser)
      : seam_(seam), authoriser_(authoriser), interval_(seam.watchdog_interval()) {}

  void tick() {
    if (!interval_) return;
    // The exec source's heartbeat is on the system's monotonic clock, whatever the seam's.
    const uint64_t now = platform::monotonic_now_ns();
    const uint64_t beat = authoriser_ ? authoriser_->heartbeat_ns() : 0;
    const uint64_t stale = std::chrono::nanoseconds(kHeartbeatStale).count();
    if (beat != 0 && now > beat && now - beat > stale) return;
    const uint64_t every = std::chrono::nanoseconds(*interval_).count() / 4;
    if (last_ != 0 && now - last_ < every) return;
    seam_.notify("WATCHDOG=1");
    last_ = now;
  }

 private:
  const EnforceSeam& seam_;
  const exec::Authoriser* authoriser_;
  const std::optional<std::chrono::microseconds> interval_;
  uint64_t last_ = 0;
};

// Builds the package index of the database under `root`, reusing what `previous` read, and says
// what it left out when that differs from what `previous` left out.
std::shared_ptr<const ident::PackageIndex> index_packages(platform::Fs& fs, std::string_view root,
                                                          const ident::PackageIndex* previous) {
  const uint64_t start = platform::monotonic_now_ns();
  auto index = ident::build_package_index(fs, root, previous);
  diag::debug(kEnforcerLogTarget, "package index built",
              {{"entries", index->size()},
               {"skipped_lines", index->skipped_lines()},
               {"ms", (platform::monotonic_now_ns() - start) / 1'000'000}});
  if (!previous || previous->problems() != index->problems()) {
    for (const std::string& problem : index->problems()) {
      diag::warn(kEnforcerLogTarget, "package database file left out of package trust",
                 {{"problem", problem}});
    }
  }
  return index;
}

// Removes every ignore mark (a policy adopted, the package index rebuilt, the run stopping), and
// with `and_stop` makes no more. A flush the kernel refuses makes no more either: a mark of an
// older judgement might still stand.
void flush_ignore_marks(exec::IgnoreMarks& marks, bool and_stop = false) {
  Result<void> flushed = and_stop ? marks.set_enabled(false) : marks.flush();
  if (flushed) return;
  diag::warn(kEnforcerLogTarget, "cannot flush the ignore marks; no more are made",
             {{"error", flushed.error().one_line()}});
  (void)marks.set_enabled(false);
}

// Whether nothing is enforced: the run only observes, or the policy in force does not enforce.
bool observing(bool observe, const enforce::Enforcement& enforcement) {
  if (observe) return true;
  const std::optional<enforce::Enforcement::View> view = enforcement.view();
  return !view || view->policy->doc().mode != core::Mode::kEnforce;
}

// A handover asked for (SIGHUP): the service manager hears that the agent reloads, and the
// binary to hand over to is opened and vetted before anything stops. Null when it cannot be, and
// this image goes on as if nothing had been asked.
std::unique_ptr<NextImage> begin_handover(const EnforceSeam& seam) {
  seam.notify("RELOADING=1");
  auto next = seam.open_next_image();
  if (!next) {
    diag::error(kEnforcerLogTarget, "cannot hand over to the agent's binary; this image goes on",
                {{"error", next.error().one_line()}});
    seam.notify("READY=1");
    return nullptr;
  }
  diag::info(kEnforcerLogTarget, "handing over to the agent's binary", {{"path", (*next)->path}});
  return std::move(*next);
}

// How supervision ended: the exec source's failure, a handover to `next`, or neither (a stop).
struct SupervisionEnd {
  std::optional<std::string> failed;
  std::unique_ptr<NextImage> next;
};

// Polls the inbox and applies what it brings until a stop signal, a handover, the --max limit,
// the run closing, or the exec source failing for good. `packages`, when there is one, is rebuilt
// whenever dpkg's database moves.
SupervisionEnd supervise(state::Reloader& reloader, const EnforceSeam& seam,
                         const exec::Authoriser& authoriser, StallableGroup* stallable,
                         bool observe, enforce::GuardedStore& store,
                         enforce::Enforcement& enforcement,
                         std::shared_ptr<const ident::PackageIndex> packages,
                         MetricsFile* metrics) {
  Liveness liveness(seam, &authoriser);
  while (!platform::STOP.load(std::memory_order_relaxed)) {
    if (auto failed = authoriser.failure()) return {failed->one_line(), nullptr};
    if (auto failed = stallable ? stallable->failure() : std::nullopt) {
      return {failed->one_line(), nullptr};
    }
    if (platform::HANDOVER.exchange(false, std::memory_order_relaxed)) {
      if (auto next = begin_handover(seam)) return {std::nullopt, std::move(next)};
    }
    liveness.tick();
    std::optional<core::PolicyDoc> doc;
    store.with([&](state::Store& s) { doc = reloader.poll(s); });
    // The index is built with no lock held, so the execs decided meanwhile wait for nothing;
    // under the enforcement's lock only the two pointers trade places.
    std::shared_ptr<const core::IndexedPolicy> fresh;
    if (doc) fresh = std::make_shared<const core::IndexedPolicy>(std::move(*doc));
    // Likewise the package index, only when dpkg's database moved since it was built.
    std::shared_ptr<const ident::PackageIndex> fresh_packages;
    if (packages && ident::package_db_stamp(seam.fs, packages->root()) != packages->stamp()) {
      fresh_packages = index_packages(seam.fs, packages->root(), packages.get());
      packages = fresh_packages;
    }
    if (!enforcement.adopt(fresh, fresh_packages)) return {};
    if (stallable) stallable->follow(observing(observe, enforcement));
    // A folded verdict's count is logged once its window has ended, even when no other exec
    // comes along to show that.
    enforce::log_verdict_repeats(enforcement.verdict_lines()->expire(seam.clock.monotonic_ns()));
    if (metrics) metrics->tick(enforcement);
    // `fresh` and `fresh_packages` hold what was replaced, if anything, and let it go here,
    // outside the lock.
    // sleep_for resumes after a signal for the time that remains; a stop is seen on return.
    std::this_thread::sleep_for(seam.tick);
  }
  return {};
}

// Waits for the first policy the inbox brings, holding no mark (nothing can be blocked, nothing
// is judged), until a stop signal. The service manager hears that the agent is up (READY=1, and
// WATCHDOG=1 from this loop) and, in its status, what it waits for. Returns the policy, or
// nothing when a stop came first. A handover asked for meanwhile has no group to hand: the new
// image is executed at once, and only its failure returns (as an error).
Result<std::optional<core::PolicyDoc>> wait_for_policy(state::Reloader& reloader,
                                                       state::Store& store, const EnforceSeam& seam,
                                                       const std::string& inbox) {
  diag::warn(kEnforcerLogTarget, kWaitingForPolicy, {{"inbox", inbox}});
  seam.notify(fmt::format("STATUS={}", kWaitingForPolicy));
  seam.notify("READY=1");
  Liveness liveness(seam, nullptr);
  while (!platform::STOP.load(std::memory_order_relaxed)) {
    if (platform::HANDOVER.exchange(false, std::memory_order_relaxed)) {
      if (auto next = begin_handover(seam)) {
        return fail(seam.exec_next_image(*next, Handover{}).context("hand over"));
      }
    }
    liveness.tick();
    if (auto doc = reloader.poll(store)) return doc;
    std::this_thread::sleep_for(seam.tick);
  }
  return std::optional<core::PolicyDoc>();
}

// Catches SIGHUP (a handover) and then the stop signals, which also lets through what a previous
// image held back across its exec; a failure is warned about, and a stop signal then ends the
// process (the kernel allows what was held).
void catch_signals() {
  auto caught = platform::catch_handover_signal();
  if (caught) caught = platform::catch_stop_signals();
  if (!caught) {
    diag::warn(kEnforcerLogTarget, "could not install stop signal handlers",
               {{"error", caught.error().one_line()}});
  }
}

// What one run owns for the exec path, made and let go in this order: the store, the
// enforcement state over it, the decider over that, and the authoriser that asks the decider.
struct ExecRun {
  std::unique_ptr<platform::MountTable> mounts;
  std::unique_ptr<enforce::GuardedStore> store;
  std::unique_ptr<enforce::Enforcement> enforcement;
  std::unique_ptr<enforce::Decider> decider;
  // Attached to the authoriser's group, which detaches it as it closes: goes after it.
  std::unique_ptr<exec::IgnoreMarks> ignore_marks;
  std::unique_ptr<exec::Authoriser> authoriser;

  // Work the authoriser could not drain at its stop (a worker stuck on a file system that does
  // not answer) still refers to all four; they are left to the process's exit then, never
  // destroyed under it. Closed, the enforcement has every late decision answer allow unrecorded.
  void let_go(bool drained) {
    if (drained) return;
    (void)authoriser.release();
    (void)ignore_marks.release();
    (void)decider.release();
    (void)enforcement.release();
    (void)store.release();
    (void)mounts.release();
  }
};

}  // namespace

std::string enforce_refusal() {
  return fmt::format(
      "refusing system-wide ENFORCE without --os-allow: fanotify sees every exec, so default-deny "
      "would block the host's own binaries and lock you out. Re-run with --os-allow (always allow "
      "{}) or --observe for a dry run.",
      platform::os_prefix_list(","));
}

std::string_view start_failure_text(exec::StartFailure failure) {
  switch (failure) {
    case exec::StartFailure::kInvalidArgument:
      return "invalid argument (the kernel lacks fanotify exec permission events)";
    case exec::StartFailure::kInternal:
      return "internal error";
    case exec::StartFailure::kNotPrivileged:
      return "not privileged (run as root)";
    case exec::StartFailure::kTooManyClients:
      return "too many fanotify groups";
    case exec::StartFailure::kSubscribe:
      return "fanotify mark failed";
  }
  return "fanotify_init failed";
}

Result<void> enforce(const Enforce& cmd, std::ostream& out, const EnforceSeam& seam) {
  // First of all: the exec groups a previous image handed over, whose ignore marks go at once.
  // Every exec on them waits in the kernel until this image reads; an image that fails before
  // that takes them with it, and the kernel allows what they held.
  std::optional<Handover> handed;
  if (auto taken = seam.take_handover(); !taken) {
    diag::error(kEnforcerLogTarget, "cannot take over the exec groups handed over; starting afresh",
                {{"error", taken.error().one_line()}});
  } else if (*taken) {
    handed = std::move(**taken);
    diag::info(kEnforcerLogTarget, "took over the exec groups of the previous image",
               {{"groups", handover_text(*handed)}});
  }
  // Taken before the start-up refresh reads the inbox: a bundle that lands after this is seen
  // as a change by the loop's first poll, one already there is weighed once, by that refresh.
  const state::InboxFingerprint weighed =
      state::fingerprint_inbox(cmd.common.inbox, seam.bootstrap.fs);
  TERVAK_ASSIGN_OR_RETURN(Ctx ctx, bootstrap(cmd.common, seam.bootstrap));
  // A fresh host (a key, no policy ever cached) under a service manager waits; a rejected cached
  // policy, or a run nobody supervises, is refused as ever.
  const bool waits = !ctx.active.policy && !ctx.active.rejected && seam.supervised();
  if (!ctx.active.policy && !waits) {
    return fail(no_policy(ctx).context("refusing to enforce"));
  }
  if (!cmd.os_allow && !cmd.observe) return fail(ErrorKind::kInvalidInput, "{}", enforce_refusal());

  TERVAK_ASSIGN_OR_RETURN(auto log, cmd.common.open_log(ctx.store, seam.fs, seam.clock));
  const int64_t started_at = eventlog::unix_now(seam.clock);
  state::Reloader reloader(ctx.inbox, ctx.anchors, seam.clock, weighed);
  if (waits) {
    mark_running(ctx.store, "enforce", cmd.observe, cmd.os_allow, started_at, /*waiting=*/true);
    // A stop while waiting is a clean end, as it is while judging.
    catch_signals();
    TERVAK_ASSIGN_OR_RETURN(std::optional<core::PolicyDoc> first,
                            wait_for_policy(reloader, ctx.store, seam, ctx.inbox));
    if (!first) {
      seam.notify("STOPPING=1");
      return {};
    }
    ctx.active.policy = std::move(*first);
  }
  mark_running(ctx.store, "enforce", cmd.observe, cmd.os_allow, started_at);

  const core::PolicyDoc& policy = *ctx.active.policy;
  out << fmt::format(
             "fanotify {}{}: policy {} v{} mode={} default={}. Fail-safe: a per-event error or a "
             "daemon exit allows execs.\n",
             cmd.observe ? "OBSERVE (allow+log)" : "ENFORCE", cmd.os_allow ? ", os-allow" : "",
             policy.policy_id, policy.version, core::display_name(policy.mode),
             core::display_name(policy.default_decision))
      << std::flush;

  // What the marks may miss or reach is said once, as a warning of the diagnostic log: under
  // systemd standard output is the journal too, and a banner line beside the warning would say
  // it twice (the second time at info, where `journalctl -p warning` does not look).
  if (seam.userns_enabled().value_or(false)) {
    diag::warn(kEnforcerLogTarget,
               "unprivileged user namespaces are enabled: execs from a file system mounted "
               "inside one are not seen (kernel.unprivileged_userns_clone=0 closes this)",
               {});
  }

  // An empty list marks the defaults too (the exec source drops empty entries and refuses a
  // list without any), so only a list naming something counts as chosen mounts.
  const char* marks = seam.mark_list();
  if (marks == nullptr || exec::split_mount_list(marks).empty()) {
    if (auto manager = seam.container()) {
      diag::warn(kEnforcerLogTarget,
                 "running in a container with the default marks: they may reach the host's file "
                 "systems; set TERVAK_FANOTIFY_MOUNTS to the container's own mount points",
                 {{"container", *manager}});
    }
  }

  // Built before the first exec is judged, so package trust holds from the start.
  std::shared_ptr<const ident::PackageIndex> packages;
  if (cmd.os_allow) packages = index_packages(seam.fs, seam.package_root, nullptr);

  enforce::EnforceOptions options;
  options.max = cmd.max;
  options.own_pid = ::getpid();
  options.observe = cmd.observe;
  options.os_allow = cmd.os_allow;
  options.fs = &seam.fs;
  options.clock = &seam.clock;
  options.processes = &seam.processes;
  const uint64_t log_hwm = ctx.store.state().log_hwm;
  ExecRun run;
  if (auto mounts = seam.mounts(); mounts) {
    run.mounts = std::move(*mounts);
    options.mounts = run.mounts.get();
  } else {
    // Without the table a user's FUSE file is judged by what its daemon gives the agent to read.
    diag::warn(kEnforcerLogTarget, "cannot tell which file systems users serve",
               {{"error", mounts.error().one_line()}});
  }
  run.store = std::make_unique<enforce::GuardedStore>(std::move(ctx.store));
  run.enforcement = std::make_unique<enforce::Enforcement>(
      policy, std::move(log), log_hwm, *run.store, options,
      std::make_unique<ident::DigestCache>(ident::DigestCache::kDefaultCapacity, seam.digest_sys),
      packages);
  run.decider = std::make_unique<enforce::Decider>(*run.enforcement);
  run.ignore_marks = std::make_unique<exec::IgnoreMarks>(run.enforcement->generation());
  run.enforcement->on_advance([marks = run.ignore_marks.get()] { flush_ignore_marks(*marks); });
  run.authoriser = std::make_unique<exec::Authoriser>(*run.decider);
  run.authoriser->set_ignore_marks(run.ignore_marks.get());
  seam.enforcement_seen(run.enforcement.get());

  // One descriptor is held for every exec awaiting its answer: take all the room there is.
  if (auto raised = platform::raise_nofile_limit(); !raised) {
    diag::warn(kEnforcerLogTarget, "could not raise the descriptor limit",
               {{"error", raised.error().one_line()}});
  }

  // A handed group is taken over, marks, queue and all; one that cannot be (the factory closes
  // it) gives way to a new one.
  std::expected<void, exec::StartFailure> started = std::unexpected(exec::StartFailure::kInternal);
  if (handed && handed->local) {
    const int group = *std::exchange(handed->local, std::nullopt);
    started = run.authoriser->start([&](exec::ExecAuthClient::Handler handler) {
      return seam.adopt_source(std::move(handler), group);
    });
    if (!started) {
      diag::error(kEnforcerLogTarget, "cannot take over the handed exec group; making a new one",
                  {{"error", std::string(start_failure_text(started.error()))}});
      run.authoriser = std::make_unique<exec::Authoriser>(*run.decider);
    }
  }
  if (!started) started = run.authoriser->start(seam.source);
  if (!started) {
    seam.enforcement_seen(nullptr);
    // Closing the run and dropping the store ends the writer lock.
    (void)run.enforcement->close();
    const int code = static_cast<int>(started.error());
    return fail(ErrorKind::kUnsupported, "fanotify start failed: {} (code {})",
                start_failure_text(started.error()), code);
  }

  if (!waits) catch_signals();

  // A program run from a memfd lives on no file system a mark can reach: while enforcing, the
  // kernel is told to make no memfd executable. (A dry run changes nothing on the host.)
  std::optional<int> memfd_was;
  if (!cmd.observe) {
    if (auto refused = seam.refuse_memfd_exec(); !refused) {
      diag::warn(kEnforcerLogTarget,
                 "cannot refuse executable memfds; a program run from one is not judged",
                 {{"error", refused.error().one_line()}});
    } else {
      // Across handovers the value to give back is the one the first image found.
      memfd_was = handed && handed->memfd_was ? handed->memfd_was : *refused;
      diag::info(kEnforcerLogTarget, "executable memfds are refused while enforcing",
                 {{"setting", "vm.memfd_noexec=2"},
                  {"was", memfd_was ? std::to_string(*memfd_was) : "2"}});
    }
  }

  // The file systems another party can stall, watched apart from the local ones.
  std::unique_ptr<StallableGroup> stallable;
  if (seam.stallable_source) {
    std::optional<int> group =
        handed ? std::exchange(handed->stallable, std::nullopt) : std::nullopt;
    stallable = std::make_unique<StallableGroup>(*run.decider, seam.stallable_source, group,
                                                 handed ? handed->stallable_mode : std::nullopt);
    stallable->follow(observing(cmd.observe, *run.enforcement));
  }

  // Native code no exec event shows (libraries, mappings made executable), judged in the kernel
  // where it offers a hook; its thread starts after the exec source, and stops before it.
  NativeCodeRun native;
  if (seam.native_code) {
    native = start_native_code(*run.enforcement, *seam.native_code, marks, run.ignore_marks.get());
    const std::string words = platform::native_code_words(native.found);
    out << fmt::format(kNativeCodeBannerLine, words) << std::flush;
    if (native.watch) {
      diag::info(kEnforcerLogTarget, "native code is judged by the kernel hook", {});
    } else {
      diag::warn(kEnforcerLogTarget, "native code is not judged", {{"why", words}});
    }
  }

  // The loader's exemption first, then the marks: a mark is only ever made with the hook there.
  if (exec::IgnoreWitness* witness = seam.ignore_witness(native)) {
    run.enforcement->set_native_hook_active(true);
    (void)run.ignore_marks->set_enabled(true, witness);
  }

  std::unique_ptr<MetricsFile> metrics;
  if (cmd.metrics_file) {
    metrics = std::make_unique<MetricsFile>(seam.fs, seam.clock, *cmd.metrics_file, cmd.observe,
                                            eventlog::unix_now(seam.clock));
  }

  // Every later exec on the marked file systems is judged: the start is complete. (A run that
  // waited told the manager so already; its status now has nothing to wait for.)
  seam.notify(waits ? "STATUS=" : "READY=1");
  SupervisionEnd end = supervise(reloader, seam, *run.authoriser, stallable.get(), cmd.observe,
                                 *run.store, *run.enforcement, std::move(packages), metrics.get());
  std::optional<std::string>& failed = end.failed;
  // Every ignore mark goes before the hook that makes it safe does, and before the group is
  // handed over: the next image knows none of them, and has no hook yet.
  flush_ignore_marks(*run.ignore_marks, /*and_stop=*/true);
  run.enforcement->set_native_hook_active(false);
  if (native.watch) native.watch->stop();

  // A handover: every exec read so far is judged and answered, and the groups stay open, their
  // queues with them, for the new image. One that cannot be handed is a stop, and the service
  // manager starts a new agent.
  Handover handover;
  bool handed_drained = true;
  if (end.next) {
    if (auto local = run.authoriser->hand_over(); local) {
      handover.local = local->fd;
      handed_drained = local->drained;
      if (stallable) handover.stallable = stallable->hand_over();
      handover.memfd_was = memfd_was;
    } else {
      failed = local.error().context("hand over").one_line();
      end.next.reset();
    }
  }
  if (!end.next) {
    seam.notify("STOPPING=1");
    if (metrics) metrics->stopped(*run.enforcement);
  }

  const bool stallable_drained = !stallable || stallable->stop();
  const bool drained = run.authoriser->stop() && stallable_drained && handed_drained;
  if (memfd_was && !end.next) {
    if (auto restored = seam.restore_memfd_exec(*memfd_was); !restored) {
      diag::warn(kEnforcerLogTarget, "could not give back vm.memfd_noexec",
                 {{"error", restored.error().one_line()}});
    }
  }
  seam.enforcement_seen(nullptr);
  const std::optional<enforce::Enforcement::View> st = run.enforcement->close();
  std::optional<state::Store> store = run.store->take();
  run.let_go(drained);
  // The counts of the windows still open; no decision adds to them any more.
  if (st) enforce::log_verdict_repeats(st->verdict_lines->drain());

  if (st && store) (void)st->recorder->sync(*store);

  if (st && st->recorder->candidate_count() != 0) {
    records::ReportBatch batch;
    batch.host_id = host_id(cmd.common.data);
    batch.agent_version = kReportAgentVersion;
    batch.sent_at = eventlog::unix_now(seam.clock);
    batch.active_policy_version = st->policy->doc().version;
    batch.candidates = st->recorder->take_candidates();
    connector::LocalConnector connector(ctx.inbox, seam.fs, seam.clock);
    if (auto sent = connector.report(batch); sent) {
      out << fmt::format(
                 "observe: spooled {} candidate(s) to the report spool for `tervak-ctl learn`\n",
                 batch.candidates.size())
          << std::flush;
    } else {
      diag::warn(kEnforcerLogTarget, "failed to spool observe candidates",
                 {{"error", sent.error().one_line()}});
    }
  }
  if (end.next) {
    // Returns only when the exec failed: the groups close with this process, and the kernel
    // allows what they held.
    Error not_run = seam.exec_next_image(*end.next, handover);
    if (handover.memfd_was) (void)seam.restore_memfd_exec(*handover.memfd_was);
    for (std::optional<int> group : {handover.local, handover.stallable}) {
      if (group) ::close(*group);
    }
    return fail(std::move(not_run).context("hand over"));
  }
  // The kernel already allows everything since the source failed; the service manager sees the
  // failure and starts the agent again.
  if (failed) return fail("{}", *failed);
  return {};
}

}  // namespace tervak::agent
