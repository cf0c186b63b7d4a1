/*
 * Checks how parse_cli turns an argument vector into a typed command, which command lines it
 * refuses, and what its help and usage texts say. The tables hold only what a user types after the
 * program name, which parse puts in front. A result is either a Cli, whose command is compared as
 * a whole value, or a ParseStop, whose kind separates a request for help or version from a usage
 * error. common_of reaches the options that the subcommands share. The tests keep no state between
 * them.
 */
#include "agent/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace tervak::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Args = std::vector<std::string>;

// Takes its own copy of the arguments, so adding the program name leaves the caller's table row
// unchanged for later messages.
std::expected<Cli, ParseStop> parse(Args args) {
  args.insert(args.begin(), "tervak-enforcer");
  return parse_cli(args);
}

// The values that common_args in the next test must produce. The numbers sit on the accepted
// limits: 36500 is the largest number of days, 1 the smallest retained size, and 0 a valid log
// threshold that must not be mistaken for unset.
Common all_common() {
  Common c;
  c.data = "/d";
  c.inbox = "/i";
  c.trust_dir = "/t";
  c.max_log_bytes = 0;
  c.retain_days = 36500;
  c.retain_bytes = 1;
  c.reader_group = "fwd";
  return c;
}

TEST(ParseCli, BuildsEachSubcommandWithItsFields) {
  // --reader-group and its value must stay last, because the alias check at the end of the test
  // overwrites the final two elements.
  const Args common_args = {"--data",         "/d",    "--inbox",         "/i",
                            "--trust-dir",    "/t",    "--max-log-bytes", "0",
                            "--retain-days",  "36500", "--retain-bytes",  "1",
                            "--reader-group", "fwd"};
  // The leading {} in a wanted command is a default Common, so the comparison also catches a
  // common option set by mistake. Surface names are kept as typed (WRITE stays upper case), and
  // --max=+3 gives 3. Run is qualified because inside a test body the plain name finds the Run
  // member of testing::Test.
  struct Case {
    const char* name;
    Args args;
    Cmd want;
  } cases[] = {
      {"run defaults", {"run"}, agent::Run{}},
      {"status", {"status"}, Status{}},
      {"verify-log", {"verify-log"}, VerifyLog{}},
      {"eval minimal",
       {"eval", "--surface", "exec", "--path", "/bin/ls"},
       Eval{{}, "exec", "/bin/ls", std::nullopt, std::nullopt, false}},
      {"eval full, = form",
       {"eval", "--surface=WRITE", "--path=/x", "--hash=ab", "--publisher=Dev",
        "--assume-verified"},
       Eval{{}, "WRITE", "/x", "ab", "Dev", true}},
      {"a value beginning with a dash, = form",
       {"eval", "--surface", "exec", "--path=-x", "--publisher=--y"},
       Eval{{}, "exec", "-x", std::nullopt, "--y", false}},
      {"watch",
       {"watch", "--replay", "r.jsonl", "--max", "18446744073709551615"},
       Watch{{}, "r.jsonl", UINT64_MAX}},
      {"watch defaults", {"watch"}, Watch{}},
      {"stage-update",
       {"stage-update", "--artifact", "a.pkg", "--installed-version", "7"},
       StageUpdate{{}, "a.pkg", 7}},
      {"stage-update default version",
       {"stage-update", "--artifact=a.pkg"},
       StageUpdate{{}, "a.pkg", 0}},
      {"enforce", {"enforce", "--os-allow", "--observe", "--max=+3"}, Enforce{{}, true, true, 3}},
      {"enforce defaults", {"enforce"}, Enforce{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.args);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->command, c.want);
  }

  // The common options, accepted by every subcommand (the alias included).
  for (const char* sub : {"run", "status", "verify-log", "watch", "enforce"}) {
    SCOPED_TRACE(sub);
    // eval and stage-update are left out of the list because they have required options of their
    // own and would stop without them.
    Args args = {sub};
    args.insert(args.end(), common_args.begin(), common_args.end());
    auto got = parse(args);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(common_of(got->command), all_common());
    // The value changes from fwd to g2 together with the option's name, so the check cannot pass
    // on the earlier value.
    args.back() = "g2";
    args[args.size() - 2] = "--reader-account";
    EXPECT_EQ(common_of(parse(args)->command).reader_group, "g2");
  }
}

TEST(ParseCli, DefaultsOfCommon) {
  auto got = parse({"status"});
  ASSERT_TRUE(got.has_value());
  const Common& c = common_of(got->command);
  EXPECT_EQ(c.data, "./tervak-data");
  EXPECT_EQ(c.inbox, "./tervak-inbox");
  // An optional that holds 0 still counts as set, so this catches a default of zero as well as any
  // other value.
  EXPECT_FALSE(c.trust_dir || c.max_log_bytes || c.retain_days || c.retain_bytes || c.reader_group);
}

TEST(ParseCli, NumericOptionsAcceptOnlyUnsignedIntegersInRange) {
  // Days run from 1 to 36500 and retained bytes start at 1, while the log threshold may be 0.
  // 18446744073709551615 is the largest 64-bit value; one more must be refused, not wrapped to 0.
  // The whole value has to be a number, so a space before or after the 5 fails, and a minus sign
  // is refused even on zero.
  struct Case {
    Args args;
    bool ok;
  } cases[] = {
      {{"status", "--retain-days", "0"}, false},
      {{"status", "--retain-days", "1"}, true},
      {{"status", "--retain-days", "36500"}, true},
      {{"status", "--retain-days", "36501"}, false},
      {{"status", "--retain-bytes", "0"}, false},
      {{"status", "--retain-bytes", "1"}, true},
      {{"status", "--max-log-bytes", "0"}, true},
      {{"status", "--max-log-bytes", "18446744073709551615"}, true},
      {{"status", "--max-log-bytes", "18446744073709551616"}, false},
      {{"status", "--max-log-bytes", "99999999999999999999999"}, false},
      {{"status", "--max-log-bytes=-1"}, false},
      {{"status", "--max-log-bytes", "-1"}, false},
      {{"status", "--max-log-bytes", "0x10"}, false},
      {{"status", "--max-log-bytes", "1e3"}, false},
      {{"status", "--max-log-bytes", " 5"}, false},
      {{"status", "--max-log-bytes", "5 "}, false},
      {{"status", "--max-log-bytes", ""}, false},
      {{"status", "--max-log-bytes", "+"}, false},
      {{"status", "--max-log-bytes", "abc"}, false},
      {{"watch", "--max", "-0"}, false},
      {{"enforce", "--max", "12"}, true},
      {{"stage-update", "--artifact", "a", "--installed-version", "-3"}, false},
      {{"stage-update", "--artifact", "a", "--installed-version", "3.0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse(c.args);
    EXPECT_EQ(got.has_value(), c.ok);
    // args[0] is the subcommand here, so a bad number must lead to the usage line of that
    // subcommand and not to the general one.
    if (!got) {
      EXPECT_EQ(got.error().kind, ParseStop::Kind::kUsage);
      EXPECT_THAT(got.error().text, StartsWith("error: "));
      EXPECT_THAT(got.error().text, HasSubstr("Usage: tervak-enforcer " + c.args[0]));
    }
  }
}

TEST(ParseCli, BadCommandLinesAreUsageErrors) {
  // A word that begins with a dash is not taken as the value of the option before it: in run
  // --data --inbox x, the error is the missing value of --data. Such values need the = form, as
  // --path=-x shows in the first test. A flag accepts no value at all, so --os-allow=false is an
  // error and does not switch the flag off.
  struct Case {
    const char* name;
    Args args;
    const char* message_part;
  } cases[] = {
      {"unknown option", {"status", "--bogus"}, "--bogus"},
      {"unknown subcommand", {"frobnicate"}, "frobnicate"},
      {"missing required", {"eval", "--surface", "exec"}, "--path"},
      {"missing value", {"status", "--data"}, "--data"},
      {"stray positional", {"status", "extra"}, "extra"},
      {"two subcommands", {"status", "run"}, "run"},
      {"option before subcommand", {"--data", "x", "status"}, "--data"},
      {"version below top level", {"status", "--version"}, "--version"},
      {"short option that does not exist", {"enforce", "-o"}, "-o"},
      {"flag given a value", {"enforce", "--os-allow=false"}, "os-allow"},
      {"option twice", {"status", "--inbox", "a", "--inbox", "b"}, "--inbox"},
      {"help for unknown subcommand", {"help", "nope"}, "nope"},
      {"options and no subcommand", {"-x"}, "-x"},
      {"option where a value belongs", {"run", "--data", "--inbox", "x"}, "--data <DATA>"},
      {"dash word where a value belongs",
       {"eval", "--surface", "exec", "--path", "-x"},
       "--path <PATH>"},
      {"negative number where a value belongs", {"status", "--retain-days", "-1"}, "--retain-days"},
      {"lone dash where a value belongs", {"eval", "--path", "-", "--surface", "exec"}, "--path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ParseStop::Kind::kUsage);
    EXPECT_THAT(got.error().message, HasSubstr(c.message_part));
    // message is the bare reason; text is what the user reads and must contain that reason as well
    // as the usage line.
    EXPECT_THAT(got.error().text, HasSubstr(got.error().message));
    EXPECT_THAT(got.error().text, HasSubstr("Usage: tervak-enforcer"));
  }
}

TEST(ParseCli, NoArgumentsIsHelpAsUsageError) {
  // Calls parse_cli directly, since parse would add the program name and the empty vector could
  // not be tested. Both forms show the help text but count as a usage error, unlike --help, which
  // gives kHelp.
  for (const Args& args : {Args{}, Args{"tervak-enforcer"}}) {
    auto got = parse_cli(args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ParseStop::Kind::kUsage);
    EXPECT_THAT(got.error().text, StartsWith("Tervak default-deny enforcement daemon\n"));
    EXPECT_THAT(got.error().text, HasSubstr("Commands:"));
  }
}

TEST(ParseCli, HelpAndVersionRequests) {
  struct Case {
    Args args;
    const char* text_part;
  } cases[] = {
      {{"--help"}, "Usage: tervak-enforcer [OPTIONS] <COMMAND>"},
      {{"-h"}, "Commands:"},
      {{"help"}, "Commands:"},
      {{"help", "eval"}, "Usage: tervak-enforcer eval [OPTIONS] --surface <SURFACE> --path <PATH>"},
      {{"eval", "--help"}, "Usage: tervak-enforcer eval"},
      {{"stage-update", "-h"}, "Usage: tervak-enforcer stage-update [OPTIONS] --artifact"},
      {{"help", "help"}, "Usage: tervak-enforcer help"},
      {{"-V"}, "tervak-enforcer 0.0.2\n"},
      {{"--version"}, "tervak-enforcer 0.0.2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse(c.args);
    // A request for help or version yields no command to run, so it arrives on the error side
    // although nothing is wrong.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ParseStop::Kind::kHelp);
    EXPECT_THAT(got.error().text, HasSubstr(c.text_part));
  }
  // The table looks only for a part of the text; this comparison shows that the version line is
  // the whole output.
  EXPECT_EQ(parse({"-V"}).error().text, "tervak-enforcer 0.0.2\n");
}

// Each help text appears whole on one line, beside its option or subcommand.
TEST(ParseCli, HelpListsSubcommandsInOrderAndEveryOption) {
  const std::string top = parse({"--help"}).error().text;
  const char* subcommands[][2] = {
      {"run", "Reconcile policy, then process any queued request spool"},
      {"eval", "Judge one operation against the active policy"},
      {"status", "Print the in-force posture"},
      {"verify-log", "Recompute the event-log hash chain and check it against the high-water mark"},
      {"watch",
       "Observe process starts in real time (or replay a captured stream) and log a verdict for "
       "each. Observe-only: nothing is blocked here"},
      {"stage-update",
       "Verify a downloaded agent-update artifact against the pending signed descriptor: hash + "
       "size + platform + version gate. Verification only - it never swaps the running binary "
       "(that is the packaging layer's step)"},
      {"enforce",
       "Linux: enforce the active policy on every `execve` via fanotify exec permission "
       "events. System-wide (every mounted file system, or only the mount points in "
       "TERVAK_FANOTIFY_MOUNTS), so --os-allow is required to avoid locking the operator out. "
       "Where the kernel runs the BPF LSM, libraries and other files mapped executable are "
       "judged too, by a kernel hook (TERVAK_HOOK_CGROUP narrows it to one cgroup). Needs the "
       "CAP_SYS_ADMIN capability for fanotify permission events; run it as root"},
      {"help", "Print this message or the help of the given subcommand(s)"},
  };
  // Each search begins at the start of the text, so the order is checked by position: a name must
  // be found further on than the one before it.
  size_t last = 0;
  for (const auto& [name, help] : subcommands) {
    SCOPED_TRACE(name);
    // The two spaces in front and the one behind tie the match to the name column; a bare run
    // would also be found inside running in a help text.
    const size_t at = top.find(std::string("  ") + name + " ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last);
    last = at;
    // If the text ends without a newline, find gives npos and the length is still large enough for
    // substr to take everything up to the end.
    const std::string line = top.substr(at, top.find('\n', at) - at);
    EXPECT_THAT(line, HasSubstr(help));
  }
  EXPECT_THAT(top, HasSubstr("-h, --help"));
  EXPECT_THAT(top, HasSubstr("-V, --version"));

  // The common options are spread over different subcommands, so the table also shows that they
  // are listed on more than one page.
  struct Opt {
    const char* sub;
    const char* label;
    const char* help;
  } options[] = {
      {"eval", "--data <DATA>",
       "Durable, privileged state (rollback floor, re-verifiable cache, event log) [default: "
       "./tervak-data]"},
      {"eval", "--inbox <INBOX>",
       "Where signed bundles arrive (the untrusted air-gap inbox) [default: ./tervak-inbox]"},
      {"run", "--trust-dir <TRUST_DIR>",
       "Trust anchors directory. MUST be more privileged than --inbox. Defaults to <data>/trust "
       "so anchors never share the bundle channel"},
      {"status", "--max-log-bytes <MAX_LOG_BYTES>",
       "Rotate the active event log once it would exceed this many bytes (default 8 MiB). "
       "Archives chain unbroken; verify-log walks them as one chain"},
      {"verify-log", "--retain-days <RETAIN_DAYS>",
       "Retention: at each rotation, prune sealed archives whose newest record is older than this "
       "many days. A checkpoint record keeps the rest verifiable"},
      {"watch", "--retain-bytes <RETAIN_BYTES>",
       "Retention: at each rotation, prune the oldest sealed archives while the log exceeds this "
       "many bytes (the active segment is never pruned)"},
      {"enforce", "--reader-group <READER_GROUP>",
       "Share <data> and the event log (never state/ or trust/) read-only with this group "
       "(0750/0640), e.g. the forwarder's, a group no login account belongs to. Unset: private "
       "(0700/0600). Unknown or shared with accounts: refuse to start [aliases: "
       "--reader-account]"},
      {"eval", "--surface <SURFACE>", ""},
      {"eval", "--path <PATH>", ""},
      {"eval", "--hash <HASH>", ""},
      {"eval", "--publisher <PUBLISHER>", ""},
      {"eval", "--assume-verified",
       "Treat `--publisher` as a cryptographically VERIFIED signer (testing only). Without this, "
       "an asserted publisher string never satisfies a publisher allow - matching the live paths, "
       "which always pass unverified"},
      {"watch", "--replay <REPLAY>",
       "Drive the pipeline from a JSONL file of observations instead of the live platform backend "
       "(one {\"pid\",\"image_path\"[,\"ppid\",\"ts\"]} per line)"},
      {"watch", "--max <MAX>",
       "Stop after this many observations (default: run until the source ends)"},
      {"stage-update", "--artifact <ARTIFACT>",
       "The downloaded update artifact to verify against the signed descriptor"},
      {"stage-update", "--installed-version <INSTALLED_VERSION>",
       "Package `version` of the currently installed agent, for the update's "
       "`min_installed_version` gate. Defaults to 0 (no floor claimed) [default: 0]"},
      {"enforce", "--os-allow",
       "Anti-lockout seatbelt: always allow execs under /usr, /bin, /sbin, /var/lib/dpkg/info, "
       "/var/lib/dpkg/tmp.ci and of files installed by a package and unmodified (dpkg's "
       "checksums), unless a hash or publisher rule denies them"},
      {"enforce", "--observe", "Observe only: evaluate and log every exec but ALLOW all (dry run)"},
      {"enforce", "--max <MAX>", "Stop after this many decided exec events (for testing)"},
      {"enforce", "-h, --help", "Print help"},
  };
  for (const auto& o : options) {
    SCOPED_TRACE(std::string(o.sub) + " " + o.label);
    const std::string help = parse({"help", o.sub}).error().text;
    // A subcommand's page must not list the subcommand itself; if it did, the search below would
    // be reading the top-level help.
    ASSERT_EQ(help.find(std::string("\n  ") + o.sub), std::string::npos);
    std::istringstream lines(help);
    std::string line;
    bool found = false;
    // found is tested before getline, so the loop stops with the matching line still in line for
    // the check after it.
    while (!found && std::getline(lines, line)) {
      // On a blank line find_first_not_of gives npos, and substr would throw for it; min turns
      // that into the line's length and rest becomes empty.
      const std::string rest = line.substr(std::min(line.find_first_not_of(' '), line.size()));
      // The label must be followed by a space or end the line, so a longer label with the same
      // beginning does not match.
      found = rest == o.label || rest.starts_with(std::string(o.label) + " ");
    }
    ASSERT_TRUE(found) << help;
    EXPECT_THAT(line, HasSubstr(o.help));
    // The common options come first.
    EXPECT_LT(help.find("--data <DATA>"), help.find("-h, --help"));
  }
}

// Whatever the bytes, parsing ends in a value or a stop, never a crash or an exception.
TEST(ParseCli, SurvivesHostileArguments) {
  // The length is given because the constructor would otherwise stop at the zero byte and keep
  // only the a.
  const std::string nul("a\0b", 3);
  const std::string long_arg(1 << 20, 'x');
  // These rows have no expected outcome, since some may parse and others stop; they cover broken
  // UTF-8, an argument of 1048576 characters and words made of little but dashes.
  const Args cases[] = {
      {"status", "--data", nul},
      {"status", "--data=\xff\xfe"},
      {"eval", "--surface", "\xc0\x80", "--path", "\xed\xa0\x80"},
      {"status", long_arg},
      {"status", "--" + long_arg},
      {"-"},
      {"--"},
      {"="},
      {"--="},
      {"status", "--data="},
      {"status", "-"},
      {"status", "---data", "x"},
      {"help", "eval", "extra"},
      {""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front().size() > 64 ? "long" : ::testing::PrintToString(args));
    EXPECT_NO_THROW((void)parse(args));
  }
  // The zero byte must survive parsing: both sides are compared at full length, so a path cut down
  // to a would fail.
  auto got = parse({"status", "--data", nul});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(common_of(got->command).data, nul);
}

}  // namespace
}  // namespace tervak::agent
