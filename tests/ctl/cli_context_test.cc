// The command line's defaults: --data from an existing default directory, relative times from
// the context's clock reading, and the combinations explain accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/cli.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using ::testing::HasSubstr;
using ArgList = std::vector<std::string>;

// A fixed reading lets the relative times below be compared with exact numbers.
constexpr int64_t kClock = 1700000000;

// Takes the arguments by value because it puts the program name in front, where parse_cli expects
// it. Tests therefore start their lists at the subcommand.
std::expected<Cli, ParseStop> parse_in(ArgList args, const ParseContext& context) {
  args.insert(args.begin(), "tervak-ctl");
  return parse_cli(args, context);
}

TEST(CtlDefaults, TheDefaultDataDirectoryWhenItExists) {
  testing::TempDir dir;
  platform::FixedClock clock(kClock);
  const ParseContext there = parse_context(platform::real_fs(), clock, dir.path());
  // The missing subdirectory is never created, so this context has no default directory while its
  // clock reading works as usual.
  const ParseContext absent = parse_context(platform::real_fs(), clock, dir / "missing");
  EXPECT_EQ(there.default_data, dir.path());
  EXPECT_EQ(there.now, kClock);
  EXPECT_EQ(absent.default_data, std::nullopt);

  // Given, --data wins; absent, the default stands in, or --data is required as before.
  EXPECT_EQ(std::get<Status>(parse_in({"status"}, there)->command).data, dir.path());
  EXPECT_EQ(std::get<Events>(parse_in({"events"}, there)->command).data, dir.path());
  EXPECT_EQ(std::get<Events>(parse_in({"events", "--data", "d"}, there)->command).data, "d");
  EXPECT_EQ(std::get<Allow>(parse_in({"allow", "--event", "0", "--out", "o"}, there)->command).data,
            dir.path());
  // Comparing the whole struct also checks that the options not given keep their default values.
  EXPECT_EQ(std::get<Rollback>(parse_in({"rollback", "--to", "3", "--out", "o"}, there)->command),
            (Rollback{3, "o", dir.path(), {}}));
  EXPECT_EQ(
      std::get<Prune>(parse_in({"prune", "--unseen-days", "30", "--out", "o"}, there)->command),
      (Prune{30, "o", dir.path(), {}}));
  // learn reads the default only when no source is named: a spool alone stays a spool alone.
  EXPECT_EQ(std::get<Learn>(parse_in({"learn", "--out", "o"}, there)->command).data, dir.path());
  EXPECT_EQ(std::get<Learn>(parse_in({"learn", "--spool", "s", "--out", "o"}, there)->command).data,
            std::nullopt);
  // With no source and no default, learn still parses and leaves data empty, unlike the commands
  // in the loop below, which are refused.
  EXPECT_EQ(std::get<Learn>(parse_in({"learn", "--out", "o"}, absent)->command).data, std::nullopt);
  for (const ArgList& args :
       {ArgList{"status"}, ArgList{"events"}, ArgList{"allow", "--event", "0", "--out", "o"},
        ArgList{"rollback", "--to", "3", "--out", "o"},
        ArgList{"prune", "--unseen-days", "30", "--out", "o"}}) {
    auto r = parse_in(args, absent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseStop::Kind::kUsage);
    EXPECT_EQ(r.error().message, "--data is required");
  }

  // Help comes back through the error side of the result, with its text in the ParseStop. It names
  // the default directory even though this context has none.
  auto help = parse_in({"events", "--help"}, absent);
  ASSERT_FALSE(help);
  EXPECT_THAT(help.error().text, HasSubstr("(default: /var/lib/tervak when it exists)"));
}

TEST(CtlDefaults, RelativeTimesCountBackFromTheContextsClock) {
  // Built by hand without a default directory, so the commands below have to name their source
  // themselves.
  const ParseContext context{kClock, std::nullopt};
  // The word ago is optional and a bare duration also counts back: 2 hours ago is 1700000000 -
  // 7200 = 1699992800, and 1h is 1700000000 - 3600 = 1699996400.
  auto events =
      parse_in({"events", "--data", "d", "--since", "2 hours ago", "--until", "1h"}, context);
  ASSERT_TRUE(events) << events.error().text;
  EXPECT_EQ(std::get<Events>(events->command).since, kClock - 7200);
  EXPECT_EQ(std::get<Events>(events->command).until, kClock - 3600);
  auto learn = parse_in({"learn", "--spool", "s", "--out", "o", "--since", "3 days"}, context);
  ASSERT_TRUE(learn) << learn.error().text;
  EXPECT_EQ(std::get<Learn>(learn->command).since, kClock - 3 * 86400);

  // The message has to name the option and repeat the value as typed. The explanation after the
  // colon is left open here.
  auto bad = parse_in({"events", "--data", "d", "--until", "2 fortnights ago"}, context);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("--until: invalid value '2 fortnights ago': "));
}

TEST(CtlDefaults, SummaryOptions) {
  const ParseContext context{};
  auto summary = parse_in({"events", "--data", "d", "--summary", "--top", "3", "--json"}, context);
  ASSERT_TRUE(summary) << summary.error().text;
  const auto& e = std::get<Events>(summary->command);
  EXPECT_TRUE(e.summary && e.json);
  EXPECT_EQ(e.top, 3u);
  // Without --top a summary gets 10. The first refused case below shows that this default does not
  // count as the option having been given.
  EXPECT_EQ(
      std::get<Events>(parse_in({"events", "--data", "d", "--summary"}, context)->command).top,
      10u);

  for (const auto& [args, why] : std::vector<std::pair<ArgList, const char*>>{
           {{"events", "--data", "d", "--top", "3"}, "--top requires --summary"},
           {{"events", "--data", "d", "--summary", "--top", "0"}, "must be at least 1"},
       }) {
    auto r = parse_in(args, context);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(why));
  }
}

TEST(CtlDefaults, ExplainTakesAPathOrARecordAndAPolicyOrTheOneInForce) {
  const ParseContext none{};
  // The directory is only a string in the context and this test does not create it. Whether it
  // exists is settled earlier, in parse_context.
  const ParseContext with_default{0, "/var/lib/tervak"};
  // The context member is a reference to one of the two locals above, so they must outlive the
  // table. The rows show when data is filled in: a path judged by a policy file needs none and
  // ignores the default, while a record has to be read from a data directory even when --policy is
  // given. Event is optional so that record 0 differs from no record at all.
  const struct {
    const char* name;
    ArgList args;
    const ParseContext& context;
    std::optional<std::string> policy, data;
    std::optional<uint64_t> event;
  } accepted[] = {
      {"a file's policy reads no data",
       {"--policy", "p", "--path", "/x"},
       with_default,
       "p",
       std::nullopt,
       std::nullopt},
      {"the policy in force by default",
       {"--path", "/x"},
       with_default,
       std::nullopt,
       "/var/lib/tervak",
       std::nullopt},
      {"the policy in force of --data",
       {"--path", "/x", "--data", "d"},
       none,
       std::nullopt,
       "d",
       std::nullopt},
      {"a record", {"--event", "12"}, with_default, std::nullopt, "/var/lib/tervak", 12},
      {"a record as events shows it",
       {"--event", "#12", "--data", "d"},
       none,
       std::nullopt,
       "d",
       12},
      {"a record against a file's policy",
       {"--event", "0", "--data", "d", "--policy", "p"},
       none,
       "p",
       "d",
       0},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    // The row is const, so the subcommand goes into a copy. With parse_in adding the program name,
    // the first row becomes tervak-ctl explain --policy p --path /x.
    ArgList args = c.args;
    args.insert(args.begin(), "explain");
    auto r = parse_in(args, c.context);
    ASSERT_TRUE(r) << r.error().text;
    const auto& x = std::get<Explain>(r->command);
    EXPECT_EQ(x.policy, c.policy);
    EXPECT_EQ(x.data, c.data);
    EXPECT_EQ(x.event, c.event);
  }

  // Each row's context is chosen so that its own reason is the one reported. The rows about
  // missing data use the context without a default, and the others use the one with it, so that a
  // missing directory cannot be the cause. The path, hash and surface options are refused beside
  // --event.
  const struct {
    ArgList args;
    const ParseContext& context;
    const char* why;
  } refused[] = {
      {{"--policy", "p"}, with_default, "--path or --event is required"},
      {{"--path", "/x"}, none, "--policy or --data is required"},
      {{"--event", "3", "--policy", "p"}, none, "--data is required"},
      {{"--event", "3", "--path", "/x"}, with_default, "--path excludes --event"},
      {{"--event", "3", "--hash", "ab"}, with_default, "--hash excludes --event"},
      {{"--event", "3", "--surface", "write"}, with_default, "--surface excludes --event"},
      {{"--event", "x3"}, with_default, "expected a record's seq (12 or #12)"},
      {{"--event", "-1"}, with_default, "expected a record's seq"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ArgList args = c.args;
    args.insert(args.begin(), "explain");
    auto r = parse_in(args, c.context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseStop::Kind::kUsage);
    EXPECT_THAT(r.error().message, HasSubstr(c.why));
  }
}

}  // namespace
}  // namespace tervak::ctl
