/*
 * Runs cmd_events against a real event log in a temporary directory and checks what it prints and
 * when it refuses. The fixture appends three verdicts and writes a state file whose record count
 * agrees with them; a test then alters the log, the count or the filters and runs the command
 * again. Log and state file have to be kept in step by hand, because appending to the log here
 * does not update the count. The last test builds its own directory and environment, since it also
 * needs a set of user accounts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "ctl/commands.h"
#include "eventlog/event_log.h"
#include "records/serialize.h"
#include "state/persist_state.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

// A verdict under an audit policy, or with `enforced` one the agent acted on under enforce.
records::EnforcementEvent event(int64_t ts, std::string path, core::Decision d,
                                bool enforced = false) {
  records::EnforcementEvent e;
  e.ts = ts;
  e.subject.path = std::move(path);
  e.decision = d;
  e.enforced = enforced;
  // Reason and rule both follow from the decision, so a record made here never contradicts itself.
  e.reason = d == core::Decision::kDeny ? core::Reason::kDenyRule : core::Reason::kAllowRule;
  e.rule_id = d == core::Decision::kDeny ? "no-tmp" : "bin";
  e.mode = enforced ? core::Mode::kEnforce : core::Mode::kAudit;
  e.policy_version = 3;
  return e;
}

// A data directory whose log holds three verdicts, with the state file a running agent keeps:
// an allow and a would-deny under audit, then a denial enforced (a program blocked).
class EventsTest : public ::testing::Test {
 protected:
  // The state directory must exist before set_hwm writes into it, and creating it creates the data
  // directory for the log as well.
  EventsTest() : env_{platform::real_fs(), clock_, out_, err_, {}} {
    std::filesystem::create_directories(data_ + "/state");
    auto log = eventlog::open_log(data_, {}, 0);
    EXPECT_TRUE(log);
    for (const auto& e : {event(1700000000, "/usr/bin/ls", core::Decision::kAllow),
                          event(1700000100, "/tmp/x", core::Decision::kDeny),
                          event(1700090000, "/tmp/y", core::Decision::kDeny, true)}) {
      EXPECT_TRUE(log->append(records::to_compact_json(e)));
    }
    set_hwm(3);
  }
  // Replaces the whole state file and leaves the log alone. A test can therefore make the two
  // disagree, and one that appends a record has to call this afterwards with the new total.
  void set_hwm(uint64_t hwm) {
    state::PersistState s;
    s.format = 2;
    s.log_hwm = hwm;
    write_file(data_ + "/state/replay.json", state::to_json(s));
  }
  // Empties the stream before each run, so a check never matches text left by an earlier one. The
  // command is a copy, and its data directory is always replaced by the fixture's.
  Result<void> run(Events cmd) {
    out_.str("");
    cmd.data = data_;
    return cmd_events(cmd, env_);
  }

  testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  // The clock stands at the second record's time, well before the third's; the listing still shows
  // all three.
  platform::FixedClock clock_{1700000100};
  std::ostringstream out_, err_;
  // Declared last because its initialiser is passed the clock and the streams, which must already
  // be constructed.
  Env env_;
};

TEST_F(EventsTest, ShowsVerifiedVerdictsFilteredAndAsJsonLines) {
  ASSERT_TRUE(run({}));
  EXPECT_THAT(out_.str(), HasSubstr("2023-11-14 22:15:00 UTC (1700000100)  #1  deny  exec "
                                    "\"/tmp/x\"  by rule \"no-tmp\" (deny_rule)  mode audit, "
                                    "policy v3, not enforced\n"));
  EXPECT_THAT(out_.str(), HasSubstr("3 of 3 record(s) shown; chain verified from #0, 3 record(s) "
                                    "ever appended, high-water count 3\n"));

  // A case lists the paths that must appear, and the loop also requires the remaining ones to be
  // absent. The time bounds are tried at the edge: since 1700000100 keeps the record at exactly
  // that second, and until 1700000099 leaves it out.
  struct Case {
    const char* name;
    Events cmd;
    std::vector<const char*> shown;
  } cases[] = {
      {"deny only", {.decision = core::Decision::kDeny}, {"/tmp/x", "/tmp/y"}},
      {"path glob", {.path_glob = "/usr/**"}, {"/usr/bin/ls"}},
      {"since", {.since = 1700000100}, {"/tmp/x", "/tmp/y"}},
      {"until", {.until = 1700000099}, {"/usr/bin/ls"}},
      {"window and decision",
       {.since = 1700000050, .until = 1700000200, .decision = core::Decision::kDeny},
       {"/tmp/x"}},
      {"enforced", {.enforced = true}, {"/tmp/y"}},
      {"not enforced", {.enforced = false}, {"/usr/bin/ls", "/tmp/x"}},
      {"blocked: enforced denials",
       {.decision = core::Decision::kDeny, .enforced = true},
       {"/tmp/y"}},
      {"would-deny: denials not enforced",
       {.decision = core::Decision::kDeny, .enforced = false},
       {"/tmp/x"}},
      {"enforced allows", {.decision = core::Decision::kAllow, .enforced = true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(c.cmd));
    for (const char* p : {"/usr/bin/ls", "/tmp/x", "/tmp/y"}) {
      const bool expected = std::ranges::find(c.shown, std::string_view(p)) != c.shown.end();
      // The path is searched for with its quotes, so it matches as a complete name and not as part
      // of a longer one.
      EXPECT_EQ(out_.str().find(fmt::format("\"{}\"", p)) != std::string::npos, expected) << p;
    }
  }

  // JSON lines carry the event exactly as logged, and nothing else on standard output.
  ASSERT_TRUE(run({.decision = core::Decision::kAllow, .json = true}));
  const std::string logged = read_file(data_ + "/events.log");
  // Building the same event again and serialising it gives the text that was appended, so the
  // check below notices any member being reordered or rewritten on the way out.
  const std::string first_event =
      records::to_compact_json(event(1700000000, "/usr/bin/ls", core::Decision::kAllow));
  EXPECT_EQ(out_.str().substr(0, 16), "{\"seq\":0,\"hash\":");
  EXPECT_THAT(out_.str(), HasSubstr(",\"event\":" + first_event + "}\n"));
  const std::string lines = out_.str();
  // One record matches, so a single newline means that the footer was not written to this stream.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

// The listing prints records as they verify. A failure therefore comes with the good records
// already shown, and a caller has to look at the result as well as the output.
TEST_F(EventsTest, ABreakEndsTheListingWhereItOccurs) {
  std::string log = read_file(data_ + "/events.log");
  log.replace(log.find("/tmp/x"), 6, "/tmp/z");  // alter the second record's event
  write_file(data_ + "/events.log", log);
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().one_line(), HasSubstr("hash mismatch at seq 1"));
  EXPECT_THAT(r.error().one_line(), HasSubstr("does not verify"));
  EXPECT_THAT(out_.str(), HasSubstr("\"/usr/bin/ls\""));  // the record before the break
  // Neither the altered record nor the intact /tmp/y after it is shown, since nothing past a break
  // is listed.
  EXPECT_THAT(out_.str(), Not(HasSubstr("/tmp/")));
}

// The three remaining records still verify as a chain, so the count in the state file is the only
// thing here that reveals the missing two.
TEST_F(EventsTest, ALogShorterThanTheHighWaterCountIsTruncated) {
  set_hwm(5);
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "event log verified 3 records but high-water count is 5: truncated");
}

// A name made to read as another in the operator's terminal (a right-to-left override turns
// "/tmp/\u202Egpj.exe" into "/tmp/exe.jpg") or to forge a line of its own is shown escaped in
// every text it reaches; the JSON lines carry the event exactly as logged.
TEST_F(EventsTest, HostileTextIsShownEscapedAndJsonIsUnchanged) {
  // The text after the newline imitates a listing row for record 9, which would look like an
  // allowed program if it were printed raw.
  auto e = event(1700000200, "/tmp/\xe2\x80\xaegpj.exe\n#9  allow  exec /usr/bin/ok",
                 core::Decision::kDeny);
  // These bytes are U+2066, another direction control, and the escape character that starts a
  // terminal sequence.
  e.rule_id = "r\xe2\x81\xa6\x1b[2J";
  // The publisher carries U+009B, a control character in two-byte form, and U+FEFF, which has no
  // visible shape.
  e.subject.publisher = "Corp\xc2\x9b\xef\xbb\xbf";
  e.image.emplace().unidentified = "open \xe2\x80\xae\n";
  {
    // The log already holds three records, and it is reopened with that number where a new one is
    // opened with 0.
    auto log = eventlog::open_log(data_, {}, 3);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
  }
  // The count follows the append, so that it covers the fourth record too.
  set_hwm(4);

  ASSERT_TRUE(run({}));
  const std::string text = out_.str();
  EXPECT_THAT(text, HasSubstr("  #3  deny  exec \"/tmp/\\u{202e}gpj.exe\\n#9  allow  exec "
                              "/usr/bin/ok\"  by rule \"r\\u{2066}\\u{1b}[2J\" (deny_rule)"));
  EXPECT_THAT(text, HasSubstr("  publisher \"Corp\\u{9b}\\u{feff}\"  [unidentified: open "
                              "\\u{202e}\\n]\n"));
  for (const char* raw : {"\xe2\x80\xae", "\xe2\x81\xa6", "\x1b", "\xc2\x9b", "\xef\xbb\xbf"}) {
    EXPECT_THAT(text, Not(HasSubstr(raw))) << ::testing::PrintToString(raw);
  }
  // The path and the image text each contain a newline. Printed raw, they would bring the total to
  // seven.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);  // four verdicts and the footer

  ASSERT_TRUE(run({.decision = core::Decision::kDeny, .json = true}));
  EXPECT_THAT(out_.str(), HasSubstr(",\"event\":" + records::to_compact_json(e) + "}\n"));
}

// The link points at the fixture's own directory, which other tests read without trouble, so the
// link itself is what causes the refusal.
TEST_F(EventsTest, RefusesADataDirectoryThroughALink) {
  ASSERT_EQ(::symlink(data_.c_str(), (dir_ / "link").c_str()), 0);
  // The command is called directly, because run would replace the link with the real directory.
  Events cmd;
  cmd.data = dir_ / "link";
  auto r = cmd_events(cmd, env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("is a symbolic link; refusing to read through it"));
}

}  // namespace
}  // namespace tervak::ctl

namespace tervak::ctl {
namespace {

// Who ran each exec: the record's ids shown with the account database's names, --user by a name
// or an id (real or login user), and the summary's count per user; records without a process
// keep their lines and their summary as before.
TEST(EventsWhoRanIt, NamesUsersFiltersAndCountsThem) {
  // The three records cover the possible shapes: a process with a separate login user, a process
  // with only a pid and a uid, and no process at all.
  testing::TempDir dir;
  const std::string data = dir / "data";
  std::filesystem::create_directories(data + "/state");
  auto log = eventlog::open_log(data, {}, 0);
  ASSERT_TRUE(log);
  records::EnforcementEvent by_alice = event(1700000000, "/tmp/x", core::Decision::kDeny, true);
  by_alice.process = records::ProcessRef{42, 1000, 1001, 41, "/usr/bin/sudo"};
  records::EnforcementEvent by_carol = event(1700000001, "/tmp/y", core::Decision::kDeny);
  by_carol.process = records::ProcessRef{43, 1002, std::nullopt, std::nullopt, std::nullopt};
  const records::EnforcementEvent by_nobody =
      event(1700000002, "/usr/bin/ls", core::Decision::kAllow);
  for (const auto& e : {by_alice, by_carol, by_nobody}) {
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
  }
  state::PersistState s;
  s.format = 2;
  s.log_hwm = 3;
  write_file(data + "/state/replay.json", state::to_json(s));

  // The uid 1002 is deliberately given no account, so the output has to fall back to the bare
  // number.
  platform::FakeAccounts accounts;
  accounts.add_account("alice", 1000, 1000);
  accounts.add_account("bob", 1001, 1001);
  platform::FixedClock clock{1700000100};
  std::ostringstream out, err;
  Env env{platform::real_fs(), clock, out, err, {}, accounts};
  const auto run = [&](Events cmd) {
    out.str("");
    cmd.data = data;
    return cmd_events(cmd, env);
  };

  ASSERT_TRUE(run({}));
  EXPECT_THAT(out.str(), HasSubstr("enforced  user \"alice\" (1000)  login \"bob\" (1001)  pid 42 "
                                   "of \"/usr/bin/sudo\"\n"));
  EXPECT_THAT(out.str(), HasSubstr("not enforced  user 1002  pid 43\n"));
  EXPECT_THAT(out.str(), HasSubstr("(allow_rule)  mode audit, policy v3, not enforced\n"))
      << "a record without a process ends as it always did";

  // Bob matches through the login uid, although the process ran as alice. The last case asks for
  // uid 0 and gets nothing, so the record without a process is not mistaken for one run by root.
  struct Case {
    const char* name;
    const char* user;
    std::vector<const char*> shown;
  } cases[] = {
      {"by name", "alice", {"/tmp/x"}},
      {"by the login user", "bob", {"/tmp/x"}},
      {"by an id with no account", "1002", {"/tmp/y"}},
      {"nobody ran anything as root", "0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run({.user = c.user}));
    for (const char* p : {"/tmp/x", "/tmp/y", "/usr/bin/ls"}) {
      const bool expected = std::ranges::find(c.shown, std::string_view(p)) != c.shown.end();
      EXPECT_EQ(out.str().find(fmt::format("\"{}\"", p)) != std::string::npos, expected) << p;
    }
  }
  // A name must belong to an account, while a number such as 1002 above is accepted without one.
  auto unknown = run({.user = "mallory"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().one_line(), "--user \"mallory\": no such user");

  // Verdicts are counted under the uid the process ran as, so bob gets no row, and the record
  // without a process is in neither row.
  ASSERT_TRUE(run({.summary = true}));
  EXPECT_THAT(out.str(), HasSubstr("verdicts by user (most verdicts, at most 10):\n"
                                   "  1  blocked 1  would-deny 0  \"alice\" (1000)\n"
                                   "  1  blocked 0  would-deny 1  1002\n"));
  // For a uid without an account, the JSON leaves out the "user" member altogether.
  ASSERT_TRUE(run({.json = true, .summary = true}));
  EXPECT_THAT(
      out.str(),
      HasSubstr(R"(],"users":[{"uid":1000,"user":"alice","verdicts":1,"blocked":1,)"
                R"("would_deny":0},{"uid":1002,"verdicts":1,"blocked":0,"would_deny":1}]})"));
}

}  // namespace
}  // namespace tervak::ctl
