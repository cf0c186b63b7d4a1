// The command line of tervak-ctl: the parsed value (`Cli` and one struct per subcommand) and its
// parser. It follows the conventions both programs share (cli/program.h): parsing is a pure
// function of the argument vector (it neither prints nor exits), values may be written `--name
// value` or `--name=value`, `-h`/`--help` work everywhere and `-V`/`--version` at the top. Every
// value is checked here, so a command body only ever sees well-formed options: numbers in range,
// known capability and mode names, a key name that is a plain file name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cli/program.h"
#include "core/policy.h"
#include "core/trust.h"
#include "ctl/data_dir.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tervak::ctl {

inline constexpr char kProgramName[] = "tervak-ctl";

struct Keygen {
  std::string out_dir;
  std::string name;
  core::AnchorCaps caps;  // from --kinds and --max-mode; unrestricted when neither is given
  bool force = false;
  bool operator==(const Keygen&) const = default;
};

struct SignPolicy {
  std::string key;
  std::string in;
  std::string out;
  std::optional<uint64_t> version = {};  // signed as this version instead of the JSON's
  bool bump = false;                     // signed as the JSON's version + 1
  bool force = false;  // signed despite what validate calls an error (warned about instead)
  bool operator==(const SignPolicy&) const = default;
};

struct SignUpdate {
  std::string key;
  std::string artifact;
  std::string package_id;
  uint64_t version = 0;
  std::string agent_version;
  std::string os;
  std::string arch;
  uint64_t min_installed_version = 0;
  std::optional<int64_t> not_before;
  std::optional<int64_t> not_after;
  std::string out;
  bool operator==(const SignUpdate&) const = default;
};

// Which kind of document a bundle is read as: given, or worked out from the bundle.
enum class KindChoice : uint8_t { kAuto, kPolicy, kUpdate };

struct Inspect {
  std::string file;
  std::optional<std::string> trust_dir;
  KindChoice kind = KindChoice::kAuto;
  bool operator==(const Inspect&) const = default;
};

struct Validate {
  std::string file;
  std::optional<std::string> trust_dir;
  KindChoice kind = KindChoice::kAuto;
  bool operator==(const Validate&) const = default;
};

// learn: the spool's learn candidates merged into a draft policy of hash allow rules.
struct Learn {
  std::optional<std::string> spool = {};  // the report spool's learn candidates
  std::optional<std::string> data = {};   // the agent's data directory: its event log and policy
  std::optional<std::string> trust_dir = {};  // <data>/trust when absent, as the agent has it
  std::optional<int64_t> since = {};          // only sightings at or after this time
  std::string out = {};
  std::optional<std::string> policy_id = {};  // the policy in force's id when absent
  std::optional<uint64_t> version = {};       // the policy in force's version + 1 when absent
  std::optional<std::string> summary = {};    // the summary's file; standard output when absent
  bool include_blocked = false;               // also draft programs the agent blocked under enforce
  bool operator==(const Learn&) const = default;
};

// allow --event: the policy in force plus an allow rule for the file of one logged verdict.
struct Allow {
  uint64_t event = 0;  // the verdict's seq in the event log
  std::string out = {};
  std::string data = {};
  std::optional<std::string> trust_dir = {};  // <data>/trust when absent, as the agent has it
  bool operator==(const Allow&) const = default;
};

// status --data: the read-only view of a data directory, safe beside a running agent.
struct Status {
  std::string data;
  std::optional<std::string> inbox;
  std::optional<std::string> trust_dir;  // <data>/trust when absent, as the agent has it
  bool json = false;                     // one JSON object (ctl/status_json.h) instead of text
  bool operator==(const Status&) const = default;
};

// explain: how the agent's engine reaches its verdict on one subject, given (`path` and what
// follows) or as recorded under `event` in the log of `data`. The parser guarantees: `event`
// or a non-empty `path`, never both; `data` whenever `event` is set or `policy` is not.
struct Explain {
  std::optional<std::string> policy;  // policy.tvk or policy JSON; else the policy in force
  std::string path;
  std::optional<std::string> hash;  // 64 hex digits, checked by the command as eval checks it
  std::optional<std::string> file;  // a file to hash as the agent would
  std::optional<std::string> publisher;
  bool verified = false;
  core::Surface surface = core::Surface::kExec;
  std::optional<std::string> data = {};  // the agent's data directory
  std::optional<uint64_t> event = {};    // the seq of a recorded verdict
  bool operator==(const Explain&) const = default;
};

// events: the event log, verified as it is read.
struct Events {
  std::string data = {};
  std::optional<int64_t> since = {};
  std::optional<int64_t> until = {};
  std::optional<core::Decision> decision = {};
  std::optional<std::string> path_glob = {};
  bool json = false;
  bool summary = false;               // one summary of the selected verdicts instead of a line each
  uint64_t top = 10;                  // entries in each of the summary's lists
  std::optional<bool> enforced = {};  // only verdicts the agent acted on (true) or did not
  std::optional<std::string> user = {};  // only execs this user ran (a name or an id)
  bool operator==(const Events&) const = default;
};

// diff: two policies (JSON or signed bundles) compared, header and rules.
struct Diff {
  std::string from;
  std::string to;
  bool operator==(const Diff&) const = default;
};

// rollback --to: a policy this host adopted before, drafted as a new, higher version.
struct Rollback {
  uint64_t to = 0;  // the version in the history of adopted policies
  std::string out = {};
  std::string data = {};
  std::optional<std::string> trust_dir = {};  // <data>/trust when absent, as the agent has it
  bool operator==(const Rollback&) const = default;
};

// prune --unseen-days: the policy in force without the hash allow rules no verdict used lately.
struct Prune {
  uint64_t unseen_days = 0;  // 1 to 36500
  std::string out = {};
  std::string data = {};
  std::optional<std::string> trust_dir = {};  // <data>/trust when absent, as the agent has it
  bool operator==(const Prune&) const = default;
};

// fleet: answers across hosts from a collector's copies of their event logs, one file per host
// in `dir` (ctl/fleet_copy.h says what a copy may be). The parser guarantees that each option is
// given only with the action it belongs to, and `out` with learn.
struct Fleet {
  enum class Action : uint8_t { kVerify, kSummary, kLearn };
  Action action = Action::kVerify;
  std::string dir = {};
  bool json = false;
  // verify: a host whose last record is older than this is silent.
  std::optional<int64_t> silent_before = {};
  // summary: entries in the list of denied programs.
  uint64_t top = 10;
  // learn: the draft starts from this policy (JSON or bundle); a fresh one without it.
  std::optional<std::string> policy = {};
  uint64_t min_hosts = 1;  // a program is drafted once seen on this many hosts
  std::string out = {};
  std::optional<std::string> policy_id = {};
  std::optional<uint64_t> version = {};
  std::optional<std::string> summary = {};
  bool operator==(const Fleet&) const = default;
};

using Cmd = std::variant<Keygen, SignPolicy, SignUpdate, Inspect, Validate, Learn, Allow, Status,
                         Explain, Events, Diff, Rollback, Prune, Fleet>;

struct Cli {
  Cmd command;
  bool operator==(const Cli&) const = default;
};

// Why parsing produced no Cli: a usage error (exit status 2) or help/version text (0).
using cli::ParseStop;

// What the command line's defaults depend on, read once before parsing so that parsing stays a
// function of the arguments and this.
struct ParseContext {
  // The instant relative times ("2 hours ago") count back from, Unix seconds.
  int64_t now = 0;
  // The --data of a command that is not given one; without it --data is required.
  std::optional<std::string> default_data = {};
};

// `clock`'s time and, when it exists, `default_data_dir` (see data_dir.h).
ParseContext parse_context(platform::Fs& fs, platform::Clock& clock,
                           const std::string& default_data_dir = kDefaultDataDir);

// Parses a whole argument vector, program name first (ignored).
std::expected<Cli, ParseStop> parse_cli(std::span<const std::string> args,
                                        const ParseContext& context = {});

}  // namespace tervak::ctl
