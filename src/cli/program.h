// A program's command line as both programs have it: a top-level command taking exactly one
// subcommand, `-h`/`--help` everywhere, `-V`/`--version` at the top (the program's name and the
// build's version), and a `help` subcommand listed last. Values may be written `--name value` or
// `--name=value`. Parsing is a pure function of the argument vector: it neither prints nor
// exits; what it yields instead of a command is a ParseStop, which the exit path (cli/exit.h)
// turns into text and a status.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

namespace tervak::cli {

// Why parsing produced no command.
struct ParseStop {
  enum class Kind {
    kUsage,  // a bad command line, or no arguments at all
    kHelp,   // help or version text was asked for
  };
  Kind kind;
  // The parser's own message: one line for a usage error, the help or version text otherwise.
  std::string message;
  // Everything to print: for kUsage the message with the usage line (or the whole help text
  // when there were no arguments), for kHelp the requested text. Ends with a newline.
  std::string text;
};

struct Program {
  // Names the program in help, usage and the version line, whatever argv[0] says.
  const char* name;
  // The first paragraph of the top-level help.
  const char* about;
  // With it, a word such as "-5" after an option that takes a value is that value (for signed
  // numbers); without it every word beginning with "-" there is the next option, so
  // "--data --inbox x" lacks the value of --data rather than storing "--inbox" in it.
  bool negative_numbers = false;
};

// The top-level command of a program. Not copyable or movable: the parser holds pointers into
// it, and its subcommands into the slots their options write to.
class TopLevel {
 public:
  explicit TopLevel(const Program& program);
  TopLevel(const TopLevel&) = delete;
  TopLevel& operator=(const TopLevel&) = delete;

  // A subcommand, listed in help in the order added.
  CLI::App& add_subcommand(const std::string& name, const std::string& about);

  // Adds the `help` subcommand (so it is listed after the program's own), then parses `args`
  // (argv[0] first, ignored) and returns the subcommand chosen, or why there is none: help or
  // version asked for, `help [COMMAND]` included (kHelp), or a usage error carrying the usage
  // of the (sub)command at fault (kUsage). Call once.
  std::expected<const CLI::App*, ParseStop> parse(std::span<const std::string> args);

 private:
  Program program_;
  CLI::App app_;
  CLI::App* help_ = nullptr;
  std::string help_topic_;
};

// Parses `args` as `program`, whose subcommands are bound by `Slots...` in help order, and
// returns the chosen subcommand's value. Each Slots is a default-constructible struct holding
// the storage of one subcommand's options:
//   static constexpr char kName[], kAbout[];  // the subcommand and its help line
//   void bind(CLI::App& sub);                 // adds its options to its subcommand
//   T take() const;                           // its value once parsed; Cmd is made from T
// A Slots may instead declare `void bind(CLI::App& sub, const Context& context)` to be handed
// `context` (what a program's defaults depend on, read before parsing so that the parse stays
// a function of its inputs); the context outlives both bind and take.
template <typename Cmd, typename... Slots, typename Context>
std::expected<Cmd, ParseStop> parse_command_with(const Program& program,
                                                 std::span<const std::string> args,
                                                 const Context& context) {
  // Never moved: the parser points into all of it.
  struct Grammar {
    explicit Grammar(const Program& p) : top(p) {}
    TopLevel top;
    std::tuple<Slots...> slots;
    std::array<const CLI::App*, sizeof...(Slots)> subs{};
  } g(program);
  // Calls f(std::integral_constant<size_t, I>) for each subcommand, in order.
  const auto each = [](auto&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<size_t, I>{}), ...); }
    (std::index_sequence_for<Slots...>{});
  };
  each([&](auto i) {
    constexpr size_t kI = decltype(i)::value;
    auto& slots = std::get<kI>(g.slots);
    CLI::App& sub = g.top.add_subcommand(slots.kName, slots.kAbout);
    if constexpr (requires { slots.bind(sub, context); }) {
      slots.bind(sub, context);
    } else {
      slots.bind(sub);
    }
    g.subs[kI] = &sub;
  });
  auto chosen = g.top.parse(args);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  std::optional<Cmd> cmd;
  each([&](auto i) {
    constexpr size_t kI = decltype(i)::value;
    if (g.subs[kI] == *chosen) cmd.emplace(std::get<kI>(g.slots).take());
  });
  return std::move(*cmd);
}

// parse_command_with for a program whose slots need no context.
template <typename Cmd, typename... Slots>
std::expected<Cmd, ParseStop> parse_command(const Program& program,
                                            std::span<const std::string> args) {
  struct NoContext {};
  return parse_command_with<Cmd, Slots...>(program, args, NoContext{});
}

}  // namespace tervak::cli
