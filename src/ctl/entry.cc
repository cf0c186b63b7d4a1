#include "ctl/entry.h"

#include <cstdlib>
#include <iostream>
#include <variant>

#include "platform/diag.h"

namespace tervak::ctl {

namespace {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for clang 14, which does not deduce an aggregate's template arguments.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Only the command-line parse may claim the help and usage exit statuses.
Error as_failure(Error e) {
  if (e.kind() != ErrorKind::kHelp && e.kind() != ErrorKind::kUsage) return e;
  const auto& chain = e.chain();
  Error out(chain.back());
  for (size_t i = chain.size() - 1; i-- > 0;) out = std::move(out).context(chain[i]);
  return out;
}

}  // namespace

Result<void> dispatch(const Cli& cli, Env& env) {
  return std::visit(Overloaded{
                        [&](const Keygen& c) { return cmd_keygen(c, env); },
                        [&](const SignPolicy& c) { return cmd_sign_policy(c, env); },
                        [&](const SignUpdate& c) { return cmd_sign_update(c, env); },
                        [&](const Inspect& c) { return cmd_inspect(c, env); },
                        [&](const Validate& c) { return cmd_validate(c, env); },
                        [&](const Learn& c) { return cmd_learn(c, env); },
                        [&](const Status& c) { return cmd_status(c, env); },
                        [&](const Explain& c) { return cmd_explain(c, env); },
                        [&](const Events& c) { return cmd_events(c, env); },
                    },
                    cli.command);
}

Result<void> run_main(std::span<const std::string> args) {
  auto cli = parse_cli(args);
  if (!cli) {
    const ErrorKind kind =
        cli.error().kind == ParseStop::Kind::kHelp ? ErrorKind::kHelp : ErrorKind::kUsage;
    return fail(Error(std::move(cli.error().text), kind));
  }
  // Loading a trust directory logs what the agent would log about skipped keys; show warnings
  // unless TERVAK_LOG asks for more or less.
  const char* filter = std::getenv("TERVAK_LOG");
  diag::install(filter != nullptr ? filter : "warn", false);

  Env env{platform::real_fs(), platform::real_clock(), std::cout, std::cerr,
          default_anchor_loader()};
  auto result = dispatch(*cli, env);
  std::cout.flush();
  if (!result) return std::unexpected(as_failure(std::move(result.error())));
  return {};
}

}  // namespace tervak::ctl
