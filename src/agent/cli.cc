/*
 * Turns the argument vector of tervak-enforcer into a `Cli` value. Each subcommand has a slots
 * struct: `bind` registers its options on a CLI11 app, with the struct's own members as their
 * targets, and `take` builds the matching `Cmd` alternative from what the parse left there.
 * `parse_cli` passes these structs to the shared `cli::parse_command`, and `common_of` reads the
 * common options back out of any parsed command. The order is fixed: bind, parse, take, all on the
 * same object.
 */
#include "agent/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "cli/options.h"
#include "exec/source.h"

namespace tervak::agent {

namespace {

using cli::add_switch;
using cli::add_text;
using cli::add_u64;
using cli::given;
using cli::given_u64;

constexpr cli::Program kProgram{kProgramName, "Tervak default-deny enforcement daemon"};
// Upper end of the range that `Common::retain_days` promises when present; `--retain-days` below
// passes it along with the lower end, 1.
constexpr uint64_t kMaxRetainDays = 36500;

// The options every subcommand takes; each subcommand binds its own copy.
struct CommonSlots {
  // These two start at their defaults, so `take` copies them without asking whether the option was
  // given.
  std::string data = kDefaultData;
  std::string inbox = kDefaultInbox;
  // Numbers are held as text too; `take` converts them through `given_u64`.
  std::string trust_dir, max_log_bytes, retain_days, retain_bytes, reader_group;
  // Null until `bind` runs. `take` needs these handles to tell an option that was not given from
  // one that was, which the text alone does not show; the first case becomes an absent optional in
  // `Common`.
  CLI::Option* trust_dir_opt = nullptr;
  CLI::Option* max_log_bytes_opt = nullptr;
  CLI::Option* retain_days_opt = nullptr;
  CLI::Option* retain_bytes_opt = nullptr;
  CLI::Option* reader_group_opt = nullptr;

  // The options refer to this object's members, so it must stay at the same address until the
  // parse is over.
  void bind(CLI::App& app) {
    add_text(app, "--data", data, "DATA",
             "Durable, privileged state (rollback floor, re-verifiable cache, event log)")
        ->default_str(kDefaultData);
    add_text(app, "--inbox", inbox, "INBOX",
             "Where signed bundles arrive (the untrusted air-gap inbox)")
        ->default_str(kDefaultInbox);
    // No default string is set because the default depends on another option: `--data /d` alone
    // means `/d/trust`, which `trust_dir_of` works out from the absent optional.
    trust_dir_opt = add_text(
        app, "--trust-dir", trust_dir, "TRUST_DIR",
        "Trust anchors directory. MUST be more privileged than --inbox. Defaults to <data>/trust "
        "so anchors never share the bundle channel");
    max_log_bytes_opt =
        add_u64(app, "--max-log-bytes", max_log_bytes, "MAX_LOG_BYTES",
                "Rotate the active event log once it would exceed this many bytes (default 8 MiB). "
                "Archives chain unbroken; verify-log walks them as one chain");
    retain_days_opt = add_u64(
        app, "--retain-days", retain_days, "RETAIN_DAYS",
        "Retention: at each rotation, prune sealed archives whose newest record is older than "
        "this many days. A checkpoint record keeps the rest verifiable",
        1, kMaxRetainDays);
    // Only a lower bound is passed: `--retain-bytes` has no upper limit of its own, unlike
    // `--retain-days`.
    retain_bytes_opt = add_u64(
        app, "--retain-bytes", retain_bytes, "RETAIN_BYTES",
        "Retention: at each rotation, prune the oldest sealed archives while the log exceeds "
        "this many bytes (the active segment is never pruned)",
        1);
    // Two long names fill one option. Their order matters to `HelpFormatter`, which labels an
    // option with its first long name and lists the others as aliases.
    reader_group_opt = add_text(
        app, "--reader-group,--reader-account", reader_group, "READER_GROUP",
        "Share <data> and the event log (never state/ or trust/) read-only with this group "
        "(0750/0640), e.g. the forwarder's, a group no login account belongs to. Unset: private "
        "(0700/0600). Unknown or shared with accounts: refuse to start");
  }

  // Call only after `bind` and the parse: before them the handles are null and the texts hold only
  // their initial values.
  Common take() const {
    Common c;
    c.data = data;
    c.inbox = inbox;
    c.trust_dir = given(trust_dir_opt, trust_dir);
    c.max_log_bytes = given_u64(max_log_bytes_opt, max_log_bytes);
    c.retain_days = given_u64(retain_days_opt, retain_days);
    c.retain_bytes = given_u64(retain_bytes_opt, retain_bytes);
    c.reader_group = given(reader_group_opt, reader_group);
    return c;
  }
};

// A subcommand that takes the common options only.
template <typename T>
struct CommonOnlySlots {
  CommonSlots common;
  void bind(CLI::App& sub) { common.bind(sub); }
  // `T` must be an aggregate that starts with its `Common`. A member added to such a command would
  // still compile here and silently keep its default, so a subcommand that gains an option needs
  // its own `bind` and `take`.
  T take() const { return T{common.take()}; }
};

struct RunSlots : CommonOnlySlots<Run> {
  static constexpr char kName[] = "run";
  static constexpr char kAbout[] = "Reconcile policy, then process any queued request spool";
};

struct EvalSlots {
  static constexpr char kName[] = "eval";
  static constexpr char kAbout[] = "Judge one operation against the active policy";
  CommonSlots common;
  std::string surface, path, hash, publisher;
  bool assume_verified = false;
  CLI::Option* hash_opt = nullptr;
  CLI::Option* publisher_opt = nullptr;

  void bind(CLI::App& sub) {
    common.bind(sub);
    // Required options keep no handle, since a successful parse means they were given. The surface
    // stays plain text in `Eval`; it is not turned into a surface value here.
    add_text(sub, "--surface", surface, "SURFACE")->required();
    add_text(sub, "--path", path, "PATH")->required();
    hash_opt = add_text(sub, "--hash", hash, "HASH");
    publisher_opt = add_text(sub, "--publisher", publisher, "PUBLISHER");
    add_switch(sub, "--assume-verified", assume_verified,
               "Treat `--publisher` as a cryptographically VERIFIED signer (testing only). Without "
               "this, an asserted publisher string never satisfies a publisher allow - matching "
               "the live paths, which always pass unverified");
  }
  // The values follow the member order of `Eval`. `surface` and `path` have the same type, as do
  // `hash` and `publisher`, so a swapped pair would compile and judge the wrong thing.
  Eval take() const {
    return Eval{
        common.take(),  surface, path, given(hash_opt, hash), given(publisher_opt, publisher),
        assume_verified};
  }
};

struct StatusSlots : CommonOnlySlots<Status> {
  static constexpr char kName[] = "status";
  static constexpr char kAbout[] = "Print the in-force posture";
};

// This subcommand skips the bootstrap path but still accepts the full common set, `--inbox`
// included.
struct VerifyLogSlots : CommonOnlySlots<VerifyLog> {
  static constexpr char kName[] = "verify-log";
  static constexpr char kAbout[] =
      "Recompute the event-log hash chain and check it against the high-water mark";
};

struct WatchSlots {
  static constexpr char kName[] = "watch";
  static constexpr char kAbout[] =
      "Observe process starts in real time (or replay a captured stream) and log a verdict for "
      "each. Observe-only: nothing is blocked here";
  CommonSlots common;
  std::string replay, max;
  CLI::Option* replay_opt = nullptr;
  CLI::Option* max_opt = nullptr;

  void bind(CLI::App& sub) {
    common.bind(sub);
    replay_opt = add_text(
        sub, "--replay", replay, "REPLAY",
        "Drive the pipeline from a JSONL file of observations instead of the live platform "
        "backend (one {\"pid\",\"image_path\"[,\"ppid\",\"ts\"]} per line)");
    // Without the option `max` stays absent rather than 0, so "no limit" remains distinct from a
    // limit of zero.
    max_opt = add_u64(sub, "--max", max, "MAX",
                      "Stop after this many observations (default: run until the source ends)");
  }
  Watch take() const {
    return Watch{common.take(), given(replay_opt, replay), given_u64(max_opt, max)};
  }
};

struct StageUpdateSlots {
  static constexpr char kName[] = "stage-update";
  static constexpr char kAbout[] =
      "Verify a downloaded agent-update artifact against the pending signed descriptor: hash + "
      "size + platform + version gate. Verification only - it never swaps the running binary "
      "(that is the packaging layer's step)";
  CommonSlots common;
  std::string artifact;
  // Starts as the text "0" so that `take` can convert it unconditionally with `u64_of`. The
  // default string set in `bind` repeats this value for the help text; change both together.
  std::string installed_version = "0";

  void bind(CLI::App& sub) {
    common.bind(sub);
    add_text(sub, "--artifact", artifact, "ARTIFACT",
             "The downloaded update artifact to verify against the signed descriptor")
        ->required();
    add_u64(sub, "--installed-version", installed_version, "INSTALLED_VERSION",
            "Package `version` of the currently installed agent, for the update's "
            "`min_installed_version` gate. Defaults to 0 (no floor claimed)")
        ->default_str("0");
  }
  StageUpdate take() const {
    return StageUpdate{common.take(), artifact, cli::u64_of(installed_version)};
  }
};

struct EnforceSlots {
  static constexpr char kName[] = "enforce";
  static constexpr char kAbout[] =
      "Linux: enforce the active policy on every `execve` via fanotify exec permission events. "
      "System-wide (every mounted file system, or only the mount points in "
      "TERVAK_FANOTIFY_MOUNTS), so --os-allow is required to avoid locking the operator out. "
      "Where the kernel runs the BPF LSM, libraries and other files mapped executable are "
      "judged too, by a kernel hook (TERVAK_HOOK_CGROUP narrows it to one cgroup). Needs the "
      "CAP_SYS_ADMIN capability for fanotify permission events; run it as root";
  CommonSlots common;
  bool os_allow = false;
  bool observe = false;
  std::string max, metrics_file;
  CLI::Option* max_opt = nullptr;
  CLI::Option* metrics_opt = nullptr;

  void bind(CLI::App& sub) {
    common.bind(sub);
    // The help text is built at run time so that it names the path prefixes of
    // `platform::os_prefix_list` instead of a second, hand-kept list.
    add_switch(sub, "--os-allow", os_allow,
               fmt::format("Anti-lockout seatbelt: always allow execs under {} and of files "
                           "installed by a package and unmodified (dpkg's checksums), unless a "
                           "hash or publisher rule denies them",
                           platform::os_prefix_list(", ")));
    add_switch(sub, "--observe", observe,
               "Observe only: evaluate and log every exec but ALLOW all (dry run)");
    max_opt =
        add_u64(sub, "--max", max, "MAX", "Stop after this many decided exec events (for testing)");
    metrics_opt = add_text(sub, "--metrics-file", metrics_file, "PATH",
                           "Write Prometheus text-format metrics here every supervision tick "
                           "(replaced whole, mode 0644), for node_exporter's textfile collector: "
                           "tervak_agent_up, tervak_verdicts_total, tervak_fail_opens_total, "
                           "tervak_policy_version, tervak_policy_adopted_time_seconds, "
                           "tervak_log_records, tervak_native_hook_active and more");
  }
  // `os_allow` and `observe` are both bool and must keep this order. Swapped, `--observe` alone
  // would yield `os_allow` true and `observe` false: real enforcement instead of a dry run.
  Enforce take() const {
    return Enforce{common.take(), os_allow, observe, given_u64(max_opt, max),
                   given(metrics_opt, metrics_file)};
  }
};

}  // namespace

// The result points into `cmd` and lives only as long as it does. The lambda spells out its return
// type because a deduced one would copy the `Common` and leave the reference dangling. Each
// alternative of `Cmd` must have a member named `common`.
const Common& common_of(const Cmd& cmd) {
  return std::visit([](const auto& c) -> const Common& { return c.common; }, cmd);
}

std::expected<Cli, ParseStop> parse_cli(std::span<const std::string> args) {
  // The slots are listed in the order of `Cmd`, which is the help order. A new subcommand needs an
  // entry in both lists.
  auto cmd = cli::parse_command<Cmd, RunSlots, EvalSlots, StatusSlots, VerifyLogSlots, WatchSlots,
                                StageUpdateSlots, EnforceSlots>(kProgram, args);
  // Not necessarily a mistake by the user: a request for help also arrives as a `ParseStop`, told
  // apart by its kind.
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  return Cli{std::move(*cmd)};
}

}  // namespace tervak::agent
