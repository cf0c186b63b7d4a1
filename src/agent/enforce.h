// The `enforce` subcommand: runs the exec-authorisation client that answers every program start
// on the host through the decision path, enforcing the policy in force or, with --observe, only
// recording what it would do. Around the per-exec work it owns the start-up checks, the shared
// decision state, the inbox polling while running, the stop conditions and the wrap-up
// (high-water count, learn-candidate spooling).
//
// Threads: the main thread runs the supervision loop; the authoriser's threads ask the decider.
// The run's store and its enforcement state (enforce/enforcement.h) are objects of this command;
// the main thread takes the store's lock (for the inbox poll) and the enforcement's (for the
// policy swap and the stop checks) one after the other, never both.
//
// Without a policy in force, a run under a service manager (one that waits for its readiness)
// does not refuse: it reports ready and alive, holds no mark and judges nothing, and waits for
// the first policy the inbox brings, then starts judging as a run that had one from the start.
// A host with a key and no policy yet is thus a state the service rests in, not a restart loop
// (and the first policy is never adopted by a restart that enforces before anyone looked). A
// run started by hand, with nobody waiting on it, refuses as before; so does a run whose cached
// policy was rejected, a fault the operator must see rather than a fresh host.
//
// Under --os-allow the loop also keeps the package index (ident/package_index.h) current: each
// tick it compares dpkg's database stamp with the index's and, when it moved, builds a new index
// with no lock held (re-reading only the changed files) and swaps it into the enforcement.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/bootstrap.h"
#include "agent/cli.h"
#include "agent/handover.h"
#include "agent/native_code_start.h"
#include "agent/stallable_group.h"
#include "core/error.h"
#include "enforce/enforcement.h"
#include "exec/authoriser.h"
#include "exec/fanotify.h"
#include "ident/digest_cache.h"
#include "platform/clock.h"
#include "platform/container.h"
#include "platform/fs.h"
#include "platform/memfd_exec.h"
#include "platform/mount_table.h"
#include "platform/process_info.h"
#include "platform/sd_notify.h"
#include "platform/userns.h"

namespace tervak::agent {

// The supervision loop's sleep between two inbox polls and stop checks.
inline constexpr std::chrono::milliseconds kSupervisionTick{200};
// The exec source proves it is answering by a heartbeat at least this recent; an older one
// stops the liveness reports, so the service manager restarts a hung agent.
inline constexpr std::chrono::seconds kHeartbeatStale{5};

// What the journal and the service manager's status say while a run waits for its first policy.
inline constexpr char kWaitingForPolicy[] =
    "waiting for a policy: nothing is judged until a signed policy arrives in the inbox";

// Why `enforce` refuses to start without --os-allow or --observe.
std::string enforce_refusal();

// The text of a failed start of the authoriser.
std::string_view start_failure_text(exec::StartFailure failure);

// Where `enforce` reaches the exec source, the file system and the clocks. Production uses the
// defaults; tests start the authoriser over a scripted source.
struct EnforceSeam {
  // Creates the exec source (fanotify over TERVAK_FANOTIFY_MOUNTS or every file system but those
  // another party can stall).
  exec::ClientFactory source = [](exec::ExecAuthClient::Handler handler) {
    exec::FanotifyOptions options;
    options.scope = exec::MarkScope::kLocal;
    return exec::new_fanotify_client(std::move(handler), std::move(options));
  };
  // Takes over the exec source's group a previous image handed over (handover.h).
  std::function<exec::ClientResult(exec::ExecAuthClient::Handler, int)> adopt_source =
      [](exec::ExecAuthClient::Handler handler, int group) {
        exec::FanotifyOptions options;
        options.scope = exec::MarkScope::kLocal;
        options.group = group;
        return exec::new_fanotify_client(std::move(handler), std::move(options));
      };
  // Creates the source of the file systems another party can stall, in a mode, or takes over
  // the group given (stallable_group.h); none when empty.
  StallableGroup::Factory stallable_source = [](exec::ExecAuthClient::Handler handler,
                                                exec::FanotifyMode mode, std::optional<int> group) {
    exec::FanotifyOptions options;
    options.mode = mode;
    options.scope = exec::MarkScope::kStallable;
    options.group = group;
    return exec::new_fanotify_client(std::move(handler), std::move(options));
  };
  // The upgrade handover (handover.h): what a previous image handed to this one, the binary to
  // hand over to, and the exec into it (which returns only when it failed).
  std::function<Result<std::optional<Handover>>()> take_handover = [] {
    return agent::take_handover(exec::system_fanotify_calls());
  };
  std::function<Result<std::unique_ptr<NextImage>>()> open_next_image = [] {
    return agent::open_next_image();
  };
  std::function<Error(const NextImage&, const Handover&)> exec_next_image =
      [](const NextImage& next, const Handover& handover) {
        return agent::exec_next_image(exec::system_fanotify_calls(), next, handover);
      };
  // Called once the run's enforcement state exists and before the first exec is asked about,
  // and again (with null) once it is closed; tests look at the state through it.
  std::function<void(const enforce::Enforcement*)> enforcement_seen =
      [](const enforce::Enforcement*) {};
  // Reports to the service manager ("READY=1", "WATCHDOG=1", "STOPPING=1").
  std::function<void(std::string_view)> notify = [](std::string_view state) {
    (void)platform::notify(state);
  };
  // Whether a service manager waits for this run's readiness: it named its socket.
  std::function<bool()> supervised = [] {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
  };
  // Refusing executable memfds while enforcing, and giving the setting back (memfd_exec.h).
  std::function<Result<std::optional<int>>()> refuse_memfd_exec = [] {
    return platform::refuse_memfd_exec();
  };
  std::function<Result<void>(int)> restore_memfd_exec = [](int value) {
    return platform::restore_memfd_exec(value);
  };
  // Whether ordinary accounts may create user namespaces here (userns.h).
  std::function<std::optional<bool>()> userns_enabled = [] {
    return platform::unprivileged_userns_enabled();
  };
  // The container this agent runs in, if any (container.h).
  std::function<std::optional<std::string>()> container = [] {
    return platform::detect_container();
  };
  // Who serves each file system (mount_table.h): the agent's own mount table by default.
  std::function<Result<std::unique_ptr<platform::MountTable>>()> mounts =
      []() -> Result<std::unique_ptr<platform::MountTable>> {
    TERVAK_ASSIGN_OR_RETURN(auto table, platform::ProcMountTable::open());
    return std::unique_ptr<platform::MountTable>(std::move(table));
  };
  // TERVAK_FANOTIFY_MOUNTS, when set: the exec source then marks only those mounts.
  std::function<const char*()> mark_list = [] { return std::getenv("TERVAK_FANOTIFY_MOUNTS"); };
  // How often the service manager wants to hear WATCHDOG=1; none when it does not watch.
  std::function<std::optional<std::chrono::microseconds>()> watchdog_interval = [] {
    return platform::watchdog_interval();
  };
  platform::Fs& fs = platform::real_fs();
  platform::Clock& clock = platform::real_clock();
  // Who ran each judged exec (process_info.h).
  platform::ProcessReader& processes = platform::real_process_reader();
  BootstrapSeam bootstrap = {};
  std::chrono::milliseconds tick = kSupervisionTick;
  // Where dpkg's database is looked for under --os-allow (<root>/var/lib/dpkg); tests use a fake
  // one in a temporary tree.
  std::string package_root = "/";
  // What the run's digest cache asks of the system (file system, handle, clock).
  ident::DigestCacheSys& digest_sys = ident::real_digest_cache_sys();
  // The kernel hook of native code (native_code_start.h); none: not tried, nothing said.
  std::optional<NativeCodeSeam> native_code = NativeCodeSeam{};
  // The native-code hook active for the run, as the witness of ignore marks
  // (exec/ignore_marks.h), from what its start found; null: no hook. Only with one are the
  // host's own programs given ignore marks and dynamic loaders counted among them. Tests that
  // have no hook give a witness of their own, to show what the marks do.
  std::function<exec::IgnoreWitness*(NativeCodeRun&)> ignore_witness =
      [](NativeCodeRun& run) -> exec::IgnoreWitness* {
    return run.watch ? &run.watch->ignore_witness() : nullptr;
  };
};

// The banner's line on native code: judged by the kernel hook, or not judged and why.
inline constexpr char kNativeCodeBannerLine[] = "native code: {}\n";

// The whole subcommand; prints the banner and the summary on `out`.
Result<void> enforce(const Enforce& cmd, std::ostream& out, const EnforceSeam& seam = {});

}  // namespace tervak::agent
