// The front door of tervak-enforcer: launch-mode detection, parsing, the diagnostic log and
// dispatch to one subcommand. The process wrapper (main.cc) only turns the result into output
// and an exit status, as cli/exit.h describes (kHelp 0, kUsage 2, any other error 1). Only the
// command-line parse produces kHelp and kUsage; in the System Extension mode a parse stop, help
// and version included, is an ordinary error, and so is any subcommand failure.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "agent/cli.h"
#include "agent/sysext.h"
#include "core/error.h"
#include "platform/fs.h"

namespace tervak::agent {

// The data directory of the service the package installs.
inline constexpr char kServiceData[] = "/var/lib/tervak";

// A command left on the default --data where no such directory exists, on a host where the
// service's does, most likely meant the service's: the warning line (for standard error, so
// standard output stays what the command prints) that names it. Nothing otherwise; the command
// itself still uses the default.
std::optional<std::string> default_data_warning(const Common& common, platform::Fs& fs,
                                                const std::string& service_data = kServiceData);

// Installs the diagnostic log with the filter from TERVAK_LOG, colour when standard output is a
// terminal. False when a log was installed already in this process.
bool install_diagnostic_log();

// What `run_main` takes from the process. Production uses the defaults; tests replace them.
struct MainSeam {
  std::function<std::optional<std::string>()> executable_path = sysext::current_executable_path;
  sysext::LaunchSeam launch;
  std::function<bool()> install_log = install_diagnostic_log;
};

// Runs the program on the process arguments (program name first; may be empty).
Result<void> run_main(std::span<const std::string> args, const MainSeam& seam = {});

// Runs the chosen subcommand; its result is the program's.
Result<void> dispatch(const Cli& cli);

}  // namespace tervak::agent
