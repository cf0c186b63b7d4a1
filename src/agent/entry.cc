#include "agent/entry.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <variant>

#include "agent/commands.h"
#include "platform/diag.h"

namespace tervak::agent {

namespace {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for clang 14, which does not deduce an aggregate's template arguments.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The wrapper gives kHelp and kUsage their own exit statuses; an error from anywhere but the
// command-line parse must not claim them.
Error as_failure(Error e) {
  if (e.kind() != ErrorKind::kHelp && e.kind() != ErrorKind::kUsage) return e;
  const auto& chain = e.chain();
  Error out(chain.back());
  for (size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(chain[i]);
  return out;
}

}  // namespace

bool install_diagnostic_log() { return diag::install(std::getenv("TERVAK_LOG"), ::isatty(1) == 1); }

Result<void> run_main(std::span<const std::string> args, const MainSeam& seam) {
  const auto exe = seam.executable_path ? seam.executable_path() : std::nullopt;
  std::expected<Cli, ParseStop> cli;
  if (sysext::detect_launch_mode(args.size(), exe) == sysext::LaunchMode::kSystemExtension) {
    auto argv = sysext::launch(seam.launch);
    if (!argv) return std::unexpected(std::move(argv.error()));
    cli = parse_cli(*argv);
    if (!cli) return fail(Error(without_trailing_newlines(std::move(cli.error().message))));
  } else {
    cli = parse_cli(args);
    if (!cli) {
      const ErrorKind kind =
          cli.error().kind == ParseStop::Kind::kHelp ? ErrorKind::kHelp : ErrorKind::kUsage;
      return fail(Error(std::move(cli.error().text), kind));
    }
  }
  if (!seam.install_log()) return fail("Unable to install global subscriber");
  auto result = dispatch(*cli);
  if (!result) return std::unexpected(as_failure(std::move(result.error())));
  return {};
}

Result<void> dispatch(const Cli& cli) {
  return std::visit(Overloaded{
                        [](const Run& c) { return cmd_run(c); },
                        [](const Eval& c) { return cmd_eval(c); },
                        [](const Status& c) { return cmd_status(c); },
                        [](const VerifyLog& c) { return cmd_verify_log(c); },
                        [](const Watch& c) { return cmd_watch(c); },
                        [](const StageUpdate& c) { return cmd_stage_update(c); },
                        [](const Enforce& c) { return cmd_enforce(c); },
                    },
                    cli.command);
}

}  // namespace tervak::agent
