#include "agent/cli_help.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace tervak::agent {

namespace {

bool is_flag(const CLI::Option& opt) { return opt.get_items_expected_max() == 0; }

std::string value_label(const CLI::Option& opt) { return "<" + opt.get_type_name() + ">"; }

// "-h, --help" or "    --data <DATA>": long names line up whether or not a short one exists.
std::string option_label(const CLI::Option& opt) {
  if (opt.get_positional()) {
    return "[" + opt.get_name() + "]";
  }
  std::string out;
  const auto& shorts = opt.get_snames();
  out += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  out += "--" + opt.get_lnames().front();
  if (!is_flag(opt)) out += " " + value_label(opt);
  return out;
}

std::string option_help(const CLI::Option& opt) {
  std::string out = opt.get_description();
  auto append = [&out](const std::string& s) {
    if (!out.empty()) out += ' ';
    out += s;
  };
  if (!opt.get_default_str().empty()) append("[default: " + opt.get_default_str() + "]");
  const auto& longs = opt.get_lnames();
  if (longs.size() > 1) {
    std::vector<std::string> aliases;
    for (size_t i = 1; i < longs.size(); ++i) aliases.push_back("--" + longs[i]);
    append(fmt::format("[aliases: {}]", fmt::join(aliases, ", ")));
  }
  return out;
}

// Options in definition order, the built-in help and version flags last.
std::vector<const CLI::Option*> listed_options(const CLI::App& app) {
  std::vector<const CLI::Option*> out;
  const CLI::Option* help = app.get_help_ptr();
  const CLI::Option* version = app.get_version_ptr();
  for (const CLI::Option* opt : app.get_options()) {
    if (opt != help && opt != version && !opt->get_positional()) out.push_back(opt);
  }
  if (help != nullptr) out.push_back(help);
  if (version != nullptr) out.push_back(version);
  return out;
}

std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
  return out;
}

class HelpFormatter final : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out;
    if (!app->get_description().empty()) out += app->get_description() + "\n\n";
    out += usage_line(*app, name) + "\n";

    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::App* sub : app->get_subcommands({})) {
      rows.emplace_back(sub->get_name(), sub->get_description());
    }
    if (!rows.empty()) out += "\nCommands:\n" + table(rows);

    rows.clear();
    for (const CLI::Option* opt : app->get_options()) {
      if (opt->get_positional()) rows.emplace_back(option_label(*opt), opt->get_description());
    }
    if (!rows.empty()) out += "\nArguments:\n" + table(rows);

    rows.clear();
    for (const CLI::Option* opt : listed_options(*app)) {
      rows.emplace_back(option_label(*opt), option_help(*opt));
    }
    if (!rows.empty()) out += "\nOptions:\n" + table(rows);
    return out;
  }
};

}  // namespace

std::shared_ptr<CLI::FormatterBase> make_help_formatter() {
  return std::make_shared<HelpFormatter>();
}

std::string usage_line(const CLI::App& app, const std::string& name) {
  std::string out = "Usage: " + name;
  bool optional_options = false;
  std::string required;
  std::string positionals;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional()) {
      positionals += " " + option_label(*opt);
    } else if (opt->get_required()) {
      required += " --" + opt->get_lnames().front();
      if (!is_flag(*opt)) required += " " + value_label(*opt);
    } else {
      optional_options = true;
    }
  }
  if (optional_options) out += " [OPTIONS]";
  out += required + positionals;
  if (!app.get_subcommands({}).empty()) out += " <COMMAND>";
  return out;
}

namespace {

std::unexpected<ParseStop> help_stop(std::string text) {
  return std::unexpected(ParseStop{ParseStop::Kind::kHelp, text, text});
}

// The message with the usage of `at`, the (sub)command whose arguments were at fault.
std::unexpected<ParseStop> usage_stop_at(const CLI::App& at, const std::string& name,
                                         std::string message) {
  std::string text = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                                 message, usage_line(at, name));
  return std::unexpected(ParseStop{ParseStop::Kind::kUsage, std::move(message), std::move(text)});
}

// The same for the (sub)command being parsed when the parser failed.
std::unexpected<ParseStop> usage_stop(const CLI::App& app, const std::string& program,
                                      std::string message) {
  if (const auto chosen = app.get_subcommands(); !chosen.empty()) {
    return usage_stop_at(*chosen.front(), program + " " + chosen.front()->get_name(),
                         std::move(message));
  }
  return usage_stop_at(app, program, std::move(message));
}

// A word beginning with "-" right after an option that takes a value is the next option, never
// that value: "--data --inbox x" lacks the value of --data rather than storing "--inbox" in it,
// and a mistyped "-x" cannot slip into a path. "--data=-x" still gives "-x". The parser alone
// would take a word such as "-1" or "-" as the value, so the command line is walked once first.
std::optional<std::unexpected<ParseStop>> value_taken_by_option(const CLI::App& app,
                                                                const std::string& program,
                                                                std::span<const std::string> args) {
  const CLI::App* at = &app;
  std::string name = program;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (at == &app) {
      const CLI::App* sub = nullptr;
      for (const CLI::App* s : app.get_subcommands({})) {
        if (s->get_name() == word) sub = s;
      }
      if (sub != nullptr) {
        at = sub;
        name = program + " " + sub->get_name();
        continue;
      }
    }
    if (!word.starts_with("--") || word.find('=') != std::string::npos) continue;
    const CLI::Option* opt = at->get_option_no_throw(word);
    if (opt == nullptr || opt->get_items_expected_max() == 0) continue;
    if (i + 1 < args.size() && args[i + 1].starts_with('-')) {
      return usage_stop_at(*at, name,
                           fmt::format("a value is required for '--{} {}' but none was supplied",
                                       opt->get_lnames().front(), value_label(*opt)));
    }
    ++i;  // the value: never a subcommand or an option
  }
  return std::nullopt;
}

// "A subcommand is required" hides the usual cause: a misspelt subcommand or an option given
// before one. Name the first argument that went unrecognised instead.
std::string missing_subcommand_message(const CLI::App& app, const CLI::RequiredError& e) {
  if (!app.get_subcommands().empty()) return e.what();
  const std::vector<std::string> rest = app.remaining();
  if (rest.empty()) return e.what();
  if (rest.front().starts_with('-')) return fmt::format("unexpected argument '{}'", rest.front());
  return fmt::format("unrecognized subcommand '{}'", rest.front());
}

std::expected<const CLI::App*, ParseStop> help_for_topic(const CLI::App& app,
                                                         const std::string& program,
                                                         const std::string& topic) {
  // Not app.help(): that describes the subcommand chosen, which here is `help` itself.
  if (topic.empty()) {
    return help_stop(app.get_formatter()->make_help(&app, program, CLI::AppFormatMode::Normal));
  }
  for (const CLI::App* s : app.get_subcommands({})) {
    if (s->get_name() == topic) return help_stop(s->help(program));
  }
  return usage_stop(app, program, fmt::format("unrecognized subcommand '{}'", topic));
}

}  // namespace

std::expected<const CLI::App*, ParseStop> parse_subcommand(CLI::App& app,
                                                           const std::string& program,
                                                           const CLI::App* help,
                                                           const std::string& help_topic,
                                                           std::span<const std::string> args) {
  if (args.size() <= 1) {
    return std::unexpected(
        ParseStop{ParseStop::Kind::kUsage, "a subcommand is required", app.help()});
  }
  if (auto stop = value_taken_by_option(app, program, args)) return std::move(*stop);
  // The parser consumes its input from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return help_stop(app.help());
  } catch (const CLI::CallForVersion& e) {
    return help_stop(std::string(e.what()) + "\n");
  } catch (const CLI::RequiredError& e) {
    return usage_stop(app, program, missing_subcommand_message(app, e));
  } catch (const CLI::Error& e) {
    return usage_stop(app, program, e.what());
  }
  const CLI::App* chosen = app.get_subcommands().front();
  if (chosen == help) return help_for_topic(app, program, help_topic);
  return chosen;
}

}  // namespace tervak::agent
