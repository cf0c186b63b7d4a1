/*
 * Declares options whose values stay text in the caller's slots, with a validator attached to
 * refuse bad ones during the parse. Numbers are therefore read twice by the same parse_u64: once
 * in the check, whose result is dropped, and again by given_u64 or u64_of afterwards. That shared
 * reader is what lets the later reads unwrap without a test.
 */
#include "cli/options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "cli/number.h"

namespace tervak::cli {

CLI::Validator value_check(WhyNot why_not) {
  return CLI::Validator(
      [why_not = std::move(why_not)](std::string& text) -> std::string {
        const std::optional<std::string> why = why_not(text);
        if (!why) return {};
        return fmt::format("invalid value '{}': {}", text, *why);
      },
      "");
}

CLI::Option* add_text(CLI::App& app, const char* name, std::string& slot, const char* value_name,
                      const std::string& help) {
  return app.add_option(name, slot, help)->type_name(value_name);
}

CLI::Option* add_u64(CLI::App& app, const char* name, std::string& slot, const char* value_name,
                     const std::string& help, uint64_t min, uint64_t max) {
  return add_text(app, name, slot, value_name, help)
      ->check(value_check([min, max](const std::string& text) -> std::optional<std::string> {
        const auto value = parse_u64(text);
        if (!value) return "not an unsigned 64-bit integer";
        if (*value >= min && *value <= max) return std::nullopt;
        // With no upper bound only the minimum can have failed. For 1 to 10, "+5" passes, "0" gets
        // the range message below, and "-1" has already been refused as no unsigned integer.
        if (max == kU64Max) return fmt::format("must be at least {}", min);
        return fmt::format("must be {} to {}", min, max);
      }));
}

CLI::Option* add_switch(CLI::App& app, const char* name, bool& slot, const std::string& help) {
  return app.add_flag(name, slot, help)->disable_flag_override();
}

CLI::Option* offer_values(CLI::Option* opt, std::initializer_list<std::string_view> values) {
  std::string text = opt->get_description();
  if (!text.empty()) text += ' ';
  text += fmt::format("[possible values: {}]", fmt::join(values, ", "));
  return opt->description(text);
}

std::optional<std::string> given(const CLI::Option* opt, const std::string& slot) {
  if (opt->count() == 0) return std::nullopt;
  return slot;
}

std::optional<uint64_t> given_u64(const CLI::Option* opt, const std::string& slot) {
  return given_as(opt, slot, parse_u64);
}

// Does not ask whether the option was given, so an omitted option's starting text must parse too;
// an empty slot would throw std::bad_optional_access.
uint64_t u64_of(const std::string& slot) { return parse_u64(slot).value(); }

}  // namespace tervak::cli
