#include "agent/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include "agent/cli_help.h"
#include "core/build_info.h"
#include "platform/exec_auth.h"

namespace tervak::agent {

namespace {

constexpr char kAbout[] = "Tervak default-deny enforcement daemon";
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMaxRetainDays = 36500;

// Decimal digits, optionally after one '+'; nothing else (no sign, no space, no base prefix).
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Numeric options are taken as text and checked here: the parser's own unsigned conversion
// would wrap "-1" and saturate on overflow instead of refusing them.
CLI::Validator u64_in(uint64_t min, uint64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        const auto value = parse_u64(text);
        if (!value) return fmt::format("invalid value '{}': not an unsigned 64-bit integer", text);
        if (*value < min || *value > max) {
          if (max == kU64Max)
            return fmt::format("invalid value '{}': must be at least {}", text, min);
          return fmt::format("invalid value '{}': must be {} to {}", text, min, max);
        }
        return {};
      },
      "");
}

CLI::Option* add_text(CLI::App& app, const char* name, std::string& slot, const char* value_name,
                      const char* help = "") {
  return app.add_option(name, slot, help)->type_name(value_name);
}

CLI::Option* add_u64(CLI::App& app, const char* name, std::string& slot, const char* value_name,
                     const char* help, uint64_t min = 0, uint64_t max = kU64Max) {
  return add_text(app, name, slot, value_name, help)->check(u64_in(min, max));
}

CLI::Option* add_switch(CLI::App& app, const char* name, bool& slot, const std::string& help) {
  return app.add_flag(name, slot, help)->disable_flag_override();
}

std::optional<std::string> given(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return value;
}

std::optional<uint64_t> given_u64(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return parse_u64(value).value();  // the validator accepted it
}

struct CommonSlots {
  std::string data = kDefaultData;
  std::string inbox = kDefaultInbox;
  std::string trust_dir, max_log_bytes, retain_days, retain_bytes, reader_group;
  CLI::Option* trust_dir_opt = nullptr;
  CLI::Option* max_log_bytes_opt = nullptr;
  CLI::Option* retain_days_opt = nullptr;
  CLI::Option* retain_bytes_opt = nullptr;
  CLI::Option* reader_group_opt = nullptr;

  void bind(CLI::App& app) {
    add_text(app, "--data", data, "DATA",
             "Durable, privileged state (rollback floor, re-verifiable cache, event log)")
        ->default_str(kDefaultData);
    add_text(app, "--inbox", inbox, "INBOX",
             "Where signed bundles arrive (the untrusted air-gap inbox)")
        ->default_str(kDefaultInbox);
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
    retain_bytes_opt = add_u64(
        app, "--retain-bytes", retain_bytes, "RETAIN_BYTES",
        "Retention: at each rotation, prune the oldest sealed archives while the log exceeds "
        "this many bytes (the active segment is never pruned)",
        1);
    reader_group_opt = add_text(
        app, "--reader-group,--reader-account", reader_group, "READER_GROUP",
        "Share <data> and the event log (never state/ or trust/) read-only with this group "
        "(Unix: 0750/0640) or account, group or SID (Windows: read ACEs), e.g. the forwarder's. "
        "Unset: private (0700/0600). Unknown: refuse to start");
  }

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

// The whole grammar with the storage its options write into. Not copyable: the parser holds
// pointers into it.
class Grammar {
 public:
  Grammar() : app_(kAbout, kProgramName) {
    app_.formatter(make_help_formatter());
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, core::kAgentVersion),
                          "Print version");
    app_.require_subcommand(1);

    run_ = sub("run", "Reconcile policy, then process any queued request spool", run_common_);

    eval_ = sub("eval", "Judge one operation against the active policy", eval_common_);
    add_text(*eval_, "--surface", surface_, "SURFACE")->required();
    add_text(*eval_, "--path", path_, "PATH")->required();
    hash_opt_ = add_text(*eval_, "--hash", hash_, "HASH");
    publisher_opt_ = add_text(*eval_, "--publisher", publisher_, "PUBLISHER");
    add_switch(*eval_, "--assume-verified", assume_verified_,
               "Treat `--publisher` as a cryptographically VERIFIED signer (testing only). Without "
               "this, an asserted publisher string never satisfies a publisher allow - matching "
               "the live paths, which always pass unverified");

    status_ = sub("status", "Print the in-force posture", status_common_);

    verify_log_ = sub("verify-log",
                      "Recompute the event-log hash chain and check it against the high-water mark",
                      verify_log_common_);

    watch_ = sub("watch",
                 "Observe process starts in real time (or replay a captured stream) and log a "
                 "verdict for each. Observe-only: nothing is blocked here",
                 watch_common_);
    replay_opt_ = add_text(
        *watch_, "--replay", replay_, "REPLAY",
        "Drive the pipeline from a JSONL file of observations instead of the live platform "
        "backend (one {\"pid\",\"image_path\"[,\"ppid\",\"ts\"]} per line)");
    watch_max_opt_ = add_u64(*watch_, "--max", watch_max_, "MAX",
                             "Stop after this many observations (default: run until the source "
                             "ends)");

    stage_update_ = sub("stage-update",
                        "Verify a downloaded agent-update artifact against the pending signed "
                        "descriptor: hash + size + platform + version gate. Verification only - it "
                        "never swaps the running binary (that is the packaging layer's step)",
                        stage_update_common_);
    add_text(*stage_update_, "--artifact", artifact_, "ARTIFACT",
             "The downloaded update artifact to verify against the signed descriptor")
        ->required();
    add_u64(*stage_update_, "--installed-version", installed_version_, "INSTALLED_VERSION",
            "Package `version` of the currently installed agent, for the update's "
            "`min_installed_version` gate. Defaults to 0 (no floor claimed)")
        ->default_str("0");

    enforce_ = sub("enforce",
                   "Linux: enforce the active policy on every `execve` via fanotify exec "
                   "permission events. System-wide (every mounted file system, or only the mount "
                   "points in TERVAK_FANOTIFY_MOUNTS), so --os-allow is required to avoid locking "
                   "the operator out. Needs no entitlement; requires root to actually run",
                   enforce_common_);
    add_switch(*enforce_, "--os-allow", os_allow_,
               fmt::format("Anti-lockout seatbelt: always allow execs under {} regardless of "
                           "policy",
                           platform::os_prefix_list(", ")));
    add_switch(*enforce_, "--observe", observe_,
               "Observe only: evaluate and log every exec but ALLOW all (dry run)");
    enforce_max_opt_ = add_u64(*enforce_, "--max", enforce_max_, "MAX",
                               "Stop after this many decided exec events (for testing)");

    help_ =
        app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_->add_option("COMMAND", help_topic_, "Print help for the subcommand(s)");
  }
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  std::expected<Cli, ParseStop> parse(std::span<const std::string> args) {
    auto chosen = parse_subcommand(app_, kProgramName, help_, help_topic_, args);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    return Cli{build(*chosen)};
  }

 private:
  CLI::App* sub(const char* name, const char* help, CommonSlots& common) {
    CLI::App* app = app_.add_subcommand(name, help);
    common.bind(*app);
    return app;
  }

  Cmd build(const CLI::App* chosen) const {
    if (chosen == eval_) {
      return Eval{eval_common_.take(),
                  surface_,
                  path_,
                  given(hash_opt_, hash_),
                  given(publisher_opt_, publisher_),
                  assume_verified_};
    }
    if (chosen == status_) return Status{status_common_.take()};
    if (chosen == verify_log_) return VerifyLog{verify_log_common_.take()};
    if (chosen == watch_) {
      return Watch{watch_common_.take(), given(replay_opt_, replay_),
                   given_u64(watch_max_opt_, watch_max_)};
    }
    if (chosen == stage_update_) {
      return StageUpdate{stage_update_common_.take(), artifact_,
                         parse_u64(installed_version_).value()};
    }
    if (chosen == enforce_) {
      return Enforce{enforce_common_.take(), os_allow_, observe_,
                     given_u64(enforce_max_opt_, enforce_max_)};
    }
    return Run{run_common_.take()};
  }

  CLI::App app_;
  CLI::App* run_ = nullptr;
  CLI::App* eval_ = nullptr;
  CLI::App* status_ = nullptr;
  CLI::App* verify_log_ = nullptr;
  CLI::App* watch_ = nullptr;
  CLI::App* stage_update_ = nullptr;
  CLI::App* enforce_ = nullptr;
  CLI::App* help_ = nullptr;

  CommonSlots run_common_, eval_common_, status_common_, verify_log_common_, watch_common_,
      stage_update_common_, enforce_common_;

  std::string surface_, path_, hash_, publisher_;
  bool assume_verified_ = false;
  CLI::Option* hash_opt_ = nullptr;
  CLI::Option* publisher_opt_ = nullptr;

  std::string replay_, watch_max_;
  CLI::Option* replay_opt_ = nullptr;
  CLI::Option* watch_max_opt_ = nullptr;

  std::string artifact_;
  std::string installed_version_ = "0";

  bool os_allow_ = false;
  bool observe_ = false;
  std::string enforce_max_;
  CLI::Option* enforce_max_opt_ = nullptr;

  std::string help_topic_;
};

}  // namespace

const Common& common_of(const Cmd& cmd) {
  return std::visit([](const auto& c) -> const Common& { return c.common; }, cmd);
}

std::expected<Cli, ParseStop> parse_cli(std::span<const std::string> args) {
  auto grammar = std::make_unique<Grammar>();
  return grammar->parse(args);
}

Result<core::Surface> parse_surface(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "exec") return core::Surface::kExec;
  if (lowered == "write") return core::Surface::kWrite;
  return fail(ErrorKind::kInvalidInput, "unknown surface '{}' (expected exec|write)", lowered);
}

}  // namespace tervak::agent
