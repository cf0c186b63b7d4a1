// How both programs declare options, so that every option reads and fails the same way:
//   - a value is taken as text into a slot the caller owns and checked by a validator; a refused
//     value is a usage error reading "invalid value '<text>': <why>";
//   - numbers are read by cli/number.h, never by the parser's own conversions;
//   - a switch takes no value ("--force=true" is refused);
//   - an option's absence stays apart from an empty value: `given` yields nothing when the
//     option was not on the command line.
// The parser writes into the slots while parsing, so they must not move and must outlive it.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tervak::cli {

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Why `text` is refused as an option's value, or nothing when it is accepted.
using WhyNot = std::function<std::optional<std::string>(const std::string& text)>;

// A validator refusing what `why_not` refuses, with the message above. It has no description,
// so help shows nothing for it.
CLI::Validator value_check(WhyNot why_not);

// An option taking a value, shown as <VALUE_NAME> in help and usage. `name` may list aliases
// ("--reader-group,--reader-account"), the first being the one shown.
CLI::Option* add_text(CLI::App& app, const char* name, std::string& slot, const char* value_name,
                      const std::string& help = "");

// An option taking an unsigned 64-bit number from `min` to `max` inclusive. The refusals read
// "not an unsigned 64-bit integer", "must be at least {min}" (no upper bound) or "must be {min}
// to {max}".
CLI::Option* add_u64(CLI::App& app, const char* name, std::string& slot, const char* value_name,
                     const std::string& help, uint64_t min = 0, uint64_t max = kU64Max);

// A switch: present or absent, never given a value.
CLI::Option* add_switch(CLI::App& app, const char* name, bool& slot, const std::string& help);

// Lists the values an option of a closed set accepts in its help, "[possible values: allow,
// deny]", from which the shell completion offers them (cmake/completion.cmake). The option's own
// check still decides what is accepted; `values` must be exactly what it accepts.
CLI::Option* offer_values(CLI::Option* opt, std::initializer_list<std::string_view> values);

// The slot's text when the option was given, nothing otherwise.
std::optional<std::string> given(const CLI::Option* opt, const std::string& slot);

// What `read` makes of the slot when the option was given, nothing otherwise. `read` returns an
// optional or an expected and must accept whatever the option's validator accepted (and its
// default), so its value is taken without a check.
template <typename Read>
auto given_as(const CLI::Option* opt, const std::string& slot, Read read)
    -> std::optional<typename std::invoke_result_t<Read, const std::string&>::value_type> {
  if (opt->count() == 0) return std::nullopt;
  return read(slot).value();
}

// given_as for an add_u64 option.
std::optional<uint64_t> given_u64(const CLI::Option* opt, const std::string& slot);

// The number in the slot of an add_u64 option that always has one: required, or given a default
// that the slot starts with.
uint64_t u64_of(const std::string& slot);

}  // namespace tervak::cli
