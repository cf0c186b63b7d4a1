/*
 * Checks the command-line parser alone: argument lists go in through a small wrapper, and either a
 * typed command or a reason for stopping comes back, with no command being run. The first test
 * compares accepted lines with the command values they should produce, and the second walks a
 * table of refused lines and looks for a telling part of the message. Help and version come back
 * through the same error result as usage mistakes, so the tests tell them apart by the stop's
 * kind. The tests share no state and can run in any order.
 */
#include "ctl/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervak::ctl {
namespace {

using ::testing::HasSubstr;
using Args = std::vector<std::string>;

// Puts a program name in front, so that the cases below can start at the subcommand. The list is
// taken by value, which keeps the insertion away from the caller's copy. An empty list becomes a
// one-element list, and that is how the first usage case gets the top-level help line as its
// message.
std::expected<Cli, ParseStop> parse(Args args) {
  args.insert(args.begin(), "tervak-ctl");
  return parse_cli(args);
}

TEST(CtlCommandLine, ParsesEachSubcommand) {
  // Both ways of attaching a value are used here, "--out k" and "--name=ops". The expected kinds
  // follow the order typed, update before policy.
  auto keygen = parse({"keygen", "--out", "k", "--name=ops", "--kinds", "update,policy",
                       "--max-mode", "audit", "--force"});
  ASSERT_TRUE(keygen) << keygen.error().text;
  EXPECT_EQ(keygen->command,
            Cmd(Keygen{"k",
                       "ops",
                       {std::vector{core::Capability::kUpdate, core::Capability::kPolicy},
                        core::Mode::kAudit},
                       true}));
  // Leaving out --kinds and --max-mode gives an unrestricted key. That is not the same as an empty
  // --kinds list, which the next test expects to be refused.
  auto unscoped = parse({"keygen", "--out", "k", "--name", "ops"});
  ASSERT_TRUE(unscoped);
  EXPECT_TRUE(std::get<Keygen>(unscoped->command).caps.unrestricted());

  // The numbers sit at the edges of their types: 18446744073709551615 is 2^64 - 1, and
  // 9223372036854775807 is 2^63 - 1, given with a leading plus that signed options accept. The
  // next test goes one past each of them. The negative time is attached with "=".
  auto update = parse({"sign-update",
                       "--key",
                       "k.key",
                       "--artifact",
                       "a",
                       "--package-id",
                       "p",
                       "--version",
                       "18446744073709551615",
                       "--agent-version",
                       "1.0",
                       "--os",
                       "linux",
                       "--arch",
                       "x86_64",
                       "--not-before=-5",
                       "--not-after",
                       "+9223372036854775807",
                       "--out",
                       "u.tvk"});
  ASSERT_TRUE(update) << update.error().text;
  const auto& u = std::get<SignUpdate>(update->command);
  EXPECT_EQ(u.version, UINT64_MAX);
  // The option was not given above, so this is its default.
  EXPECT_EQ(u.min_installed_version, 0u);
  EXPECT_EQ(u.not_before, -5);
  EXPECT_EQ(u.not_after, INT64_MAX);

  auto inspect = parse({"inspect", "b.tvk", "--trust-dir", "t", "--kind", "update"});
  ASSERT_TRUE(inspect);
  EXPECT_EQ(inspect->command, Cmd(Inspect{"b.tvk", "t", KindChoice::kUpdate}));
  auto validate = parse({"validate", "p.json"});
  ASSERT_TRUE(validate);
  // With neither --trust-dir nor --kind, the directory stays empty and the kind is left to be
  // worked out later.
  EXPECT_EQ(validate->command, Cmd(Validate{"p.json", std::nullopt, KindChoice::kAuto}));

  // A bare date means midnight UTC: 2023-11-14 is day 19675 after the epoch, and 19675 * 86400 =
  // 1699920000.
  auto learn = parse({"learn", "--spool", "s", "--since", "2023-11-14", "--out", "p.json",
                      "--policy-id", "corp", "--version", "4", "--summary", "sum.txt"});
  ASSERT_TRUE(learn) << learn.error().text;
  EXPECT_EQ(learn->command, Cmd(Learn{.spool = "s",
                                      .since = 1699920000,
                                      .out = "p.json",
                                      .policy_id = "corp",
                                      .version = 4,
                                      .summary = "sum.txt"}));
  // Id and version default to the policy in force's, decided when it is read.
  EXPECT_EQ(parse({"learn", "--data", "d", "--out", "p.json"})->command,
            Cmd(Learn{.data = "d", .out = "p.json"}));
  EXPECT_EQ(parse({"allow", "--event", "12", "--out", "p.json", "--data", "d"})->command,
            Cmd(Allow{12, "p.json", "d", std::nullopt}));

  EXPECT_EQ(parse({"status", "--data", "d"})->command,
            Cmd(Status{"d", std::nullopt, std::nullopt}));
  EXPECT_EQ(parse({"status", "--data", "d", "--inbox", "i", "--trust-dir", "t"})->command,
            Cmd(Status{"d", "i", "t"}));

  // --verified is refused without --publisher, so the two appear together. The surface is accepted
  // in capitals, unlike --max-mode, where "Enforce" is refused in the next test.
  auto explain = parse({"explain", "--policy", "p.tvk", "--path", "/bin/ls", "--file", "/bin/ls",
                        "--publisher", "Corp", "--verified", "--surface", "WRITE"});
  ASSERT_TRUE(explain) << explain.error().text;
  const auto& x = std::get<Explain>(explain->command);
  EXPECT_EQ(x.file, "/bin/ls");
  // --file and --hash exclude each other, so giving one must leave the other empty.
  EXPECT_EQ(x.hash, std::nullopt);
  EXPECT_TRUE(x.verified);
  EXPECT_EQ(x.surface, core::Surface::kWrite);

  // The two time options take different forms here. The 5 is plain Unix seconds, while the time of
  // day in --until adds 22 * 3600 + 13 * 60 + 20 = 80000 seconds to that day's midnight,
  // 1699920000, giving 1700000000.
  auto events = parse({"events", "--data", "d", "--since", "5", "--until", "2023-11-14T22:13:20Z",
                       "--decision", "deny", "--path", "/tmp/**", "--json"});
  ASSERT_TRUE(events) << events.error().text;
  EXPECT_EQ(events->command,
            Cmd(Events{"d", 5, 1700000000, core::Decision::kDeny, "/tmp/**", true}));
  // Two opposite flags fill one optional bool, so that the field can hold three states.
  for (const auto& [flag, want] : {std::pair{"--enforced", true}, {"--not-enforced", false}}) {
    auto split = parse({"events", "--data", "d", flag});
    ASSERT_TRUE(split) << split.error().text;
    EXPECT_EQ(std::get<Events>(split->command).enforced, want) << flag;
  }
  // With neither flag the field is empty, which must stay distinct from false, the value
  // --not-enforced gives.
  EXPECT_EQ(std::get<Events>(parse({"events", "--data", "d"})->command).enforced, std::nullopt);

  auto fleet = parse(
      {"fleet", "learn", "copies", "--min-hosts", "2", "--policy", "p.json", "--out", "d.json"});
  ASSERT_TRUE(fleet) << fleet.error().text;
  EXPECT_EQ(fleet->command, Cmd(Fleet{.action = Fleet::Action::kLearn,
                                      .dir = "copies",
                                      .policy = "p.json",
                                      .min_hosts = 2,
                                      .out = "d.json"}));
  // The value of --silent-after lands in the field silent_before. A bare 5 is stored as it is, not
  // as a time counted back from now.
  auto verify = parse({"fleet", "verify", "copies", "--silent-after", "5", "--json"});
  ASSERT_TRUE(verify) << verify.error().text;
  EXPECT_EQ(
      verify->command,
      Cmd(Fleet{
          .action = Fleet::Action::kVerify, .dir = "copies", .json = true, .silent_before = 5}));
}

// Every row must fail as a usage error whose text contains the given part. Matching a part leaves
// the wording around it free to change.
TEST(CtlCommandLine, UsageErrorsNameTheProblem) {
  // A sign-update line that lacks just --version. Used as it is, it must trip the missing-option
  // error; the other rows add --version so that the value under test is what gets refused.
  const Args update = {"sign-update", "--key",           "k", "--artifact", "a",     "--package-id",
                       "p",           "--agent-version", "1", "--os",       "linux", "--arch",
                       "x86_64",      "--out",           "u"};
  // Appends to a copy, because the base list is used again by later rows, once without additions.
  auto with = [&](Args extra) {
    Args a = update;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // 18446744073709551616 is 2^64 and 9223372036854775808 is 2^63, each one too large for its type.
  // "0x10", " 1" and "+-5" pin down that a number is plain decimal with no leading space and at
  // most one sign. For --kinds, a wholly empty list has its own message, whereas "policy," leaves
  // an empty last item that is reported as an unknown kind.
  const struct {
    Args args;
    const char* part;
  } cases[] = {
      {{}, "Usage: tervak-ctl [OPTIONS] <COMMAND>"},
      {{"sign"}, "unrecognized subcommand 'sign'"},
      {{"fleet", "check", "d"}, "expected verify, summary or learn"},
      {{"fleet", "verify"}, "DIR is required"},
      {{"fleet", "summary", "d", "--min-hosts", "2"}, "--min-hosts: only with fleet learn"},
      {{"fleet", "learn", "d", "--silent-after", "1 day"},
       "--silent-after: only with fleet verify"},
      {{"fleet", "learn", "d"}, "--out is required"},
      {{"keygen", "--out", "k"}, "--name is required"},
      {{"keygen", "--out", "k", "--name", "a/b"}, "a key name is a file name without '/'"},
      {{"keygen", "--out", "k", "--name", ""}, "a key name is a file name without '/'"},
      {{
           "keygen",
           "--out",
           "k",
           "--name",
           "..",
       },
       "a key name is a file name without '/'"},
      {{"keygen", "--out", "k", "--name", "a", "--kinds", "policy,admin"},
       "unknown kind 'admin' (expected policy, update)"},
      {{"keygen", "--out", "k", "--name", "a", "--kinds", ""},
       "invalid value '': an empty list: the key could sign nothing"},
      {{"keygen", "--out", "k", "--name", "a", "--kinds", "policy,"}, "unknown kind ''"},
      {{"keygen", "--out", "k", "--name", "a", "--kinds", "policy,policy"},
       "kind 'policy' given twice"},
      {{"keygen", "--out", "k", "--name", "a", "--max-mode", "Enforce"},
       "expected observe, audit or enforce"},
      {{"sign-policy", "--key", "k", "--in", "p.json"}, "--out is required"},
      {with({"--version=-1"}), "invalid value '-1': not an unsigned 64-bit integer"},
      // A negative number after an option is its value (and refused as such), never an option.
      {with({"--version", "-1"}), "invalid value '-1': not an unsigned 64-bit integer"},
      {with({"--version", "18446744073709551616"}), "not an unsigned 64-bit integer"},
      {with({"--version", "0x10"}), "not an unsigned 64-bit integer"},
      {with({"--version", "1", "--not-after", "9223372036854775808"}),
       "not a signed 64-bit integer"},
      {with({"--version", "1", "--not-before", "soon"}), "not a signed 64-bit integer"},
      {with({"--version", "1", "--not-before", "+-5"}), "not a signed 64-bit integer"},
      {with({"--version", "1", "--min-installed-version", " 1"}), "not an unsigned 64-bit"},
      {update, "--version is required"},
      {{"inspect"}, "FILE is required"},
      {{"inspect", "b.tvk", "--kind", "package"}, "expected policy or update"},
      {{"validate", "a", "b"}, "The following argument was not expected: b"},
      {{"learn", "--spool", "s"}, "--out is required"},
      {{"learn", "--spool", "s", "--out", "o", "--since", "yesterday"},
       "invalid value 'yesterday': expected Unix seconds, an RFC 3339"},
      {{"allow", "--out", "o"}, "--event is required"},
      {{"allow", "--event", "-1", "--out", "o"}, "not an unsigned 64-bit integer"},
      {{"status"}, "--data is required"},
      {{"explain", "--policy", "p", "--path", "/x", "--hash", "h", "--file", "f"}, "excludes"},
      {{"explain", "--policy", "p", "--path", "/x", "--verified"}, "requires --publisher"},
      {{"explain", "--policy", "p", "--path", "/x", "--surface", "both"},
       "unknown surface 'both' (expected exec|write)"},
      {{"events", "--data", "d", "--decision", "block"}, "expected allow or deny"},
      {{"events", "--data", "d", "--enforced", "--not-enforced"}, "excludes"},
      {{"prune", "--data", "d", "--out", "o", "--unseen-days", "0"}, "must be 1 to 36500"},
      {{"rollback", "--data", "d", "--out", "o"}, "--to is required"},
      {{"diff", "a.json"}, "TO is required"},
      {{"sign-policy", "--key", "k", "--in", "p", "--out", "o", "--bump", "--version", "3"},
       "excludes"},
  };
  for (const auto& c : cases) {
    // Prints the row's arguments with a failure, since the rows share the same checks and have no
    // names.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parse(c.args);
    // Reading the error needs a failed result, so a row that parses ends the whole test here and
    // the rows after it do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseStop::Kind::kUsage);
    EXPECT_THAT(r.error().text, HasSubstr(c.part));
  }
}

TEST(CtlCommandLine, HelpAndVersion) {
  // Version requests share the help kind, so a caller can treat both as text to print and not as a
  // mistake. The last line also omits every option sign-update requires, showing that -h wins over
  // missing-option errors.
  for (const Args& args : {Args{"--help"}, Args{"help"}, Args{"-V"}, Args{"help", "keygen"},
                           Args{"sign-update", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = parse(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ParseStop::Kind::kHelp);
  }
  EXPECT_EQ(parse({"--version"}).error().text, "tervak-ctl 0.0.2\n");
  // Required options are spelled out in the usage line, outside [OPTIONS].
  EXPECT_THAT(parse({"help", "keygen"}).error().text,
              HasSubstr("Usage: tervak-ctl keygen [OPTIONS] --out <DIR> --name <NAME>"));
}

}  // namespace
}  // namespace tervak::ctl
