#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "state/persist_state.h"
#include "ctl/commands.h"
#include "eventlog/event_log.h"
#include "records/serialize.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::write_file;

records::EnforcementEvent event(int64_t ts, std::string path, core::Decision d) {
  records::EnforcementEvent e;
  e.ts = ts;
  e.subject.path = std::move(path);
  e.decision = d;
  e.reason = d == core::Decision::kDeny ? core::Reason::kDenyRule : core::Reason::kAllowRule;
  e.rule_id = d == core::Decision::kDeny ? "no-tmp" : "bin";
  e.mode = core::Mode::kAudit;
  e.policy_version = 3;
  return e;
}

// A data directory whose log holds three verdicts, with the state file a running agent keeps.
class EventsTest : public ::testing::Test {
 protected:
  EventsTest() : env_{platform::real_fs(), clock_, out_, err_, {}} {
    std::filesystem::create_directories(data_ + "/state");
    auto log = eventlog::open_log(data_, {}, 0);
    EXPECT_TRUE(log);
    for (const auto& e : {event(1700000000, "/usr/bin/ls", core::Decision::kAllow),
                          event(1700000100, "/tmp/x", core::Decision::kDeny),
                          event(1700090000, "/tmp/y", core::Decision::kDeny)}) {
      EXPECT_TRUE(log->append(records::to_compact_json(e)));
    }
    set_hwm(3);
  }
  void set_hwm(uint64_t hwm) {
    state::PersistState s;
    s.format = 2;
    s.log_hwm = hwm;
    write_file(data_ + "/state/replay.json", state::to_json(s));
  }
  Result<void> run(Events cmd) {
    out_.str("");
    cmd.data = data_;
    return cmd_events(cmd, env_);
  }

  testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  platform::FixedClock clock_{1700000100};
  std::ostringstream out_, err_;
  Env env_;
};

TEST_F(EventsTest, ShowsVerifiedVerdictsFilteredAndAsJsonLines) {
  ASSERT_TRUE(run({}));
  EXPECT_THAT(out_.str(), HasSubstr("2023-11-14 22:15:00 UTC (1700000100)  #1  deny  exec "
                                    "\"/tmp/x\"  by rule \"no-tmp\" (deny_rule)  mode audit, "
                                    "policy v3, not enforced\n"));
  EXPECT_THAT(out_.str(), HasSubstr("3 of 3 record(s) shown; chain verified from #0, 3 record(s) "
                                    "ever appended, high-water count 3\n"));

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run(c.cmd));
    for (const char* p : {"/usr/bin/ls", "/tmp/x", "/tmp/y"}) {
      const bool expected = std::ranges::find(c.shown, std::string_view(p)) != c.shown.end();
      EXPECT_EQ(out_.str().find(fmt::format("\"{}\"", p)) != std::string::npos, expected) << p;
    }
  }

  // JSON lines carry the event exactly as logged, and nothing else on standard output.
  ASSERT_TRUE(run({.decision = core::Decision::kAllow, .json = true}));
  const std::string logged = read_file(data_ + "/events.log");
  const std::string first_event =
      records::to_compact_json(event(1700000000, "/usr/bin/ls", core::Decision::kAllow));
  EXPECT_EQ(out_.str().substr(0, 16), "{\"seq\":0,\"hash\":");
  EXPECT_THAT(out_.str(), HasSubstr(",\"event\":" + first_event + "}\n"));
  const std::string lines = out_.str();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(EventsTest, ABreakEndsTheListingWhereItOccurs) {
  std::string log = read_file(data_ + "/events.log");
  log.replace(log.find("/tmp/x"), 6, "/tmp/z");  // alter the second record's event
  write_file(data_ + "/events.log", log);
  auto r = run({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().one_line(), HasSubstr("hash mismatch at seq 1"));
  EXPECT_THAT(r.error().one_line(), HasSubstr("does not verify"));
  EXPECT_THAT(out_.str(), HasSubstr("\"/usr/bin/ls\""));  // the record before the break
  EXPECT_THAT(out_.str(), Not(HasSubstr("/tmp/")));
}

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
  auto e = event(1700000200, "/tmp/\xe2\x80\xaegpj.exe\n#9  allow  exec /usr/bin/ok",
                 core::Decision::kDeny);
  e.rule_id = "r\xe2\x81\xa6\x1b[2J";
  e.subject.publisher = "Corp\xc2\x9b\xef\xbb\xbf";
  e.image.emplace().unidentified = "open \xe2\x80\xae\n";
  {
    auto log = eventlog::open_log(data_, {}, 3);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
  }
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
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);  // four verdicts and the footer

  ASSERT_TRUE(run({.decision = core::Decision::kDeny, .json = true}));
  EXPECT_THAT(out_.str(), HasSubstr(",\"event\":" + records::to_compact_json(e) + "}\n"));
}

TEST_F(EventsTest, RefusesADataDirectoryThroughALink) {
  ASSERT_EQ(::symlink(data_.c_str(), (dir_ / "link").c_str()), 0);
  Events cmd;
  cmd.data = dir_ / "link";
  auto r = cmd_events(cmd, env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("is a symbolic link; refusing to read through it"));
}

}  // namespace
}  // namespace tervak::ctl
