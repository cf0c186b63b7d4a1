// The help layout of both command lines: description, usage line, subcommands with their help
// lines, then every option with its value name, help text, default and aliases. Help texts are
// never wrapped, so each stays on one line as written.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

namespace tervak::cli {

// The formatter installed on the top-level command; subcommands inherit it.
std::shared_ptr<CLI::FormatterBase> make_help_formatter();

// "Usage: <name> [OPTIONS] --required <VALUE> [POSITIONAL] <COMMAND>" for `app`, without a
// newline. `name` is the full command path ("tervak-enforcer eval").
std::string usage_line(const CLI::App& app, const std::string& name);

// "<VALUE_NAME>": how an option's value is shown in help, usage and usage errors.
std::string value_label(const CLI::Option& opt);

}  // namespace tervak::cli
