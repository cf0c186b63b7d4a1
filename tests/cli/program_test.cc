// A small program on the conventions both command lines share: its help laid out exactly, each
// checked option's refusal with its message, absent options kept apart from given ones, and the
// parse reading the slots of the subcommand chosen.
#include "cli/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/options.h"

namespace tervak::cli {
namespace {

using ::testing::StartsWith;

// What a parsed fetch yields. The optionals keep "not given" apart from a given value, even an
// empty one; depth needs none because it has a default. Equality lets whole commands be compared.
struct Fetch {
  std::string url;
  std::optional<uint64_t> retries;
  uint64_t depth = 0;
  std::optional<std::string> proxy;
  bool quiet = false;
  bool operator==(const Fetch&) const = default;
};
struct Show {
  std::string file;
  std::optional<std::string> color;
  bool operator==(const Show&) const = default;
};
using Cmd = std::variant<Fetch, Show>;

// The parser writes raw text into these slots; bind registers the options and take turns the text
// into a Fetch after a successful parse. Numbers stay text until then, so a refusal can quote what
// was typed.
struct FetchSlots {
  static constexpr char kName[] = "fetch";
  static constexpr char kAbout[] = "Fetch one thing";
  std::string url, retries, proxy;
  // The value take converts when --depth is absent. The "2" in default_str has to be kept in step
  // with it, since that is what the help shows.
  std::string depth = "2";
  bool quiet = false;
  // Null until bind has run, so take may only follow bind. They tell whether an option was given,
  // which the text alone cannot: --proxy "" and no --proxy both leave an empty string.
  CLI::Option* retries_opt = nullptr;
  CLI::Option* proxy_opt = nullptr;

  void bind(CLI::App& sub) {
    add_text(sub, "--url", url, "URL", "Where from")->required();
    // Both bounds are inclusive: 10 is accepted, 0 and 11 are refused.
    retries_opt = add_u64(sub, "--retries", retries, "N", "Attempts", 1, 10);
    // Only a lower bound, so everything from 1 up to UINT64_MAX passes.
    add_u64(sub, "--depth", depth, "DEPTH", "How deep", 1)->default_str("2");
    // The first name is the one shown in the help and the second is listed as its alias; either
    // fills the same slot.
    proxy_opt = add_text(sub, "--proxy,--via", proxy, "HOST", "Relay through HOST");
    add_switch(sub, "--quiet", quiet, "Say nothing");
  }
  Fetch take() const {
    // Values are placed by position and must follow the field order of Fetch.
    return Fetch{url, given_u64(retries_opt, retries), u64_of(depth), given(proxy_opt, proxy),
                 quiet};
  }
};

// The same option name as fetch's, bound to other slots.
struct ShowSlots {
  static constexpr char kName[] = "show";
  static constexpr char kAbout[] = "Show a file";
  std::string file, color;
  CLI::Option* color_opt = nullptr;

  void bind(CLI::App& sub) {
    sub.add_option("FILE", file, "The file")->required();
    // Given no description, so the help line ends after the value name.
    color_opt = add_text(sub, "--color", color, "WHEN")
                    ->check(value_check([](const std::string& text) -> std::optional<std::string> {
                      // An empty optional accepts the value; a returned string becomes the reason
                      // at the end of the refusal message.
                      if (text == "always" || text == "never") return std::nullopt;
                      return "expected always or never";
                    }));
  }
  Show take() const { return Show{file, given(color_opt, color)}; }
};

constexpr Program kDemo{"demo", "A demonstration program"};

std::expected<Cmd, ParseStop> parse(std::vector<std::string> args) {
  // The first element stands for the program name and is skipped; the usage lines take "demo" from
  // kDemo instead.
  args.insert(args.begin(), "argv0 is ignored");
  return parse_command<Cmd, FetchSlots, ShowSlots>(kDemo, args);
}

TEST(Program, HelpLayout) {
  const struct {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"--help"},
       "A demonstration program\n"
       "\n"
       "Usage: demo [OPTIONS] <COMMAND>\n"
       "\n"
       "Commands:\n"
       "  fetch  Fetch one thing\n"
       "  show   Show a file\n"
       "  help   Print this message or the help of the given subcommand(s)\n"
       "\n"
       "Options:\n"
       "  -h, --help     Print help\n"
       "  -V, --version  Print version\n"},
      {{"help", "fetch"},
       "Fetch one thing\n"
       "\n"
       "Usage: demo fetch [OPTIONS] --url <URL>\n"
       "\n"
       "Options:\n"
       "      --url <URL>      Where from\n"
       "      --retries <N>    Attempts\n"
       "      --depth <DEPTH>  How deep [default: 2]\n"
       "      --proxy <HOST>   Relay through HOST [aliases: --via]\n"
       "      --quiet          Say nothing\n"
       "  -h, --help           Print help\n"},
      {{"show", "-h"},
       "Show a file\n"
       "\n"
       "Usage: demo show [OPTIONS] [FILE]\n"
       "\n"
       "Arguments:\n"
       "  [FILE]  The file\n"
       "\n"
       "Options:\n"
       "      --color <WHEN>\n"
       "  -h, --help          Print help\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value());
    // Help arrives on the error side although nothing went wrong, and the kind is what separates
    // it from a usage error.
    EXPECT_EQ(got.error().kind, ParseStop::Kind::kHelp);
    EXPECT_EQ(got.error().text, c.text);
  }
}

TEST(Program, ReadsTheChosenSubcommandsSlots) {
  const struct {
    std::vector<std::string> args;
    Cmd want;
  } cases[] = {
      {{"fetch", "--url", "u"}, Fetch{"u", std::nullopt, 2, std::nullopt, false}},
      {{"fetch", "--url=-u", "--retries", "+10", "--depth=18446744073709551615", "--via", "h",
        "--quiet"},
       Fetch{"-u", 10, UINT64_MAX, "h", true}},
      {{"fetch", "--proxy", "", "--url", "u"}, Fetch{"u", std::nullopt, 2, "", false}},
      {{"show", "f"}, Show{"f", std::nullopt}},
      {{"show", "--color", "never", "f"}, Show{"f", "never"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // Variant equality also compares which alternative is held, so picking the wrong subcommand
    // fails here too.
    EXPECT_EQ(*got, c.want);
  }
}

// The two -1 cases differ on purpose: --depth=-1 hands the text to the number check, while a
// separate -1 is not taken as the value, so the option counts as having none.
TEST(Program, CheckedOptionsNameTheRefusal) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"fetch", "--url", "u", "--retries", "0"}, "--retries: invalid value '0': must be 1 to 10"},
      {{"fetch", "--url", "u", "--retries", "11"},
       "--retries: invalid value '11': must be 1 to 10"},
      {{"fetch", "--url", "u", "--depth", "0"}, "--depth: invalid value '0': must be at least 1"},
      {{"fetch", "--url", "u", "--depth=-1"},
       "--depth: invalid value '-1': not an unsigned 64-bit integer"},
      {{"fetch", "--url", "u", "--depth", "-1"},
       "a value is required for '--depth <DEPTH>' but none was supplied"},
      {{"show", "f", "--color", "auto"}, "--color: invalid value 'auto': expected always or never"},
      {{"fetch", "--url", "u", "--quiet=false"}, "quiet was given a disallowed flag override"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ParseStop::Kind::kUsage);
    EXPECT_EQ(got.error().message, c.message);
    // The full text repeats the message and then gives the usage of the chosen subcommand, whose
    // name is the first argument in every case.
    EXPECT_THAT(got.error().text,
                StartsWith("error: " + got.error().message + "\n\nUsage: demo " + c.args[0] + " "));
  }
}

}  // namespace
}  // namespace tervak::cli
