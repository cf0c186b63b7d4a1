/*
 * Turns the tool's argument list into one typed command value. Each subcommand has a slots struct:
 * bind registers its options on text members, the parser fills and checks those, and take converts
 * them into the command, so take is meaningful only after a successful parse. The option pointers
 * that bind stores let take tell an option that was given from one left out. The context supplies
 * one reading of the clock and the default data directory to checks and conversions alike. A slots
 * object has to stay at its address from bind to take, because options and callbacks refer to its
 * members.
 */
#include "ctl/cli.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <vector>

#include "cli/number.h"
#include "cli/options.h"
#include "cli/values.h"
#include "ctl/time_arg.h"
#include "ctl/words.h"

namespace tervak::ctl {

namespace {

using cli::add_switch;
using cli::add_text;
using cli::add_u64;
using cli::given;
using cli::given_as;
using cli::u64_of;

constexpr cli::Program kProgram{
    kProgramName,
    "Tervak operator tool: keys, signed bundles, inspection, learning, the agent's state and log",
    // Times and versions are numbers an operator may write signed ("--not-before -5").
    /*negative_numbers=*/true};

// A check accepting the texts `read` reads, and refusing the rest because `why`.
template <typename Read>
CLI::Validator reads_as(Read read, const char* why) {
  // The closure keeps the pointer to the message, not a copy of its text, so callers pass string
  // literals, which live as long as the program.
  return cli::value_check([read, why](const std::string& text) -> std::optional<std::string> {
    // The value read is dropped here and only its presence counts. The take methods read the same
    // text again for the value, so an option's check and its take must use the same reader.
    if (read(text)) return std::nullopt;
    return why;
  });
}

// "policy,update": known names, each at most once, at least one.
std::expected<std::vector<core::Capability>, std::string> parse_kinds(std::string_view text) {
  // Kinds are kept in the order typed, not sorted.
  std::vector<core::Capability> kinds;
  // Tested before the split, because the loop would otherwise run once on empty text and complain
  // about a kind with no name.
  if (text.empty()) {
    return std::unexpected(std::string("an empty list: the key could sign nothing"));
  }
  // A plain split: clang 14 cannot instantiate g++ 12's std::views::split over a char.
  for (size_t start = 0; start <= text.size();) {
    // For "policy,update" (13 characters) the first comma is at 6, giving "policy" and a next
    // start of 7. The second search finds none, so min turns npos into 13, the name is "update"
    // and start becomes 14, which ends the loop. Because the loop also runs when start equals the
    // size, a trailing comma yields a last empty name to be looked up instead of being dropped
    // silently.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view name = text.substr(start, comma - start);
    start = comma + 1;
    const auto cap = core::parse_capability(name);
    if (!cap) {
      return std::unexpected(fmt::format("unknown kind '{}' (expected policy, update)", name));
    }
    // A repeat is refused instead of merged. The linear search is cheap, since a kind enters the
    // list at most once.
    if (std::ranges::find(kinds, *cap) != kinds.end()) {
      return std::unexpected(fmt::format("kind '{}' given twice", name));
    }
    kinds.push_back(*cap);
  }
  return kinds;
}

// Exact, case-sensitive words. The automatic choice has no word of its own: leaving out --kind is
// the way to get it, through the fallback in BundleSlots::take.
std::optional<KindChoice> parse_kind(std::string_view text) {
  if (text == "policy") return KindChoice::kPolicy;
  if (text == "update") return KindChoice::kUpdate;
  return std::nullopt;
}

// Stricter than time_check: absolute seconds only, no dates and no relative times. The bounds of a
// signed validity window therefore do not depend on when the command is run.
CLI::Validator unix_seconds_check() {
  return reads_as(cli::parse_i64, "not a signed 64-bit integer (Unix seconds)");
}
// --since, --until: the times time_arg.h reads, relative ones counted back from the context's
// now.
constexpr char kTimeHelp[] =
    "Unix seconds, a date and time (2023-11-14, 2023-11-14T22:13:20Z, 2023-11-14 22:13+01:00; "
    "UTC unless it carries an offset) or a time ago (30 min, 2 hours ago, 1 day)";
CLI::Validator time_check(const ParseContext& context) {
  // Copied out so that the validator holds a plain number and no reference to the context.
  const int64_t now = context.now;
  return reads_as([now](const std::string& text) { return parse_time_arg(text, now); },
                  "expected Unix seconds, an RFC 3339 date and time (2023-11-14T22:13:20Z; UTC "
                  "without an offset) or a time ago (2 hours ago; minutes, hours or days)");
}
std::optional<int64_t> time_of(const CLI::Option* opt, const std::string& slot,
                               const ParseContext& context) {
  // Reads the text again with the same now that time_check used, so a relative time that passed
  // the check gives the same instant here. The result is empty when the option was not given.
  return given_as(opt, slot,
                  [&](const std::string& text) { return parse_time_arg(text, context.now); });
}

// --data of a command reading the agent's data directory: the context's default when it has
// one, required otherwise (the parser's own "--data is required").
CLI::Option* add_data_dir(CLI::App& sub, std::string& slot, const ParseContext& context) {
  // The default is only described in the help text here; the value itself is put into the slot
  // below.
  CLI::Option* opt = add_text(
      sub, "--data", slot, "DIR",
      fmt::format("The agent's data directory (default: {} when it exists)", kDefaultDataDir));
  if (context.default_data) {
    // Written before parsing, so a typed --data overwrites it and take can use the slot directly.
    // The option's count stays 0 when the default is used, so count cannot tell whether there is a
    // directory.
    slot = *context.default_data;
  } else {
    opt->required();
  }
  return opt;
}
CLI::Validator kind_check() { return reads_as(parse_kind, "expected policy or update"); }

// The kinds and mode texts are each read twice, once by the check for the error message and once
// in take for the value.
struct KeygenSlots {
  static constexpr char kName[] = "keygen";
  static constexpr char kAbout[] =
      "Make a fresh Ed25519 signing key: NAME.key (private, 0600), NAME.pub (for the agent's "
      "trust directory) and NAME.caps when scoped";
  std::string out_dir, name, kinds, max_mode;
  bool force = false;
  CLI::Option* kinds_opt = nullptr;
  CLI::Option* max_mode_opt = nullptr;

  void bind(CLI::App& sub) {
    add_text(sub, "--out", out_dir, "DIR", "Directory to write the key files into")->required();
    // The key's files are NAME.key, NAME.pub and NAME.caps inside --out: a plain file name only.
    add_text(sub, "--name", name, "NAME", "Base name of the key files")
        ->required()
        ->check(cli::value_check([](const std::string& text) -> std::optional<std::string> {
          // The view is given its length of 2 because a literal read as a C string would end at
          // the NUL and search for the slash alone. A NUL inside a name would cut the path short
          // in system calls, while "." and ".." name directories and an empty name would leave
          // just the suffixes.
          if (text.empty() || text == "." || text == ".." ||
              text.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
            return "a key name is a file name without '/'";
          }
          return std::nullopt;
        }));
    kinds_opt =
        add_text(sub, "--kinds", kinds, "KINDS",
                 "Comma-separated document kinds the key may sign: policy, update "
                 "(default: every kind)")
            ->check(cli::value_check([](const std::string& text) -> std::optional<std::string> {
              // Does not go through reads_as, which has one fixed message: parse_kinds says which
              // kind was unknown or repeated, and that text is what the operator should see.
              auto read = parse_kinds(text);
              if (read) return std::nullopt;
              return std::move(read.error());
            }));
    max_mode_opt = add_text(sub, "--max-mode", max_mode, "MODE",
                            "Highest policy mode the key may sign: observe, audit or enforce "
                            "(default: no limit)")
                       ->check(reads_as(core::parse_mode, "expected observe, audit or enforce"));
    cli::offer_values(max_mode_opt, {"observe", "audit", "enforce"});
    add_switch(sub, "--force", force, "Replace existing key files of that name");
  }
  Keygen take() const {
    // Unrestricted when neither --kinds nor --max-mode is given.
    return Keygen{out_dir,
                  name,
                  {given_as(kinds_opt, kinds, parse_kinds),
                   given_as(max_mode_opt, max_mode, core::parse_mode)},
                  force};
  }
};

// The version to sign has three sources: the JSON by default, the JSON plus one with --bump, or
// the number given to --version.
struct SignPolicySlots {
  static constexpr char kName[] = "sign-policy";
  static constexpr char kAbout[] =
      "Check a policy written as JSON exactly as the agent will, then sign it";
  std::string key, in, out, version;
  bool bump = false;
  bool force = false;
  CLI::Option* version_opt = nullptr;

  void bind(CLI::App& sub) {
    add_text(sub, "--key", key, "KEY", "Private key file (NAME.key)")->required();
    add_text(sub, "--in", in, "POLICY_JSON", "The policy as JSON")->required();
    add_text(sub, "--out", out, "BUNDLE", "Signed bundle to write (policy.tvk)")->required();
    version_opt = add_u64(sub, "--version", version, "N",
                          "Sign it as version N instead of the version in the JSON");
    auto* bump_opt = add_switch(sub, "--bump", bump,
                                "Sign it as the version in the JSON plus one (the agent adopts "
                                "only a higher version than the one in force)");
    // Both options settle the version to sign, so giving the two together is a parse error and
    // take never has to rank them.
    version_opt->excludes(bump_opt);
    bump_opt->excludes(version_opt);
    add_switch(sub, "--force", force,
               "Sign even what validate calls an error (such as a relative path pattern, which "
               "the agent never matches); it is then only warned about");
  }
  SignPolicy take() const {
    // Without --version the slot is empty text, so the version stays optional here and its absence
    // means the one in the JSON.
    return SignPolicy{key, in, out, cli::given_u64(version_opt, version), bump, force};
  }
};

struct SignUpdateSlots {
  static constexpr char kName[] = "sign-update";
  static constexpr char kAbout[] =
      "Describe an agent-update artifact (its SHA-256 and size measured here) and sign the "
      "descriptor";
  std::string key, artifact, package_id, version, agent_version, os, arch, not_before, not_after,
      out;
  // Kept as text because take converts it whether or not the option was typed. The default_str
  // call in bind only sets what the help shows, so the two values must be changed together.
  std::string min_installed = "0";
  CLI::Option* not_before_opt = nullptr;
  CLI::Option* not_after_opt = nullptr;

  void bind(CLI::App& sub) {
    add_text(sub, "--key", key, "KEY", "Private key file (NAME.key)")->required();
    add_text(sub, "--artifact", artifact, "FILE", "The update artifact")->required();
    add_text(sub, "--package-id", package_id, "ID", "Identifier of the package")->required();
    // Required, unlike the --version of sign-policy: a descriptor is built from these options and
    // there is no JSON to take a version from. That is why take can convert the slot without
    // asking whether it was given.
    add_u64(sub, "--version", version, "N", "Descriptor version (rollback floors compare it)")
        ->required();
    add_text(sub, "--agent-version", agent_version, "TEXT",
             "Version text of the agent build in the artifact")
        ->required();
    add_text(sub, "--os", os, "OS", "Platform operating system (as the agent names it)")
        ->required();
    add_text(sub, "--arch", arch, "ARCH", "Platform architecture (as the agent names it)")
        ->required();
    add_u64(sub, "--min-installed-version", min_installed, "N",
            "Lowest installed package version this artifact may upgrade")
        ->default_str("0");
    // Each end of the window is optional on its own, and take passes a missing one on as empty
    // instead of as 0, which would be a real time.
    not_before_opt =
        add_text(sub, "--not-before", not_before, "T", "Start of the validity window, Unix seconds")
            ->check(unix_seconds_check());
    not_after_opt = add_text(sub, "--not-after", not_after, "T",
                             "End of the validity window, Unix seconds (inclusive)")
                        ->check(unix_seconds_check());
    add_text(sub, "--out", out, "BUNDLE", "Signed bundle to write (update.tvk)")->required();
  }
  SignUpdate take() const {
    SignUpdate s;
    s.key = key;
    s.artifact = artifact;
    s.package_id = package_id;
    s.version = u64_of(version);
    s.agent_version = agent_version;
    s.os = os;
    s.arch = arch;
    s.min_installed_version = u64_of(min_installed);
    s.not_before = given_as(not_before_opt, not_before, cli::parse_i64);
    s.not_after = given_as(not_after_opt, not_after, cli::parse_i64);
    s.out = out;
    return s;
  }
};

// inspect and validate: a bundle (or policy JSON) read as the agent would, optionally against a
// trust directory and as a given kind.
template <typename T>
struct BundleSlots {
  // T is the command to build. The two commands differ in name and help text only, so the derived
  // structs supply those and inherit take.
  std::string file, trust_dir, kind;
  CLI::Option* trust_dir_opt = nullptr;
  CLI::Option* kind_opt = nullptr;

  void bind(CLI::App& sub, const char* file_help, const char* trust_help, const char* kind_help) {
    // A positional argument, so the file is written without an option name.
    sub.add_option("FILE", file, file_help)->required();
    trust_dir_opt = add_text(sub, "--trust-dir", trust_dir, "DIR", trust_help);
    kind_opt =
        cli::offer_values(add_text(sub, "--kind", kind, "KIND", kind_help)->check(kind_check()),
                          {"policy", "update"});
  }
  T take() const {
    // Fills T by position, so each command used with this template must declare file, trust
    // directory and kind in this order. A missing --kind becomes kAuto.
    return T{file, given(trust_dir_opt, trust_dir),
             given_as(kind_opt, kind, parse_kind).value_or(KindChoice::kAuto)};
  }
};

struct InspectSlots : BundleSlots<Inspect> {
  static constexpr char kName[] = "inspect";
  static constexpr char kAbout[] =
      "Print a signed bundle's envelope and document, and with --trust-dir the verdict the agent "
      "would reach";
  void bind(CLI::App& sub) {
    // The call is qualified because this one-argument bind hides the base's four-argument one, and
    // an unqualified call would not find it.
    BundleSlots::bind(sub, "The signed bundle",
                      "Trust directory to verify against, as the agent loads it",
                      "Read the bundle as a policy or an update descriptor (default: as what its "
                      "payload decodes to)");
  }
};

struct ValidateSlots : BundleSlots<Validate> {
  static constexpr char kName[] = "validate";
  static constexpr char kAbout[] =
      "Check a policy JSON or a signed bundle as the agent would, without signing";
  void bind(CLI::App& sub) {
    BundleSlots::bind(sub, "A policy JSON or a signed bundle",
                      "Also verify a bundle's signature and scope against this trust directory",
                      "Read a bundle as a policy or an update descriptor (default: as what its "
                      "payload decodes to)");
  }
};

struct LearnSlots {
  static constexpr char kName[] = "learn";
  static constexpr char kAbout[] =
      "Draft the policy in force plus hash allow rules for what the agent saw (its event log, its "
      "report spool), for review and sign-policy; files that need a person's decision are listed, "
      "not drafted. Reads only";
  std::string spool, data, trust_dir, since, out, summary, policy_id, version;
  bool include_blocked = false;
  CLI::Option* spool_opt = nullptr;
  CLI::Option* trust_dir_opt = nullptr;
  CLI::Option* data_opt = nullptr;
  CLI::Option* since_opt = nullptr;
  CLI::Option* summary_opt = nullptr;
  CLI::Option* policy_id_opt = nullptr;
  CLI::Option* version_opt = nullptr;
  // Points at the caller's context, which must therefore outlive take: the default directory and
  // now are both read there.
  const ParseContext* context = nullptr;

  void bind(CLI::App& sub, const ParseContext& ctx) {
    context = &ctx;
    spool_opt = add_text(sub, "--spool", spool, "DIR", "The report spool (<inbox>/spool)");
    // Registered directly and not through add_data_dir, which would fill in the default or make
    // the option required. Here a spool alone is enough, and take has to see that --data was left
    // out.
    data_opt = add_text(sub, "--data", data, "DIR",
                        fmt::format("The agent's data directory: its event log (verified as it is "
                                    "read) and the policy in force the draft starts from "
                                    "(default without --spool: {} when it exists)",
                                    kDefaultDataDir));
    trust_dir_opt =
        add_text(sub, "--trust-dir", trust_dir, "DIR", "Trust directory (default: <data>/trust)");
    since_opt = add_text(sub, "--since", since, "T",
                         fmt::format("Only sightings at or after T: {}", kTimeHelp))
                    ->check(time_check(ctx));
    add_text(sub, "--out", out, "POLICY_JSON", "Draft policy to write")->required();
    policy_id_opt = add_text(sub, "--policy-id", policy_id, "ID",
                             "Identifier of the draft policy (default: that of the policy in "
                             "force, or learned)");
    version_opt = add_u64(sub, "--version", version, "N",
                          "Version of the draft policy (default: the policy in force's + 1, or 1)");
    summary_opt = add_text(sub, "--summary", summary, "FILE",
                           "Write the summary of candidates here instead of standard output");
    add_switch(sub, "--include-blocked", include_blocked,
               "Also draft allow rules for programs the agent blocked under enforce (they are "
               "listed apart either way)");
  }
  Learn take() const {
    Learn l;
    l.spool = given(spool_opt, spool);
    l.data = given(data_opt, data);
    // Without a source named, the agent's own data directory, as every tool that reads one.
    if (!l.spool && !l.data) l.data = context->default_data;
    // Passed on as given: the <data>/trust default named in the help is not worked out here, and
    // an empty value stands for it.
    l.trust_dir = given(trust_dir_opt, trust_dir);
    l.since = time_of(since_opt, since, *context);
    l.out = out;
    l.policy_id = given(policy_id_opt, policy_id);
    l.version = cli::given_u64(version_opt, version);
    l.summary = given(summary_opt, summary);
    l.include_blocked = include_blocked;
    return l;
  }
};

// --out, --data and --trust-dir of a command drafting a policy from the agent's data directory
// (allow, rollback, prune), after the option that says what to draft.
struct DraftSlots {
  // Shared by inheritance. A derived bind registers its own option first and then calls
  // bind_draft, and its take reads these members directly.
  std::string out, data, trust_dir;
  CLI::Option* trust_dir_opt = nullptr;

  void bind_draft(CLI::App& sub, const ParseContext& ctx) {
    add_text(sub, "--out", out, "POLICY_JSON", "Draft policy to write")->required();
    // The returned option is not kept, because the slot holds either the typed directory or the
    // default, and otherwise the parse fails for want of --data.
    add_data_dir(sub, data, ctx);
    trust_dir_opt =
        add_text(sub, "--trust-dir", trust_dir, "DIR", "Trust directory (default: <data>/trust)");
  }
  std::optional<std::string> trust() const { return given(trust_dir_opt, trust_dir); }
};

struct AllowSlots : DraftSlots {
  static constexpr char kName[] = "allow";
  static constexpr char kAbout[] =
      "Draft the policy in force plus an allow rule (by hash) for the file of one logged verdict, "
      "ready for sign-policy";
  std::string event;

  void bind(CLI::App& sub, const ParseContext& ctx) {
    add_u64(sub, "--event", event, "SEQ",
            "The verdict's number in the event log (as events shows it, #SEQ)")
        ->required();
    bind_draft(sub, ctx);
  }
  // Filled by position: out and data are both strings, so swapping them would compile and mix up
  // the draft's file with the agent's directory.
  Allow take() const { return Allow{u64_of(event), out, data, trust()}; }
};

// The data directory is settled by the time take runs, while the inbox and trust directory stay
// optional so that the command can tell they were not named.
struct StatusSlots {
  static constexpr char kName[] = "status";
  static constexpr char kAbout[] =
      "Read-only view of an agent's data directory: the policy in force, floors, time floor, "
      "high-water count, event log and pending update; takes no lock";
  std::string data, inbox, trust_dir;
  bool json = false;
  CLI::Option* inbox_opt = nullptr;
  CLI::Option* trust_dir_opt = nullptr;

  void bind(CLI::App& sub, const ParseContext& ctx) {
    add_data_dir(sub, data, ctx);
    inbox_opt = add_text(sub, "--inbox", inbox, "DIR",
                         "Also weigh the bundles offered in this inbox, as the agent's next "
                         "refresh would");
    trust_dir_opt =
        add_text(sub, "--trust-dir", trust_dir, "DIR", "Trust directory (default: <data>/trust)");
    add_switch(sub, "--json", json,
               "One JSON object with stable member names: agent, mode, policy, update, view, "
               "inbox, floors, log (records, high_water, verified), fail_opens (by token), "
               "native_hook, userns; the log is verified to count its records and fail-opens");
  }
  Status take() const {
    return Status{data, given(inbox_opt, inbox), given(trust_dir_opt, trust_dir), json};
  }
};

// A subject comes either from --path, refined by the hash, file, publisher and surface options, or
// from a recorded event. A policy comes from --policy or a data directory. Single options cannot
// express these either-or rules, so a callback at the end of bind checks them.
struct ExplainSlots {
  static constexpr char kName[] = "explain";
  static constexpr char kAbout[] =
      "Show how the agent's engine judges one subject, or a verdict the event log recorded: the "
      "rules that take part and match, the candidates kept by priority and the deciding rule";
  std::string policy, path, hash, file, publisher, data, event;
  // Must be a word parse_surface accepts, because take converts it even when the option was not
  // typed, and the option's check covers typed text only.
  std::string surface = "exec";
  bool verified = false;
  CLI::Option* policy_opt = nullptr;
  CLI::Option* path_opt = nullptr;
  CLI::Option* hash_opt = nullptr;
  CLI::Option* file_opt = nullptr;
  CLI::Option* publisher_opt = nullptr;
  CLI::Option* data_opt = nullptr;
  CLI::Option* event_opt = nullptr;
  const ParseContext* context = nullptr;

  void bind(CLI::App& sub, const ParseContext& ctx) {
    context = &ctx;
    policy_opt = add_text(sub, "--policy", policy, "FILE",
                          "policy.tvk or a policy JSON (default: the policy in force in --data)");
    path_opt = add_text(sub, "--path", path, "PATH",
                        "Path of the subject, judged as given; without --hash or --file the "
                        "file there, if any, is hashed (a final link is not followed)");
    hash_opt =
        add_text(sub, "--hash", hash, "SHA256", "SHA-256 of the subject as 64 hexadecimal digits");
    file_opt = add_text(sub, "--file", file, "FILE", "Hash this file as the agent would");
    // Each of the two supplies the subject's hash, one as digits and one by reading a file, so
    // together they could contradict each other.
    hash_opt->excludes(file_opt);
    file_opt->excludes(hash_opt);
    publisher_opt = add_text(
        sub, "--publisher", publisher, "NAME",
        "Publisher the subject is signed by (a Linux exec carries none, so the agent never "
        "matches a publisher rule live)");
    // The switch qualifies the publisher's name and says nothing without one, hence the
    // dependency.
    auto* verified_opt = add_switch(sub, "--verified", verified,
                                    "Treat the publisher as coming from a verified signature")
                             ->needs(publisher_opt);
    auto* surface_opt =
        add_text(sub, "--surface", surface, "SURFACE", "exec or write")
            ->check(cli::value_check([](const std::string& text) -> std::optional<std::string> {
              const auto read = cli::parse_surface(text);
              if (read) return std::nullopt;
              return read.error().message();
            }))
            ->default_str("exec");
    cli::offer_values(surface_opt, {"exec", "write"});
    data_opt = add_text(sub, "--data", data, "DIR",
                        fmt::format("The agent's data directory, for --event and the policy in "
                                    "force (default: {} when it exists)",
                                    kDefaultDataDir));
    // The recorded verdict names its own subject, so nothing describing one goes with it.
    event_opt = add_text(sub, "--event", event, "SEQ",
                         "Explain the verdict recorded under this seq (the #N `events` shows)")
                    ->check(reads_as(parse_seq, "expected a record's seq (12 or #12)"));
    for (CLI::Option* o :
         {path_opt, hash_opt, file_opt, publisher_opt, verified_opt, surface_opt}) {
      // Exclusion goes by options that were typed, so the surface's preset "exec" does not clash
      // with --event.
      event_opt->excludes(o);
    }
    // What no single option can require: a subject, and a policy to judge it by.
    sub.parse_complete_callback([this] {
      // Typed or default, either will do. The slot itself cannot answer this, because take applies
      // the default later.
      const bool have_data = data_opt->count() > 0 || context->default_data;
      // A hash, file or publisher alone is not a subject: without --event, a path is needed even
      // when --hash supplies the digest.
      if (event_opt->count() == 0 && path_opt->count() == 0) {
        throw CLI::RequiredError("--path or --event");
      }
      // An event is looked up in the log under the data directory, so --policy cannot stand in for
      // it. With no default directory, "--event 12 --policy p.tvk" stops here, while "--path
      // /bin/x --policy p.tvk" passes both tests.
      if (event_opt->count() > 0 && !have_data) throw CLI::RequiredError("--data");
      if (policy_opt->count() == 0 && !have_data) throw CLI::RequiredError("--policy or --data");
    });
  }
  // "12" or "#12", as `events` shows it.
  static std::optional<uint64_t> parse_seq(std::string_view text) {
    // Removes one '#' at most: "#12" becomes "12" and reads as 12. The option's check and take
    // both use this function, so they accept the same spellings.
    if (text.starts_with('#')) text.remove_prefix(1);
    return cli::parse_u64(text);
  }
  Explain take() const {
    Explain e;
    e.policy = given(policy_opt, policy);
    // Plain text, empty when an event is explained; the parse callback guarantees that one of path
    // and event was given.
    e.path = path;
    e.hash = given(hash_opt, hash);
    e.file = given(file_opt, file);
    e.publisher = given(publisher_opt, publisher);
    e.verified = verified;
    // Cannot throw for lack of a value: the text is either the preset "exec" or a word the
    // option's check has accepted.
    e.surface = cli::parse_surface(surface).value();
    e.event = given_as(event_opt, event, parse_seq);
    e.data = given(data_opt, data);
    // The default directory only where one is needed: a given policy judging a given path
    // reads no data directory.
    if (!e.data && (e.event || !e.policy)) e.data = context->default_data;
    return e;
  }
};

struct EventsSlots {
  static constexpr char kName[] = "events";
  static constexpr char kAbout[] =
      "Show the event log, verified as it is read, one verdict per line (or JSON lines), or a "
      "summary of the verdicts";
  std::string data, since, until, decision, path, user;
  // The text take converts when --top is absent; the "10" shown in the help is set separately in
  // bind and must match.
  std::string top = "10";
  bool json = false;
  bool summary = false;
  bool enforced = false;
  bool not_enforced = false;
  CLI::Option* user_opt = nullptr;
  CLI::Option* since_opt = nullptr;
  CLI::Option* until_opt = nullptr;
  CLI::Option* decision_opt = nullptr;
  CLI::Option* path_opt = nullptr;
  const ParseContext* context = nullptr;

  void bind(CLI::App& sub, const ParseContext& ctx) {
    context = &ctx;
    add_data_dir(sub, data, ctx);
    since_opt = add_text(sub, "--since", since, "T",
                         fmt::format("Only verdicts at or after T: {}", kTimeHelp))
                    ->check(time_check(ctx));
    until_opt = add_text(sub, "--until", until, "T",
                         fmt::format("Only verdicts at or before T: {}", kTimeHelp))
                    ->check(time_check(ctx));
    decision_opt =
        add_text(sub, "--decision", decision, "DECISION", "Only allow or only deny verdicts")
            ->check(reads_as(core::parse_decision, "expected allow or deny"));
    cli::offer_values(decision_opt, {"allow", "deny"});
    // A deny the agent acted on blocked a program; one it did not (observe, audit, a dry run)
    // only says what enforcing would have done.
    auto* enforced_opt = add_switch(sub, "--enforced", enforced,
                                    "Only verdicts the agent acted on (with --decision deny: the "
                                    "programs it blocked)");
    auto* not_enforced_opt = add_switch(sub, "--not-enforced", not_enforced,
                                        "Only verdicts it did not act on (observe, audit or a dry "
                                        "run: with --decision deny, the would-denies)");
    // Together the two switches would ask for opposite halves of the log. Refusing the pair is
    // also what lets take read just one of them.
    enforced_opt->excludes(not_enforced_opt);
    not_enforced_opt->excludes(enforced_opt);
    user_opt = add_text(sub, "--user", user, "USER",
                        "Only execs USER ran (a name or an id): the process's real user or the "
                        "user who logged in (through su and sudo)");
    path_opt = add_text(sub, "--path", path, "GLOB",
                        "Only subjects whose path matches this pattern: with a '/', as policy "
                        "rules match (* within a directory, ** across); without, any one "
                        "component of the path (newtool, 'tool-*.sh', Downloads)");
    add_switch(sub, "--json", json,
               "One JSON object per line, for a log shipper (with --summary, one object)");
    auto* summary_opt = add_switch(sub, "--summary", summary,
                                   "Counts by decision and reason, denials blocked and would-deny "
                                   "apart, the programs with the most verdicts, blocks and "
                                   "would-denies, and the verdicts per UTC hour");
    // The final 1 is the lowest count allowed. The dependency on --summary applies to a typed
    // --top only, so the preset 10 does not force a summary.
    add_u64(sub, "--top", top, "N", "Programs in each of the summary's lists", 1)
        ->default_str("10")
        ->needs(summary_opt);
  }
  Events take() const {
    Events e;
    e.data = data;
    // Both ends are counted back from one now. With now at 1700000000, "2 hours ago" is 1699992800
    // and "1 hour ago" is 1699996400, a window of exactly 3600 seconds that does not drift between
    // the two conversions.
    e.since = time_of(since_opt, since, *context);
    e.until = time_of(until_opt, until, *context);
    e.decision = given_as(decision_opt, decision, core::parse_decision);
    e.path_glob = given(path_opt, path);
    e.user = given(user_opt, user);
    // Three states: neither switch leaves the filter empty so both sorts of verdict are shown,
    // --enforced stores true and --not-enforced stores false. Storing the switch unconditionally
    // would turn "no filter" into "not enforced".
    if (enforced || not_enforced) e.enforced = enforced;
    e.json = json;
    e.summary = summary;
    e.top = u64_of(top);
    return e;
  }
};

struct DiffSlots {
  static constexpr char kName[] = "diff";
  static constexpr char kAbout[] =
      "Compare two policies (JSON or signed bundles): the rules added, removed and changed, by "
      "rule id, and the header (id, version, mode, default, not_after; issued_at is not "
      "compared). Exit status 0 when they are the same, 1 when they differ or one cannot be read";
  std::string from, to;

  void bind(CLI::App& sub) {
    // Positional arguments are filled in the order they are registered, so FROM has to come before
    // TO; swapping the two calls would report added rules as removed.
    sub.add_option("FROM", from, "The policy to compare from (policy JSON or policy.tvk)")
        ->required();
    sub.add_option("TO", to, "The policy to compare with (policy JSON or policy.tvk)")->required();
  }
  Diff take() const { return Diff{from, to}; }
};

struct RollbackSlots : DraftSlots {
  static constexpr char kName[] = "rollback";
  static constexpr char kAbout[] =
      "Draft a policy this host adopted before (from the history the agent keeps of the last "
      "adopted policies) as a new version above the one in force, ready for sign-policy";
  std::string to;

  void bind(CLI::App& sub, const ParseContext& ctx) {
    // Names the old version to fetch, not the number the draft will carry, which is a new one
    // above the version in force.
    add_u64(sub, "--to", to, "VERSION",
            "The version to return to (status lists the history's versions)")
        ->required();
    bind_draft(sub, ctx);
  }
  Rollback take() const { return Rollback{u64_of(to), out, data, trust()}; }
};

struct PruneSlots : DraftSlots {
  static constexpr char kName[] = "prune";
  static constexpr char kAbout[] =
      "Draft the policy in force without the hash allow rules that no verdict in the event log "
      "used for N days, listing what it removed; deny rules are kept (one that never fires is "
      "still on guard)";
  std::string days;

  void bind(CLI::App& sub, const ParseContext& ctx) {
    // The last two arguments are the bounds. Zero is left out because an empty window would
    // contain no verdicts, and every hash allow rule would then count as unused.
    add_u64(sub, "--unseen-days", days, "N",
            "Remove the hash allow rules no verdict used in the last N days (1 to 36500)", 1, 36500)
        ->required();
    bind_draft(sub, ctx);
  }
  Prune take() const { return Prune{u64_of(days), out, data, trust()}; }
};

// Three actions share one flat set of options, so the parser alone would accept any mix. The
// callback in bind sorts out which option belongs to which action once the action is known.
struct FleetSlots {
  static constexpr char kName[] = "fleet";
  static constexpr char kAbout[] =
      "Answers across hosts from a collector's copies of their event logs (DIR: one file per "
      "host, its chained lines as shipped): verify each chain with its gaps and last record, "
      "summarise the verdicts, or learn a draft from programs seen on many hosts";
  std::string action, dir, silent_after, policy, out, policy_id, version, summary;
  std::string top = "10";
  std::string min_hosts = "1";
  bool json = false;
  CLI::Option* silent_opt = nullptr;
  CLI::Option* policy_opt = nullptr;
  CLI::Option* policy_id_opt = nullptr;
  CLI::Option* version_opt = nullptr;
  CLI::Option* summary_opt = nullptr;
  const ParseContext* context = nullptr;

  // Used by the argument's check, by the callback and by take, so a new action word is added here,
  // and the callback then decides which options it accepts.
  static std::optional<Fleet::Action> parse_action(std::string_view text) {
    if (text == "verify") return Fleet::Action::kVerify;
    if (text == "summary") return Fleet::Action::kSummary;
    if (text == "learn") return Fleet::Action::kLearn;
    return std::nullopt;
  }

  void bind(CLI::App& sub, const ParseContext& ctx) {
    context = &ctx;
    sub.add_option("ACTION", action, "verify, summary or learn")
        ->required()
        ->type_name("ACTION")
        ->check(reads_as(parse_action, "expected verify, summary or learn"));
    sub.add_option("DIR", dir, "The collector's directory of per-host copies")
        ->required()
        ->type_name("DIR");
    add_switch(sub, "--json", json, "verify, summary: one JSON object instead of text");
    // The time given is a cut-off and not a duration: "1 day" becomes now minus 86400 seconds,
    // which take stores as silent_before.
    silent_opt = add_text(sub, "--silent-after", silent_after, "T",
                          fmt::format("verify: a host whose last record is older than T is silent: "
                                      "{}",
                                      kTimeHelp))
                     ->check(time_check(ctx));
    auto* top_opt =
        add_u64(sub, "--top", top, "N", "summary: denied programs listed", 1)->default_str("10");
    policy_opt = add_text(sub, "--policy", policy, "FILE",
                          "learn: the policy in force to start from (policy JSON or policy.tvk); "
                          "a fresh draft without it");
    auto* min_opt = add_u64(sub, "--min-hosts", min_hosts, "N",
                            "learn: draft a program seen on at least N hosts", 1)
                        ->default_str("1");
    // Not marked required, since that would demand it of verify and summary too; the callback asks
    // for it under learn.
    auto* out_opt = add_text(sub, "--out", out, "POLICY_JSON", "learn: the draft policy to write");
    policy_id_opt = add_text(sub, "--policy-id", policy_id, "ID",
                             "learn: identifier of the draft (default: that of --policy, or "
                             "learned)");
    version_opt = add_u64(sub, "--version", version, "N",
                          "learn: version of the draft (default: --policy's + 1, or 1)");
    summary_opt = add_text(sub, "--summary", summary, "FILE",
                           "learn: write the summary here instead of standard output");
    // Which option goes with which action, once the action is known.
    sub.parse_complete_callback([=, this] {
      // The option pointers are captured by value because this runs after bind has returned, when
      // its local variables are gone. The slots are reached through this.
      const auto act = parse_action(action);
      const auto only = [&](CLI::Option* o, Fleet::Action a, const char* name) {
        // Only typed options count, so the presets of --top and --min-hosts offend no action. For
        // "fleet verify DIR --top 5" the count is 1 and the action is not kSummary, so the error
        // names --top and says "only with fleet summary".
        if (o->count() > 0 && act != a) {
          throw CLI::ValidationError(o->get_name(), fmt::format("only with fleet {}", name));
        }
      };
      only(silent_opt, Fleet::Action::kVerify, "verify");
      only(top_opt, Fleet::Action::kSummary, "summary");
      for (CLI::Option* o :
           {policy_opt, min_opt, out_opt, policy_id_opt, version_opt, summary_opt}) {
        only(o, Fleet::Action::kLearn, "learn");
      }
      // Handled apart from the helper above, which ties an option to a single action, whereas
      // --json belongs to two and is barred from the third.
      if (act == Fleet::Action::kLearn && json) {
        throw CLI::ValidationError("--json", "not with fleet learn");
      }
      if (act == Fleet::Action::kLearn && out_opt->count() == 0) {
        throw CLI::RequiredError("--out");
      }
    });
  }
  Fleet take() const {
    Fleet f;
    // Dereferenced without a test because ACTION is required and its check admits just the words
    // parse_action knows.
    f.action = *parse_action(action);
    f.dir = dir;
    f.json = json;
    f.silent_before = time_of(silent_opt, silent_after, *context);
    // This and min_hosts hold their presets under actions that do not use them, and out is then
    // empty text, so the action decides which fields mean anything.
    f.top = u64_of(top);
    f.policy = given(policy_opt, policy);
    f.min_hosts = u64_of(min_hosts);
    f.out = out;
    f.policy_id = given(policy_id_opt, policy_id);
    f.version = cli::given_u64(version_opt, version);
    f.summary = given(summary_opt, summary);
    return f;
  }
};

}  // namespace

ParseContext parse_context(platform::Fs& fs, platform::Clock& clock,
                           const std::string& default_data_dir) {
  // The clock is read once per invocation, here. Taking it as a parameter, like the file system,
  // lets a caller fix the time and the directory and get repeatable parses.
  return ParseContext{clock.unix_now(), existing_data_dir(fs, default_data_dir)};
}

std::expected<Cli, ParseStop> parse_cli(std::span<const std::string> args,
                                        const ParseContext& context) {
  // The list of slots structs is the list of subcommands: a new one needs its struct here and its
  // command type in Cmd. The slots and their pointers to the context are needed only during this
  // call, since the command returned holds its own converted values.
  auto cmd =
      cli::parse_command_with<Cmd, KeygenSlots, SignPolicySlots, SignUpdateSlots, InspectSlots,
                              ValidateSlots, LearnSlots, AllowSlots, StatusSlots, ExplainSlots,
                              EventsSlots, DiffSlots, RollbackSlots, PruneSlots, FleetSlots>(
          kProgram, args, context);
  // The reason for stopping goes to the caller unchanged; nothing is printed and the process is
  // not ended here.
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  return Cli{std::move(*cmd)};
}

}  // namespace tervak::ctl
