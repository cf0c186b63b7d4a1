#include "ctl/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include "agent/cli_help.h"
#include "core/build_info.h"
#include "ctl/words.h"

namespace tervak::ctl {

namespace {

constexpr char kAbout[] =
    "Tervak operator tool: keys, signed bundles, inspection, learning, the agent's state and log";

// Decimal digits after an optional '+' or '-' ('-' fails for an unsigned T); nothing else.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (plus && text.starts_with('-')) return std::nullopt;
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Numbers are taken as text and checked here: the parser's own conversion would wrap "-1"
// into a huge unsigned value instead of refusing it.
CLI::Validator u64_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_decimal<uint64_t>(text)) return {};
        return fmt::format("invalid value '{}': not an unsigned 64-bit integer", text);
      },
      "");
}
CLI::Validator i64_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_decimal<int64_t>(text)) return {};
        return fmt::format("invalid value '{}': not a signed 64-bit integer (Unix seconds)", text);
      },
      "");
}

// "policy,update": known names, each at most once, at least one.
std::optional<std::vector<core::Capability>> parse_kinds(std::string_view text, std::string* why) {
  std::vector<core::Capability> kinds;
  if (text.empty()) {
    *why = "an empty list: the key could sign nothing";
    return std::nullopt;
  }
  // A plain split: clang 14 cannot instantiate g++ 12's std::views::split over a char.
  for (size_t start = 0; start <= text.size();) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view name = text.substr(start, comma - start);
    start = comma + 1;
    const auto cap = core::parse_capability(name);
    if (!cap) {
      *why = fmt::format("unknown kind '{}' (expected policy, update)", name);
      return std::nullopt;
    }
    if (std::ranges::find(kinds, *cap) != kinds.end()) {
      *why = fmt::format("kind '{}' given twice", name);
      return std::nullopt;
    }
    kinds.push_back(*cap);
  }
  return kinds;
}

CLI::Validator kinds_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::string why;
        if (parse_kinds(text, &why)) return {};
        return fmt::format("invalid value '{}': {}", text, why);
      },
      "");
}

CLI::Validator mode_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (core::parse_mode(text)) return {};
        return fmt::format("invalid value '{}': expected observe, audit or enforce", text);
      },
      "");
}

// The key's files are NAME.key, NAME.pub and NAME.caps inside --out: a plain file name only.
CLI::Validator name_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text.empty() || text == "." || text == ".." ||
            text.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
          return fmt::format("invalid value '{}': a key name is a file name without '/'", text);
        }
        return {};
      },
      "");
}

CLI::Validator time_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_time(text)) return {};
        return fmt::format(
            "invalid value '{}': expected Unix seconds or a UTC date (2023-11-14 or "
            "2023-11-14T22:13:20Z)",
            text);
      },
      "");
}

CLI::Validator surface_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto s = agent::parse_surface(text);
        if (s) return {};
        return fmt::format("invalid value '{}': {}", text, s.error().message());
      },
      "");
}

CLI::Validator decision_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (core::parse_decision(text)) return {};
        return fmt::format("invalid value '{}': expected allow or deny", text);
      },
      "");
}

std::optional<int64_t> time_of(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return parse_time(value).value();  // the validator accepted it
}

CLI::Validator kind_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text == "policy" || text == "update") return {};
        return fmt::format("invalid value '{}': expected policy or update", text);
      },
      "");
}

CLI::Option* add_text(CLI::App& app, const char* name, std::string& slot, const char* value_name,
                      const char* help) {
  return app.add_option(name, slot, help)->type_name(value_name);
}

std::optional<std::string> given(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return value;
}

KindChoice kind_of(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return KindChoice::kAuto;
  return value == "update" ? KindChoice::kUpdate : KindChoice::kPolicy;
}

class Grammar {
 public:
  Grammar() : app_(kAbout, kProgramName) {
    app_.formatter(agent::make_help_formatter());
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, core::kAgentVersion),
                          "Print version");
    app_.require_subcommand(1);

    keygen_ = app_.add_subcommand(
        "keygen",
        "Make a fresh Ed25519 signing key: NAME.key (private, 0600), NAME.pub (for the "
        "agent's trust directory) and NAME.caps when scoped");
    add_text(*keygen_, "--out", out_dir_, "DIR", "Directory to write the key files into")
        ->required();
    add_text(*keygen_, "--name", name_, "NAME", "Base name of the key files")
        ->required()
        ->check(name_check());
    kinds_opt_ = add_text(*keygen_, "--kinds", kinds_, "KINDS",
                          "Comma-separated document kinds the key may sign: policy, update "
                          "(default: every kind)")
                     ->check(kinds_check());
    max_mode_opt_ = add_text(*keygen_, "--max-mode", max_mode_, "MODE",
                             "Highest policy mode the key may sign: observe, audit or enforce "
                             "(default: no limit)")
                        ->check(mode_check());
    keygen_->add_flag("--force", force_, "Replace existing key files of that name")
        ->disable_flag_override();

    sign_policy_ = app_.add_subcommand(
        "sign-policy", "Check a policy written as JSON exactly as the agent will, then sign it");
    add_text(*sign_policy_, "--key", sp_key_, "KEY", "Private key file (NAME.key)")->required();
    add_text(*sign_policy_, "--in", sp_in_, "POLICY_JSON", "The policy as JSON")->required();
    add_text(*sign_policy_, "--out", sp_out_, "BUNDLE", "Signed bundle to write (policy.tvk)")
        ->required();

    sign_update_ = app_.add_subcommand(
        "sign-update",
        "Describe an agent-update artifact (its SHA-256 and size measured here) "
        "and sign the descriptor");
    add_text(*sign_update_, "--key", su_key_, "KEY", "Private key file (NAME.key)")->required();
    add_text(*sign_update_, "--artifact", su_artifact_, "FILE", "The update artifact")->required();
    add_text(*sign_update_, "--package-id", su_package_id_, "ID", "Identifier of the package")
        ->required();
    add_text(*sign_update_, "--version", su_version_, "N",
             "Descriptor version (rollback floors compare it)")
        ->required()
        ->check(u64_check());
    add_text(*sign_update_, "--agent-version", su_agent_version_, "TEXT",
             "Version text of the agent build in the artifact")
        ->required();
    add_text(*sign_update_, "--os", su_os_, "OS",
             "Platform operating system (as the agent names it)")
        ->required();
    add_text(*sign_update_, "--arch", su_arch_, "ARCH",
             "Platform architecture (as the agent names it)")
        ->required();
    add_text(*sign_update_, "--min-installed-version", su_min_installed_, "N",
             "Lowest installed package version this artifact may upgrade")
        ->check(u64_check())
        ->default_str("0");
    su_not_before_opt_ = add_text(*sign_update_, "--not-before", su_not_before_, "T",
                                  "Start of the validity window, Unix seconds")
                             ->check(i64_check());
    su_not_after_opt_ = add_text(*sign_update_, "--not-after", su_not_after_, "T",
                                 "End of the validity window, Unix seconds (inclusive)")
                            ->check(i64_check());
    add_text(*sign_update_, "--out", su_out_, "BUNDLE", "Signed bundle to write (update.tvk)")
        ->required();

    inspect_ = app_.add_subcommand(
        "inspect",
        "Print a signed bundle's envelope and document, and with --trust-dir the "
        "verdict the agent would reach");
    inspect_->add_option("FILE", in_file_, "The signed bundle")->required();
    in_trust_opt_ = add_text(*inspect_, "--trust-dir", in_trust_, "DIR",
                             "Trust directory to verify against, as the agent loads it");
    in_kind_opt_ = add_text(*inspect_, "--kind", in_kind_, "KIND",
                            "Read the bundle as a policy or an update descriptor (default: as "
                            "what its payload decodes to)")
                       ->check(kind_check());

    validate_ = app_.add_subcommand(
        "validate", "Check a policy JSON or a signed bundle as the agent would, without signing");
    validate_->add_option("FILE", va_file_, "A policy JSON or a signed bundle")->required();
    va_trust_opt_ = add_text(*validate_, "--trust-dir", va_trust_, "DIR",
                             "Also verify a bundle's signature and scope against this trust "
                             "directory");
    va_kind_opt_ = add_text(*validate_, "--kind", va_kind_, "KIND",
                            "Read a bundle as a policy or an update descriptor (default: as what "
                            "its payload decodes to)")
                       ->check(kind_check());

    learn_ = app_.add_subcommand(
        "learn",
        "Merge the learn candidates of a report spool into a draft policy of hash allow rules, "
        "for review and sign-policy (the spool is only read)");
    add_text(*learn_, "--spool", le_spool_, "DIR", "The report spool (<inbox>/spool)")->required();
    le_since_opt_ = add_text(*learn_, "--since", le_since_, "T",
                             "Only candidates last seen at or after T (Unix seconds or a UTC "
                             "date)")
                        ->check(time_check());
    add_text(*learn_, "--out", le_out_, "POLICY_JSON", "Draft policy to write")->required();
    add_text(*learn_, "--policy-id", le_policy_id_, "ID", "Identifier of the draft policy")
        ->default_str("learned");
    add_text(*learn_, "--version", le_version_, "N", "Version of the draft policy")
        ->check(u64_check())
        ->default_str("1");
    le_summary_opt_ = add_text(*learn_, "--summary", le_summary_, "FILE",
                               "Write the summary of candidates here instead of standard output");

    status_ = app_.add_subcommand(
        "status",
        "Read-only view of an agent's data directory: the policy in force, floors, time floor, "
        "high-water count, event log and pending update; takes no lock");
    add_text(*status_, "--data", st_data_, "DIR", "The agent's data directory")->required();
    st_inbox_opt_ = add_text(*status_, "--inbox", st_inbox_, "DIR",
                             "Also weigh the bundles offered in this inbox, as the agent's next "
                             "refresh would");
    st_trust_opt_ = add_text(*status_, "--trust-dir", st_trust_, "DIR",
                             "Trust directory (default: <data>/trust)");

    explain_ = app_.add_subcommand(
        "explain",
        "Show how the agent's engine judges one subject: the rules that take part and match, the "
        "candidates kept by priority and the deciding rule");
    add_text(*explain_, "--policy", ex_policy_, "FILE", "policy.tvk or a policy JSON")->required();
    add_text(*explain_, "--path", ex_path_, "PATH", "Path of the subject, judged as given")
        ->required();
    auto* hash = add_text(*explain_, "--hash", ex_hash_, "SHA256",
                          "SHA-256 of the subject as 64 hexadecimal digits");
    auto* file =
        add_text(*explain_, "--file", ex_file_, "FILE", "Hash this file as the agent would");
    hash->excludes(file);
    file->excludes(hash);
    ex_hash_opt_ = hash;
    ex_file_opt_ = file;
    ex_publisher_opt_ =
        add_text(*explain_, "--publisher", ex_publisher_, "NAME", "Code-signing publisher");
    explain_
        ->add_flag("--verified", ex_verified_,
                   "Treat the publisher as coming from a verified signature")
        ->disable_flag_override()
        ->needs(ex_publisher_opt_);
    add_text(*explain_, "--surface", ex_surface_, "SURFACE", "exec or write")
        ->check(surface_check())
        ->default_str("exec");

    events_ = app_.add_subcommand(
        "events",
        "Show the event log, verified as it is read, one verdict per line (or JSON lines)");
    add_text(*events_, "--data", ev_data_, "DIR", "The agent's data directory")->required();
    ev_since_opt_ = add_text(*events_, "--since", ev_since_, "T",
                             "Only verdicts at or after T (Unix seconds or a UTC date)")
                        ->check(time_check());
    ev_until_opt_ = add_text(*events_, "--until", ev_until_, "T",
                             "Only verdicts at or before T (Unix seconds or a UTC date)")
                        ->check(time_check());
    ev_decision_opt_ = add_text(*events_, "--decision", ev_decision_, "DECISION",
                                "Only allow or only deny verdicts")
                           ->check(decision_check());
    ev_path_opt_ = add_text(*events_, "--path", ev_path_, "GLOB",
                            "Only subjects whose path matches this pattern (as policy rules "
                            "match: * within a directory, ** across)");
    events_->add_flag("--json", ev_json_, "One JSON object per line, for a log shipper")
        ->disable_flag_override();

    help_ =
        app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_->add_option("COMMAND", help_topic_, "Print help for the subcommand(s)");
  }
  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  std::expected<Cli, ParseStop> parse(std::span<const std::string> args) {
    // Times and versions are numbers an operator may write signed ("--not-before -5").
    auto chosen = agent::parse_subcommand(app_, kProgramName, help_, help_topic_, args,
                                          /*negative_numbers=*/true);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    return Cli{build(*chosen)};
  }

 private:
  Cmd build(const CLI::App* chosen) const {
    if (chosen == keygen_) {
      Keygen k{out_dir_, name_, {}, force_};
      std::string unused;
      if (kinds_opt_->count() > 0) k.caps.kinds = parse_kinds(kinds_, &unused).value();
      if (max_mode_opt_->count() > 0) k.caps.max_mode = core::parse_mode(max_mode_).value();
      return k;
    }
    if (chosen == sign_policy_) return SignPolicy{sp_key_, sp_in_, sp_out_};
    if (chosen == sign_update_) {
      SignUpdate s;
      s.key = su_key_;
      s.artifact = su_artifact_;
      s.package_id = su_package_id_;
      s.version = parse_decimal<uint64_t>(su_version_).value();  // the validator accepted it
      s.agent_version = su_agent_version_;
      s.os = su_os_;
      s.arch = su_arch_;
      s.min_installed_version = parse_decimal<uint64_t>(su_min_installed_).value();
      if (su_not_before_opt_->count() > 0) {
        s.not_before = parse_decimal<int64_t>(su_not_before_).value();
      }
      if (su_not_after_opt_->count() > 0) {
        s.not_after = parse_decimal<int64_t>(su_not_after_).value();
      }
      s.out = su_out_;
      return s;
    }
    if (chosen == inspect_) {
      return Inspect{in_file_, given(in_trust_opt_, in_trust_), kind_of(in_kind_opt_, in_kind_)};
    }
    if (chosen == validate_) {
      return Validate{va_file_, given(va_trust_opt_, va_trust_), kind_of(va_kind_opt_, va_kind_)};
    }
    if (chosen == learn_) {
      Learn l;
      l.spool = le_spool_;
      l.since = time_of(le_since_opt_, le_since_);
      l.out = le_out_;
      l.policy_id = le_policy_id_;
      l.version = parse_decimal<uint64_t>(le_version_).value();
      l.summary = given(le_summary_opt_, le_summary_);
      return l;
    }
    if (chosen == status_) {
      return Status{st_data_, given(st_inbox_opt_, st_inbox_), given(st_trust_opt_, st_trust_)};
    }
    if (chosen == explain_) {
      Explain e;
      e.policy = ex_policy_;
      e.path = ex_path_;
      e.hash = given(ex_hash_opt_, ex_hash_);
      e.file = given(ex_file_opt_, ex_file_);
      e.publisher = given(ex_publisher_opt_, ex_publisher_);
      e.verified = ex_verified_;
      e.surface = agent::parse_surface(ex_surface_).value();
      return e;
    }
    Events e;
    e.data = ev_data_;
    e.since = time_of(ev_since_opt_, ev_since_);
    e.until = time_of(ev_until_opt_, ev_until_);
    if (ev_decision_opt_->count() > 0) e.decision = core::parse_decision(ev_decision_).value();
    e.path_glob = given(ev_path_opt_, ev_path_);
    e.json = ev_json_;
    return e;
  }

  CLI::App app_;
  CLI::App* keygen_ = nullptr;
  CLI::App* sign_policy_ = nullptr;
  CLI::App* sign_update_ = nullptr;
  CLI::App* inspect_ = nullptr;
  CLI::App* validate_ = nullptr;
  CLI::App* help_ = nullptr;

  std::string out_dir_, name_, kinds_, max_mode_;
  CLI::Option* kinds_opt_ = nullptr;
  CLI::Option* max_mode_opt_ = nullptr;
  bool force_ = false;

  std::string sp_key_, sp_in_, sp_out_;

  std::string su_key_, su_artifact_, su_package_id_, su_version_, su_agent_version_, su_os_,
      su_arch_, su_not_before_, su_not_after_, su_out_;
  std::string su_min_installed_ = "0";
  CLI::Option* su_not_before_opt_ = nullptr;
  CLI::Option* su_not_after_opt_ = nullptr;

  std::string in_file_, in_trust_, in_kind_;
  CLI::Option* in_trust_opt_ = nullptr;
  CLI::Option* in_kind_opt_ = nullptr;

  std::string va_file_, va_trust_, va_kind_;
  CLI::Option* va_trust_opt_ = nullptr;
  CLI::Option* va_kind_opt_ = nullptr;

  CLI::App* learn_ = nullptr;
  std::string le_spool_, le_since_, le_out_, le_summary_;
  std::string le_policy_id_ = "learned";
  std::string le_version_ = "1";
  CLI::Option* le_since_opt_ = nullptr;
  CLI::Option* le_summary_opt_ = nullptr;

  CLI::App* status_ = nullptr;
  std::string st_data_, st_inbox_, st_trust_;
  CLI::Option* st_inbox_opt_ = nullptr;
  CLI::Option* st_trust_opt_ = nullptr;

  CLI::App* explain_ = nullptr;
  std::string ex_policy_, ex_path_, ex_hash_, ex_file_, ex_publisher_;
  std::string ex_surface_ = "exec";
  bool ex_verified_ = false;
  CLI::Option* ex_hash_opt_ = nullptr;
  CLI::Option* ex_file_opt_ = nullptr;
  CLI::Option* ex_publisher_opt_ = nullptr;

  CLI::App* events_ = nullptr;
  std::string ev_data_, ev_since_, ev_until_, ev_decision_, ev_path_;
  bool ev_json_ = false;
  CLI::Option* ev_since_opt_ = nullptr;
  CLI::Option* ev_until_opt_ = nullptr;
  CLI::Option* ev_decision_opt_ = nullptr;
  CLI::Option* ev_path_opt_ = nullptr;

  std::string help_topic_;
};

}  // namespace

std::expected<Cli, ParseStop> parse_cli(std::span<const std::string> args) {
  auto grammar = std::make_unique<Grammar>();
  return grammar->parse(args);
}

}  // namespace tervak::ctl
