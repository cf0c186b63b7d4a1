// The command line of tervak-enforcer: the parsed value (`Cli`, `Cmd`, `Common`) and its parser.
//
// The grammar is fixed: seven subcommands, each taking the common options and its own, under the
// conventions both programs share (cli/program.h): `-h` and `--help` everywhere, `-V`/`--version`
// at the top, a `help` subcommand, `--name value` or `--name=value`. Parsing is a pure function of
// the argument vector: it neither prints nor exits, so the caller decides where text goes and
// which status follows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cli/program.h"
#include "cli/values.h"
#include "core/error.h"
#include "core/policy.h"
#include "eventlog/event_log.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tervak::state {
class Store;
}  // namespace tervak::state

namespace tervak::agent {

using cli::ParseStop;
// The surface named on the command line or in a spool line.
using cli::parse_surface;
using state::Store;

inline constexpr char kProgramName[] = "tervak-enforcer";
inline constexpr char kDefaultData[] = "./tervak-data";
inline constexpr char kDefaultInbox[] = "./tervak-inbox";

// Options accepted by every subcommand. An absent optional means "not given"; its meaning then
// belongs to the code that uses it (e.g. no trust_dir means <data>/trust).
struct Common {
  std::string data = kDefaultData;
  std::string inbox = kDefaultInbox;
  std::optional<std::string> trust_dir;
  std::optional<uint64_t> max_log_bytes;
  std::optional<uint64_t> retain_days;   // 1 to 36500 inclusive when present
  std::optional<uint64_t> retain_bytes;  // at least 1 when present
  std::optional<std::string> reader_group;

  // The event log's options from these options: the rotation threshold (the log's default when
  // not given), retention limits only when given, and `reader_group`, the group id the store
  // resolved at start-up (the name is never resolved twice).
  eventlog::LogOptions log_options(std::optional<gid_t> reader_group) const;
  // Opens the event log of `data` against the store's reader group and high-water count
  // `log_hwm`. The log's errors (a log shorter than the high-water count, a bad tail) are
  // returned unchanged; they are fatal for the subcommand. Defined with the command context.
  Result<eventlog::EventLog> open_log(const Store& store, platform::Fs& fs = platform::real_fs(),
                                      platform::Clock& clock = platform::real_clock()) const;

  bool operator==(const Common&) const = default;
};

struct Run {
  Common common;
  bool operator==(const Run&) const = default;
};
struct Eval {
  Common common;
  std::string surface;
  std::string path;
  std::optional<std::string> hash;
  std::optional<std::string> publisher;
  bool assume_verified = false;
  bool operator==(const Eval&) const = default;
};
struct Status {
  Common common;
  bool operator==(const Status&) const = default;
};
struct VerifyLog {
  Common common;
  bool operator==(const VerifyLog&) const = default;
};
struct Watch {
  Common common;
  std::optional<std::string> replay;
  std::optional<uint64_t> max;
  bool operator==(const Watch&) const = default;
};
struct StageUpdate {
  Common common;
  std::string artifact;
  uint64_t installed_version = 0;
  bool operator==(const StageUpdate&) const = default;
};
struct Enforce {
  Common common;
  bool os_allow = false;
  bool observe = false;
  std::optional<uint64_t> max;
  // Where the metrics for node_exporter's textfile collector go (agent/metrics_file.h); none
  // written without it.
  std::optional<std::string> metrics_file = {};
  bool operator==(const Enforce&) const = default;
};

// In help order.
using Cmd = std::variant<Run, Eval, Status, VerifyLog, Watch, StageUpdate, Enforce>;

struct Cli {
  Cmd command;
  bool operator==(const Cli&) const = default;
};

const Common& common_of(const Cmd& cmd);

// Parses a whole argument vector, program name first (its value is ignored; the program is
// always named tervak-enforcer in help and usage). An empty vector is treated as no arguments.
std::expected<Cli, ParseStop> parse_cli(std::span<const std::string> args);

}  // namespace tervak::agent
