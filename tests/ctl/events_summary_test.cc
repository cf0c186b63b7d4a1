/*
 * Checks how verdicts are selected and totalled, at three levels. The path filter is called
 * directly on pairs of pattern and path. The fixture then writes six verdicts through the real
 * event log, puts a matching record count in the state file, and runs cmd_events with the summary
 * switched on, comparing what lands in the output stream. The last test feeds an EventSummary by
 * hand, which allows times and names that the fixture's log does not hold.
 */
#include "ctl/events_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ctl/commands.h"
#include "ctl/events_view.h"
#include "eventlog/event_log.h"
#include "records/serialize.h"
#include "state/persist_state.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using core::Decision;
using core::Reason;
using ::testing::HasSubstr;
using ::testing::Not;

// A pattern containing a slash is matched against the whole path, and one without a slash against
// the path's components one at a time.
TEST(PathFilter, GlobsWithASlashBareNamesByComponent) {
  // The two /usr rows show that ** crosses a slash while * stops at one. In the last two rows, an
  // empty path has no component to match, and the empty components around doubled slashes do not
  // hide the x between them.
  const struct {
    const char* pattern;
    const char* path;
    bool selected;
  } cases[] = {
      {"/usr/**", "/usr/bin/ls", true},
      {"/usr/*", "/usr/bin/ls", false},
      {"/tmp/x", "/tmp/x", true},
      {"bin/ls", "/usr/bin/ls", false},  // with a '/', the whole path
      {"newtool", "/home/u/Downloads/newtool", true},
      {"newtool", "/home/u/newtool.sh", false},
      {"tool-*.sh", "/opt/tool-1.sh", true},
      {"tool-*.sh", "/opt/tool-1.sh/x", true},  // a directory of that name too
      {"tool-*.sh", "/opt/tool-1.sh.bak", false},
      {"Downloads", "/home/u/Downloads/x", true},
      {"Downloads", "/home/u/downloads/x", false},
      {"u", "/home/u/Downloads/x", true},
      {"ho", "/home/u/Downloads/x", false},  // a whole component, not a part of one
      {"*", "/x", true},
      {"x", "", false},
      {"x", "//x//", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {}", c.pattern, c.path));
    EXPECT_EQ(path_selects(c.pattern, c.path), c.selected);
  }
}

// Builds a verdict under an enforce policy; whether it was enforced is a separate argument, so a
// denial can be recorded as not enforced.
records::EnforcementEvent verdict_event(int64_t ts, std::string path, Decision d, Reason r,
                                        bool enforced = false) {
  records::EnforcementEvent e;
  e.ts = ts;
  e.subject.path = std::move(path);
  e.decision = d;
  e.enforced = enforced;
  e.reason = r;
  // Only these two reasons come from a rule. A default denial is left without a rule id, as no
  // rule decided it.
  if (r == Reason::kDenyRule || r == Reason::kAllowRule) e.rule_id = "r";
  e.mode = core::Mode::kEnforce;
  e.policy_version = 1;
  return e;
}

// Six verdicts over three hours on two days, three programs: a day of a dry run (nothing
// enforced), then one denial enforced, which blocked /tmp/x.
class SummaryTest : public ::testing::Test {
 protected:
  // The order of the members below matters, since they are initialised in the order declared: dir_
  // before data_, which is built from it, and the clock and streams before env_, which is handed
  // them.
  SummaryTest() : env_{platform::real_fs(), clock_, out_, err_, {}} {
    // This also creates data_ itself, which has to exist before the log is opened in it.
    std::filesystem::create_directories(data_ + "/state");
    auto log = eventlog::open_log(data_, {}, 0);
    EXPECT_TRUE(log);
    // The times are chosen around hour boundaries: the first two fall in the hour starting at
    // 1699999200, the next three in the one starting at 1700002800, and the last in the one
    // starting at 1700089200.
    for (const auto& e : {
             verdict_event(1700000000, "/usr/bin/ls", Decision::kAllow, Reason::kAllowRule),
             verdict_event(1700000100, "/tmp/x", Decision::kDeny, Reason::kDenyRule),
             verdict_event(1700003600, "/home/u/Downloads/newtool", Decision::kDeny,
                           Reason::kDefaultDeny),
             verdict_event(1700003700, "/usr/bin/ls", Decision::kAllow, Reason::kAllowRule),
             verdict_event(1700003800, "/tmp/x", Decision::kDeny, Reason::kDenyRule),
             verdict_event(1700090000, "/tmp/x", Decision::kDeny, Reason::kDenyRule, true),
         }) {
      EXPECT_TRUE(log->append(records::to_compact_json(e)));
    }
    state::PersistState s;
    s.format = 2;
    // This has to equal the number of verdicts appended above. With a count larger than the log,
    // the command fails and reports truncation, so adding or removing a verdict means changing it.
    s.log_hwm = 6;
    testing::write_file(data_ + "/state/replay.json", state::to_json(s));
  }
  // Runs one summary with the caller's filters. The command is taken by value so that the
  // directory and the summary flag can be set here, and the stream is emptied first so that out_
  // holds the latest run alone.
  Result<void> summarise(Events cmd) {
    out_.str("");
    cmd.data = data_;
    cmd.summary = true;
    return cmd_events(cmd, env_);
  }

  testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  platform::FixedClock clock_{1700100000};
  std::ostringstream out_, err_;
  Env env_;
};

// Hours without a verdict are left out, which is why the list jumps from 23:00 on one day to 23:00
// on the next. The three denials of /tmp/x split into one blocked and two would-deny, each group
// with its own last time.
TEST_F(SummaryTest, CountsByDecisionReasonProgramAndHour) {
  ASSERT_TRUE(summarise({}));
  EXPECT_EQ(out_.str(),
            "verdicts  : 6 (allow 2, deny 4)\n"
            "  allow   : allow_rule 2\n"
            "  deny    : deny_rule 3, default_deny 1\n"
            "  denials : blocked 1 (enforced), would-deny 3 (not enforced)\n"
            "\n"
            "top programs (most verdicts, at most 10):\n"
            "  3  \"/tmp/x\"\n"
            "  2  \"/usr/bin/ls\"\n"
            "  1  \"/home/u/Downloads/newtool\"\n"
            "\n"
            "top blocked programs (most enforced denials, at most 10):\n"
            "  1  last 2023-11-15 23:13:20 UTC  \"/tmp/x\"\n"
            "\n"
            "top would-deny programs (most denials not enforced, at most 10):\n"
            "  2  last 2023-11-14 23:16:40 UTC  \"/tmp/x\"\n"
            "  1  last 2023-11-14 23:13:20 UTC  \"/home/u/Downloads/newtool\"\n"
            "\n"
            "verdicts per hour (UTC):\n"
            "  2023-11-14T22:00Z  allow 1  deny 1\n"
            "  2023-11-14T23:00Z  allow 1  deny 2\n"
            "  2023-11-15T23:00Z  allow 0  deny 1\n"
            "\n"
            "6 of 6 record(s) summarised; chain verified from #0, 6 record(s) ever appended, "
            "high-water count 6\n");

  // A limit of 2 drops newtool, with its single verdict, from top_programs, but the totals,
  // reasons and hours still cover all six records. The JSON also has top_denied, which joins both
  // kinds of denial: /tmp/x has 3 there, from 1 blocked and 2 would-deny.
  ASSERT_TRUE(summarise({.json = true, .top = 2}));
  EXPECT_EQ(out_.str(),
            R"({"verdicts":6,"allow":2,"deny":4,"blocked":1,"would_deny":3,)"
            R"("reasons":{"allow":{"allow_rule":2},)"
            R"("deny":{"deny_rule":3,"default_deny":1}},"top":2,)"
            R"("top_programs":[{"path":"/tmp/x","verdicts":3},)"
            R"({"path":"/usr/bin/ls","verdicts":2}],)"
            R"("top_denied":[{"path":"/tmp/x","denied":3,"last_ts":1700090000},)"
            R"({"path":"/home/u/Downloads/newtool","denied":1,"last_ts":1700003600}],)"
            R"("top_blocked":[{"path":"/tmp/x","blocked":1,"last_ts":1700090000}],)"
            R"("top_would_deny":[{"path":"/tmp/x","would_deny":2,"last_ts":1700003800},)"
            R"({"path":"/home/u/Downloads/newtool","would_deny":1,"last_ts":1700003600}],)"
            R"("per_hour":[{"hour":"2023-11-14T22:00Z","ts":1699999200,"allow":1,"deny":1},)"
            R"({"hour":"2023-11-14T23:00Z","ts":1700002800,"allow":1,"deny":2},)"
            R"({"hour":"2023-11-15T23:00Z","ts":1700089200,"allow":0,"deny":1}]})"
            "\n");
}

TEST_F(SummaryTest, FiltersSelectWhatIsCounted) {
  // Three records fall in this window, and the bare name x then leaves the one at 1700003800. Its
  // time equals the upper bound, so the bound is inclusive.
  ASSERT_TRUE(summarise({.since = 1700003600, .until = 1700003800, .path_glob = "x"}));
  EXPECT_THAT(out_.str(), HasSubstr("verdicts  : 1 (allow 0, deny 1)\n"
                                    "  allow   : none\n"
                                    "  deny    : deny_rule 1\n"));
  // The second number stays at the size of the log, however few records the filters leave.
  EXPECT_THAT(out_.str(), HasSubstr("1 of 6 record(s) summarised"));

  // The one path under Downloads was denied, so asking for allows there selects nothing. That is
  // still a success, with "none" in place of the rows.
  ASSERT_TRUE(summarise({.decision = Decision::kAllow, .path_glob = "Downloads"}));
  EXPECT_THAT(out_.str(), HasSubstr("top programs (most verdicts, at most 10):\n  none\n"));
  EXPECT_THAT(out_.str(), HasSubstr("verdicts per hour (UTC):\n  none\n"));

  // A dry run's denials blocked nothing: the summary of what was not enforced says so.
  ASSERT_TRUE(summarise({.enforced = false}));
  // Allows are recorded as not enforced as well, so both remain and only the last denial drops out
  // of the six.
  EXPECT_THAT(out_.str(), HasSubstr("verdicts  : 5 (allow 2, deny 3)\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  denials : blocked 0 (enforced), would-deny 3 (not "
                                    "enforced)\n"));
  EXPECT_THAT(out_.str(),
              HasSubstr("top blocked programs (most enforced denials, at most 10):\n  none\n"));
  ASSERT_TRUE(summarise({.json = true, .enforced = true}));
  EXPECT_THAT(out_.str(), HasSubstr(R"({"verdicts":1,"allow":0,"deny":1,"blocked":1,)"
                                    R"("would_deny":0,)"));
  EXPECT_THAT(out_.str(), HasSubstr(R"("top_would_deny":[],)"));
}

// Unlike the plain listing, a summary prints nothing at all when the log fails to verify, even
// though the five records before the break are good.
TEST_F(SummaryTest, ABrokenLogIsNotSummarised) {
  std::string log = testing::read_file(data_ + "/events.log");
  // Searching from the end finds the sixth record, which has sequence number 5. The replacement
  // has the same length, so only the content changes.
  log.replace(log.rfind("/tmp/x"), 6, "/tmp/z");
  testing::write_file(data_ + "/events.log", log);
  auto r = summarise({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().one_line(), HasSubstr("hash mismatch at seq 5"));
  EXPECT_EQ(out_.str(), "");
}

// Each path gets one denial, so the counts tie and the path alone decides the order.
TEST(Summary, PathsAreQuotedAndTiesFallToThePath) {
  EventSummary s;
  s.add(0, Decision::kDeny, Reason::kDefaultDeny, "/tmp/\x1b[2Jb", false);
  // One second before the epoch belongs to the hour starting at -3600. Plain integer division
  // would round -1 / 3600 to 0 and put it in the first hour of 1970.
  s.add(-1, Decision::kDeny, Reason::kDefaultDeny, "/tmp/a", false);
  // Read backwards from the override on, the name would pass for "/tmp/zexe.jpg".
  s.add(7200, Decision::kDeny, Reason::kDefaultDeny, "/tmp/z\xe2\x80\xaegpj.exe\n  9  \"/bin/ok\"",
        false);
  const std::string text = s.text(5);
  EXPECT_THAT(text, HasSubstr("  1  \"/tmp/\\u{1b}[2Jb\"\n"));
  EXPECT_LT(text.find("\"/tmp/\\u{1b}"), text.find("\"/tmp/a\""));  // "/tmp/\x1b" < "/tmp/a"
  // The newline and quotes inside the name are escaped, so its tail cannot appear as a separate
  // row for /bin/ok.
  EXPECT_THAT(text, HasSubstr("  1  \"/tmp/z\\u{202e}gpj.exe\\n  9  \\\"/bin/ok\\\"\"\n"));
  EXPECT_THAT(text, HasSubstr("  1  last 1970-01-01 02:00:00 UTC  \"/tmp/z\\u{202e}gpj.exe\\n"));
  EXPECT_THAT(text, Not(HasSubstr("\xe2\x80\xae")));
  // The hours come out in time order, although the record at 0 was added before the one at -1.
  EXPECT_THAT(text, HasSubstr("  1969-12-31T23:00Z  allow 0  deny 1\n"
                              "  1970-01-01T00:00Z  allow 0  deny 1\n"));
}

}  // namespace
}  // namespace tervak::ctl
