#include "cli/program.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "cli/help.h"
#include "core/build_info.h"

namespace tervak::cli {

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
                                                                std::span<const std::string> args,
                                                                bool negative_numbers) {
  const auto is_negative_number = [](std::string_view w) {
    return w.size() > 1 && w[0] == '-' &&
           w.find_first_not_of("0123456789", 1) == std::string_view::npos;
  };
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
    if (i + 1 < args.size() && args[i + 1].starts_with('-') &&
        !(negative_numbers && is_negative_number(args[i + 1]))) {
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

TopLevel::TopLevel(const Program& program) : program_(program), app_(program.about, program.name) {
  app_.formatter(make_help_formatter());
  app_.set_help_flag("-h,--help", "Print help");
  app_.set_version_flag("-V,--version", fmt::format("{} {}", program.name, core::kAgentVersion),
                        "Print version");
  app_.require_subcommand(1);
}

CLI::App& TopLevel::add_subcommand(const std::string& name, const std::string& about) {
  return *app_.add_subcommand(name, about);
}

std::expected<const CLI::App*, ParseStop> TopLevel::parse(std::span<const std::string> args) {
  if (help_ == nullptr) {
    help_ =
        app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_->add_option("COMMAND", help_topic_, "Print help for the subcommand(s)");
  }
  const std::string program = program_.name;
  if (args.size() <= 1) {
    return std::unexpected(
        ParseStop{ParseStop::Kind::kUsage, "a subcommand is required", app_.help()});
  }
  if (auto stop = value_taken_by_option(app_, program, args, program_.negative_numbers)) {
    return std::move(*stop);
  }
  // The parser consumes its input from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  try {
    app_.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return help_stop(app_.help());
  } catch (const CLI::CallForVersion& e) {
    return help_stop(std::string(e.what()) + "\n");
  } catch (const CLI::RequiredError& e) {
    return usage_stop(app_, program, missing_subcommand_message(app_, e));
  } catch (const CLI::Error& e) {
    return usage_stop(app_, program, e.what());
  }
  const CLI::App* chosen = app_.get_subcommands().front();
  if (chosen == help_) return help_for_topic(app_, program, help_topic_);
  return chosen;
}

}  // namespace tervak::cli
