/*
 * Builds help text and usage lines from what a CLI::App has defined. HelpFormatter::make_help
 * turns subcommands, positionals and options into rows of label and text, and each section is
 * aligned on its own by table. usage_line and value_label also serve the usage errors of the
 * command line, so a value is written the same way in both. No state is kept between calls.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tervak::cli {

namespace {

bool is_flag(const CLI::Option& opt) { return opt.get_items_expected_max() == 0; }

// "-h, --help" or "    --data <DATA>": long names line up whether or not a short one exists.
std::string option_label(const CLI::Option& opt) {
  if (opt.get_positional()) {
    return "[" + opt.get_name() + "]";
  }
  std::string out;
  const auto& shorts = opt.get_snames();
  out += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  // An option that is not positional must have a long name, since front() is taken without a
  // check.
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
    // Index 0 is already in the label, so "--reader-group,--reader-account" gives "[aliases:
    // --reader-account]".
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
  // Either pointer is null when the command has no such flag.
  if (help != nullptr) out.push_back(help);
  if (version != nullptr) out.push_back(version);
  return out;
}

// Pads the left cells to the widest one plus two spaces. With cells of 4 and 7 bytes the shorter
// gets 7 - 4 + 2 = 5 spaces, so both texts start 11 bytes into the line. A row without text gets
// no trailing spaces.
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
    // The empty filter yields the defined subcommands; the call without an argument yields those
    // the parse has chosen.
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

std::string value_label(const CLI::Option& opt) { return "<" + opt.get_type_name() + ">"; }

std::shared_ptr<CLI::FormatterBase> make_help_formatter() {
  return std::make_shared<HelpFormatter>();
}

std::string usage_line(const CLI::App& app, const std::string& name) {
  std::string out = "Usage: " + name;
  bool optional_options = false;
  std::string required;
  std::string positionals;
  // Options may be defined in any order, so the parts are collected first and joined in a fixed
  // order afterwards. The help flag counts as optional too, which is enough to show [OPTIONS].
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

}  // namespace tervak::cli
