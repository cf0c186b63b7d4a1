#include "ctl/entry.h"

#include <cstdlib>
#include <iostream>
#include <variant>

#include "cli/exit.h"
#include "cli/overloaded.h"
#include "platform/diag.h"

namespace tervak::ctl {

Result<void> dispatch(const Cli& parsed, Env& env) {
  return std::visit(cli::Overloaded{
                        [&](const Keygen& c) { return cmd_keygen(c, env); },
                        [&](const SignPolicy& c) { return cmd_sign_policy(c, env); },
                        [&](const SignUpdate& c) { return cmd_sign_update(c, env); },
                        [&](const Inspect& c) { return cmd_inspect(c, env); },
                        [&](const Validate& c) { return cmd_validate(c, env); },
                        [&](const Learn& c) { return cmd_learn(c, env); },
                        [&](const Allow& c) { return cmd_allow(c, env); },
                        [&](const Status& c) { return cmd_status(c, env); },
                        [&](const Explain& c) { return cmd_explain(c, env); },
                        [&](const Events& c) { return cmd_events(c, env); },
                        [&](const Diff& c) { return cmd_diff(c, env); },
                        [&](const Rollback& c) { return cmd_rollback(c, env); },
                        [&](const Prune& c) { return cmd_prune(c, env); },
                        [&](const Fleet& c) { return cmd_fleet(c, env); },
                    },
                    parsed.command);
}

Result<void> run_main(std::span<const std::string> args) {
  // The clock is read once, so every relative time on the command line counts back from the
  // same instant.
  const ParseContext context = parse_context(platform::real_fs(), platform::real_clock());
  TERVAK_ASSIGN_OR_RETURN(const Cli parsed, cli::as_result(parse_cli(args, context)));
  // Loading a trust directory logs what the agent would log about skipped keys; show warnings
  // unless TERVAK_LOG asks for more or less.
  const char* filter = std::getenv("TERVAK_LOG");
  diag::install(filter != nullptr ? filter : "warn", false);

  Env env{platform::real_fs(), platform::real_clock(), std::cout, std::cerr,
          default_anchor_loader()};
  auto result = dispatch(parsed, env);
  std::cout.flush();
  if (!result) return fail(cli::as_failure(std::move(result.error())));
  return {};
}

}  // namespace tervak::ctl
