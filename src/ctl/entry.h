// The front door of tervak-ctl: parse, then run one subcommand. The process wrapper (main.cc)
// turns the result into output and an exit status as cli/exit.h describes (kHelp 0, kUsage 2,
// any other error 1); only the command-line parse produces kHelp and kUsage.
#pragma once

#include <span>
#include <string>

#include "core/error.h"
#include "ctl/cli.h"
#include "ctl/commands.h"

namespace tervak::ctl {

// Runs the program on the process arguments (program name first; may be empty) with the real
// file system, clock, standard streams and trust-directory loader; a command's --data defaults
// to kDefaultDataDir when that exists (data_dir.h).
Result<void> run_main(std::span<const std::string> args);

// Runs the chosen subcommand in `env`.
Result<void> dispatch(const Cli& cli, Env& env);

}  // namespace tervak::ctl
