// explain --event: a recorded verdict explained against the policy in force in the data
// directory, read as `status` reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ctl/commands.h"
#include "eventlog/event_log.h"
#include "records/serialize.h"
#include "state/persist_state.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using core::Decision;
using ::testing::HasSubstr;
using ::testing::StartsWith;

core::PolicyDoc in_force_policy() {
  core::PolicyDoc p;
  p.policy_id = "corp";
  p.version = 3;
  p.mode = core::Mode::kEnforce;
  p.default_decision = Decision::kDeny;
  p.rules = {
      core::Rule{"bin", Decision::kAllow, core::MatchPath{"/usr/bin/**"}, core::Surface::kExec, 0},
      core::Rule{"tmp-ok", Decision::kAllow, core::MatchPath{"/tmp/x"}, core::Surface::kExec, 0},
  };
  return p;
}

records::EnforcementEvent logged_verdict(int64_t ts, std::string path, Decision d, core::Reason r,
                                         std::optional<std::string> rule) {
  records::EnforcementEvent e;
  e.ts = ts;
  e.subject.path = std::move(path);
  e.decision = d;
  e.reason = r;
  e.rule_id = std::move(rule);
  e.mode = core::Mode::kEnforce;
  e.policy_version = 2;
  e.enforced = d == Decision::kDeny;
  return e;
}

// A data directory whose cached policy verifies against the injected trust key, and whose log
// holds one verdict the policy still reaches and one it no longer does.
class ExplainEventTest : public ::testing::Test {
 protected:
  ExplainEventTest()
      : env_{platform::real_fs(), clock_, out_, err_,
             [this](const std::string&) -> Result<core::TrustAnchors> {
               core::TrustAnchors anchors;
               anchors.insert(signer_.anchor());
               return anchors;
             }} {
    std::filesystem::create_directories(data_ + "/state");
    auto log = eventlog::open_log(data_, {}, 0);
    EXPECT_TRUE(log);
    auto ls = logged_verdict(1700000000, "/usr/bin/ls", Decision::kAllow, core::Reason::kAllowRule,
                             "bin");
    ls.subject.sha256_hex = std::string(64, 'a');
    for (const auto& e : {ls, logged_verdict(1700000100, "/tmp/x", Decision::kDeny,
                                             core::Reason::kDefaultDeny, std::nullopt)}) {
      EXPECT_TRUE(log->append(records::to_compact_json(e)));
    }
    set_hwm(2);
  }
  // The store's count of records the agent made durable; above the log's length, the log was
  // cut short.
  void set_hwm(uint64_t hwm) {
    state::PersistState s;
    s.format = 2;
    s.log_hwm = hwm;
    testing::write_file(data_ + "/state/replay.json", state::to_json(s));
  }
  void cache_policy() {
    const auto bytes = testing::signed_policy_envelope(in_force_policy(), signer_);
    testing::write_file(data_ + "/state/policy.tvk", std::string(bytes.begin(), bytes.end()));
  }
  Result<void> explain_event(uint64_t seq) {
    out_.str("");
    Explain cmd;
    cmd.data = data_;
    cmd.event = seq;
    return cmd_explain(cmd, env_);
  }

  testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  testing::TestSigner signer_{7};
  platform::FixedClock clock_{1700100000};
  std::ostringstream out_, err_;
  Env env_;
};

TEST_F(ExplainEventTest, ExplainsTheRecordAgainstThePolicyInForce) {
  cache_policy();
  ASSERT_TRUE(explain_event(0));
  EXPECT_THAT(out_.str(),
              StartsWith("record    : #0 at 2023-11-14 22:13:20 UTC (1700000000): allow "
                         "(allow_rule) by rule \"bin\"; mode enforce, policy v2, not enforced\n"
                         "policy    : \"corp\" v3 mode=enforce default=deny rules=2 (in force in " +
                         data_ +
                         ")\n"
                         "subject   : \"/usr/bin/ls\" on exec\n"
                         "  sha256  : " +
                         std::string(64, 'a') + "\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("differs")));

  ASSERT_TRUE(explain_event(1));
  EXPECT_THAT(out_.str(), HasSubstr("#1 at 2023-11-14 22:15:00 UTC (1700000100): deny "
                                    "(default_deny); mode enforce, policy v2, enforced\n"));
  EXPECT_THAT(out_.str(), HasSubstr("\ndiffers   : recorded deny (default_deny); this policy "
                                    "decides allow (allow_rule) by rule \"tmp-ok\"\n"));

  // --path with the data directory and no --policy judges by the policy in force too.
  out_.str("");
  Explain by_path;
  by_path.path = "/usr/bin/env";
  by_path.data = data_;
  ASSERT_TRUE(cmd_explain(by_path, env_));
  EXPECT_THAT(out_.str(), HasSubstr("(in force in " + data_ + ")\nsubject   : \"/usr/bin/env\""));
}

// A library the kernel hook reported says it was mapped, not exec'd, and what the kernel did.
TEST_F(ExplainEventTest, AMappedLibrarySaysHowItRan) {
  cache_policy();
  {
    auto log = eventlog::open_log(data_, {}, 2);
    ASSERT_TRUE(log);
    auto lib = logged_verdict(1700000200, "/tmp/libmine.so", Decision::kDeny,
                              core::Reason::kDefaultDeny, std::nullopt);
    lib.subject.sha256_hex = std::string(64, 'c');
    lib.image.emplace().unidentified = "mapped";
    ASSERT_TRUE(log->append(records::to_compact_json(lib)));
    auto elsewhere = lib;
    elsewhere.subject = {"<device 42 inode 7>", std::nullopt, std::nullopt};
    elsewhere.image->unidentified = "unmarked_fs";
    ASSERT_TRUE(log->append(records::to_compact_json(elsewhere)));
  }
  set_hwm(4);
  ASSERT_TRUE(explain_event(2));
  EXPECT_THAT(out_.str(), HasSubstr("\nimage     : mapped executable, not exec'd (a library, "
                                    "dlopen, LD_PRELOAD or LD_AUDIT object, or a mapping made "
                                    "executable); the kernel refused this mapping\n"));
  ASSERT_TRUE(explain_event(3));
  EXPECT_THAT(out_.str(), HasSubstr("\nimage     : not identified (\"unmarked_fs\"): on a file "
                                    "system the agent has not marked"));
}

TEST_F(ExplainEventTest, AnUnknownSeqOrNoPolicyInForceIsAnError) {
  cache_policy();
  auto unknown = explain_event(2);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(unknown.error().message(), "no verdict #2 in the event log of " + data_);
  EXPECT_EQ(out_.str(), "");

  std::filesystem::remove(data_ + "/state/policy.tvk");
  auto none = explain_event(0);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().message(), HasSubstr("no policy in force in " + data_));
}

// The texts of a recorded verdict came from whoever named the file: explained, each is shown
// escaped, so the subject line cannot read as another file's or pass itself off as more lines.
TEST_F(ExplainEventTest, AHostileRecordIsShownEscaped) {
  cache_policy();
  auto e = logged_verdict(1700000200, "/tmp/\xe2\x80\xaegpj.exe\npolicy    : \"corp\"",
                          Decision::kDeny, core::Reason::kDenyRule, "r\xe2\x81\xa7");
  e.subject.publisher = "Corp\xe2\x80\x8b";
  {
    auto log = eventlog::open_log(data_, {}, 2);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(records::to_compact_json(e)));
  }
  set_hwm(3);
  ASSERT_TRUE(explain_event(2));
  const std::string text = out_.str();
  EXPECT_THAT(text, HasSubstr("(1700000200): deny (deny_rule) by rule \"r\\u{2067}\"; mode "));
  EXPECT_THAT(text,
              HasSubstr("\nsubject   : \"/tmp/\\u{202e}gpj.exe\\npolicy    : \\\"corp\\\"\" on "
                        "exec\n"));
  EXPECT_THAT(text, HasSubstr("\n  publisher: \"Corp\\u{200b}\" (not verified"));
  EXPECT_THAT(text, HasSubstr("recorded deny (deny_rule) by rule \"r\\u{2067}\"; this policy"));
  for (const char* raw : {"\xe2\x80\xae", "\xe2\x81\xa7", "\xe2\x80\x8b"}) {
    EXPECT_THAT(text, Not(HasSubstr(raw))) << ::testing::PrintToString(raw);
  }
}

TEST_F(ExplainEventTest, ARecordBehindABreakIsNotExplained) {
  cache_policy();
  std::string log = testing::read_file(data_ + "/events.log");
  log.replace(log.find("/usr/bin/ls"), 11, "/usr/bin/xx");
  testing::write_file(data_ + "/events.log", log);
  auto broken = explain_event(1);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().one_line(), HasSubstr("does not verify"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ExplainEventTest, ABreakAfterTheRecordLeavesItExplained) {
  cache_policy();
  std::string log = testing::read_file(data_ + "/events.log");
  log.replace(log.find("/tmp/x"), 6, "/tmp/z");  // the second record no longer verifies
  testing::write_file(data_ + "/events.log", log);
  ASSERT_TRUE(explain_event(0));
  EXPECT_THAT(out_.str(), StartsWith("record    : #0 at "));
  auto broken = explain_event(1);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().one_line(), HasSubstr("hash mismatch at seq 1"));
}

// Records gone from the end of the log are reported in `events`' words, whether the one asked
// for is among those left or among those cut off (which would otherwise be "no verdict").
TEST_F(ExplainEventTest, ALogCutShortIsReportedWhateverTheRecordAskedFor) {
  cache_policy();
  set_hwm(5);
  for (const uint64_t seq : {0u, 1u, 3u}) {
    SCOPED_TRACE(seq);
    auto cut = explain_event(seq);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::kInvalidData);
    EXPECT_EQ(cut.error().message(),
              "event log verified 2 records but high-water count is 5: truncated");
    EXPECT_EQ(out_.str(), "");
  }
}

}  // namespace
}  // namespace tervak::ctl
