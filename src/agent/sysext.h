// The System Extension launch mode of tervak-enforcer.
//
// When macOS starts the agent as the executable of its System Extension it passes no arguments.
// The agent then sends all of its output to a log file and takes its arguments from a
// root-owned file, one argument per line, always running `enforce`. Every check here refuses to
// start rather than guess: the argument file decides what the kernel-facing enforcer does, so
// only root may have written it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tervak::agent::sysext {

inline constexpr char kLogPath[] = "/var/log/tervak-es.log";
inline constexpr char kArgsPath[] = "/Library/Tervak/enforce.args";
// A path containing this is inside an extension bundle.
inline constexpr char kBundleMarker[] = ".systemextension/Contents/MacOS/";

enum class LaunchMode { kCommandLine, kSystemExtension };

// The path of the running executable as the operating system reports it, or nullopt when it
// cannot be learned.
std::optional<std::string> current_executable_path();

// The System Extension mode needs both: the program name alone (argc == 1) and an executable
// path inside an extension bundle. Anything else, an unknown path included, is the command-line
// mode.
LaunchMode detect_launch_mode(size_t argc, const std::optional<std::string>& executable_path);

// The argument vector from the argument file's text: "tervak-enforcer", "enforce", then one
// argument per line. Lines are split at line feeds, trimmed of Unicode white space (a carriage
// return included); empty lines and lines starting with '#' are skipped. No quoting, no
// splitting at spaces.
std::vector<std::string> parse_args(std::string_view text);

// Where the launch reads and writes. Production uses the defaults; tests point them into a
// temporary directory and pass scratch descriptors instead of the process's own 1 and 2.
struct LaunchSeam {
  std::string log_path = kLogPath;
  std::string args_path = kArgsPath;
  int stdout_fd = 1;
  int stderr_fd = 2;
};

// The launch up to the argument vector: opens the log file (appending, created 0600, never
// through a symbolic link) and moves standard output and standard error onto it, then vets and
// reads the argument file and returns `parse_args` of its text. The first failure is returned;
// failures after the redirection are therefore printed into the log file by the caller.
Result<std::vector<std::string>> launch(const LaunchSeam& seam = {});

}  // namespace tervak::agent::sysext
