// The help layout of the command line: description, usage line, subcommands with their help
// lines, then every option with its value name, help text, default and aliases. Help texts are
// never wrapped, so each stays on one line as written.
#pragma once

#include <CLI/CLI.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "agent/parse_stop.h"

namespace tervak::agent {

// The formatter installed on the top-level app; subcommands inherit it.
std::shared_ptr<CLI::FormatterBase> make_help_formatter();

// "Usage: <name> [OPTIONS] --required <VALUE> <COMMAND>" for `app`, without a newline. `name`
// is the full command path ("tervak-enforcer eval").
std::string usage_line(const CLI::App& app, const std::string& name);

// Runs `app` (a program's top-level command) over `args` (argv[0] first, ignored) and returns
// the subcommand chosen, or why there is none: help or version asked for (kHelp), or a usage
// error carrying the usage of the (sub)command at fault (kUsage). `help` is the program's
// `help` subcommand and `help_topic` the value its COMMAND argument is bound to; asking for help
// that way is answered here too. `program` names the program in help and usage.
// With `negative_numbers`, a word such as "-5" after an option that takes a value is that value
// (the operator's tool takes signed Unix times); otherwise every word beginning with "-" there is
// the next option.
std::expected<const CLI::App*, ParseStop> parse_subcommand(
    CLI::App& app, const std::string& program, const CLI::App* help, const std::string& help_topic,
    std::span<const std::string> args, bool negative_numbers = false);

}  // namespace tervak::agent
