/*
 * Turns the process arguments into one subcommand call. The arguments are first resolved to a
 * parsed command, either directly or through the System Extension's launch step, then the log is
 * installed, then the data directory is checked, and only then does the command run. A failure at
 * the parse or log step returns before any subcommand starts, while the data directory check only
 * warns.
 */
#include "agent/entry.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "agent/commands.h"
#include "agent/judge.h"
#include "cli/exit.h"
#include "cli/overloaded.h"
#include "platform/diag.h"

namespace tervak::agent {

namespace {

// Strips from the end only, so "bad flag\n\n" becomes "bad flag" and text made up of newlines
// becomes empty.
std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The command line, or the arguments file when launched as the System Extension. Only the
// command line's stops keep their help and usage kinds.
Result<Cli> command_line(std::span<const std::string> args, const MainSeam& seam) {
  // An empty std::function throws when called, so a seam without a path lookup counts as an
  // unknown path.
  const auto exe = seam.executable_path ? seam.executable_path() : std::nullopt;
  if (sysext::detect_launch_mode(args.size(), exe) != sysext::LaunchMode::kSystemExtension) {
    return cli::as_result(parse_cli(args));
  }
  TERVAK_ASSIGN_OR_RETURN(const std::vector<std::string> argv, sysext::launch(seam.launch));
  auto parsed = parse_cli(argv);
  // Building a new Error from the message alone drops the parse stop's kind.
  if (!parsed) return fail(Error(without_trailing_newlines(std::move(parsed.error().message))));
  return std::move(*parsed);
}

}  // namespace

std::optional<std::string> default_data_warning(const Common& common, platform::Fs& fs,
                                                const std::string& service_data) {
  // The lstat does not follow links, so even a dangling link at the default path counts as present
  // and silences the warning.
  if (common.data != kDefaultData || fs.lstat(common.data)) return std::nullopt;
  const auto service = fs.stat(service_data);
  if (!service || !S_ISDIR(service->st_mode)) return std::nullopt;
  return fmt::format(
      "WARN {}: {} does not exist; the service's data directory is {} (give --data {} to use "
      "it)\n",
      kEnforcerLogTarget, kDefaultData, service_data, service_data);
}

bool install_diagnostic_log() { return diag::install(std::getenv("TERVAK_LOG"), ::isatty(1) == 1); }

Result<void> run_main(std::span<const std::string> args, const MainSeam& seam) {
  TERVAK_ASSIGN_OR_RETURN(const Cli parsed, command_line(args, seam));
  if (!seam.install_log()) return fail("Unable to install global subscriber");
  if (diag::enabled(diag::Level::kWarn, kEnforcerLogTarget)) {
    if (auto warning = default_data_warning(common_of(parsed.command), platform::real_fs())) {
      std::fwrite(warning->data(), 1, warning->size(), stderr);
      std::fflush(stderr);
    }
  }
  auto result = dispatch(parsed);
  // Subcommand errors pass through as_failure because the help and usage exit statuses belong to
  // the parse alone.
  if (!result) return fail(cli::as_failure(std::move(result.error())));
  return {};
}

Result<void> dispatch(const Cli& parsed) {
  // With no catch-all lambda, a new command type needs its own handler here to compile.
  return std::visit(cli::Overloaded{
                        [](const Run& c) { return cmd_run(c); },
                        [](const Eval& c) { return cmd_eval(c); },
                        [](const Status& c) { return cmd_status(c); },
                        [](const VerifyLog& c) { return cmd_verify_log(c); },
                        [](const Watch& c) { return cmd_watch(c); },
                        [](const StageUpdate& c) { return cmd_stage_update(c); },
                        [](const Enforce& c) { return cmd_enforce(c); },
                    },
                    parsed.command);
}

}  // namespace tervak::agent
