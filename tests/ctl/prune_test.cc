// prune: which hash allow rules the event log shows unused, over a data directory holding a
// cached policy and a verified log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "ctl/commands.h"
#include "ctl/policy_json.h"
#include "eventlog/event_log.h"
#include "records/serialize.h"
#include "state/persist_state.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using core::Decision;
using ::testing::HasSubstr;

constexpr int64_t kPruneNow = 1700000000;
constexpr int64_t kPruneDay = 86400;

// Filling all 32 digest bytes with one value gives each rule a distinct hash whose printed form
// twice32 can rebuild: fill 2 becomes "02" repeated 32 times.
core::Rule prune_hash_rule(std::string id, Decision action, uint8_t fill) {
  core::Sha256 d;
  d.fill(fill);
  return core::Rule{std::move(id), action, core::MatchHash{d}, core::Surface::kExec, 0};
}

// A byte's two hexadecimal digits 32 times: the digest of prune_hash_rule's fill.
std::string twice32(const char* hex) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += hex;
  return out;
}

// Builds the data directory cmd_prune reads: the state file and the log come from the constructor,
// while the policy in force is left to cache(), which a test calls before running the command.
class PruneTest : public ::testing::Test {
 protected:
  // The state directory must exist before replay.json is written into it. data_ is initialized
  // from dir_, and env_ from the clock and streams, so the declaration order of the members
  // matters.
  PruneTest() : env_{platform::real_fs(), clock_, out_, err_, {}} {
    std::filesystem::create_directories(data_ + "/state");
    state::PersistState s;
    s.format = 2;
    testing::write_file(data_ + "/state/replay.json", state::to_json(s));
    // Trusts the same signer_ that cache() signs with, so the cached bundle verifies against these
    // anchors.
    env_.load_anchors = [this](const std::string&) -> Result<core::TrustAnchors> {
      core::TrustAnchors anchors;
      anchors.insert(signer_.anchor());
      return anchors;
    };
    // Verdicts decided by "recent" a day ago (exactly at a one-day cut), by "stale" forty days
    // ago, and one by a path rule sixty days ago, the oldest record.
    auto log = eventlog::open_log(data_, {}, 0);
    EXPECT_TRUE(log);
    // Oldest first, as a real log would grow. The rule_id set from each pair is what ties a record
    // to a rule of the policy.
    for (const auto& [ts, rule] : {std::pair{kPruneNow - 60 * kPruneDay, "bin"},
                                   {kPruneNow - 40 * kPruneDay, "stale"},
                                   {kPruneNow - kPruneDay, "recent"}}) {
      records::EnforcementEvent e;
      e.ts = ts;
      e.subject.path = "/opt/x";
      e.reason = core::Reason::kAllowRule;
      e.rule_id = rule;
      e.policy_version = 7;
      EXPECT_TRUE(log->append(records::to_compact_json(e)));
    }
  }
  // Signs the rules as version 7, the version the logged verdicts carry, and overwrites
  // policy.tvk, so a second call in one test replaces the policy while the log stays.
  void cache(std::vector<core::Rule> rules) {
    core::PolicyDoc p;
    p.schema = 1;
    p.policy_id = "corp";
    p.version = 7;
    p.mode = core::Mode::kEnforce;
    p.default_decision = Decision::kDeny;
    p.rules = std::move(rules);
    const auto bytes = testing::signed_policy_envelope(p, signer_);
    testing::write_file(data_ + "/state/policy.tvk", std::string(bytes.begin(), bytes.end()));
  }

  testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  testing::TestSigner signer_{5};
  platform::FixedClock clock_{kPruneNow};
  std::ostringstream out_, err_;
  Env env_;
};

TEST_F(PruneTest, RemovesOnlyHashAllowRulesNoVerdictUsedInTheWindow) {
  // Three hash allow rules are candidates for removal. "bad" is a hash rule but denies, and "bin"
  // allows but matches a path, so both must survive whatever the log says.
  cache({prune_hash_rule("recent", Decision::kAllow, 1),
         prune_hash_rule("stale", Decision::kAllow, 2),
         prune_hash_rule("never", Decision::kAllow, 3), prune_hash_rule("bad", Decision::kDeny, 4),
         core::Rule{"bin", Decision::kAllow, core::MatchPath{"/usr/bin/**"}, core::Surface::kExec,
                    0}});
  // The cut is now minus the days. At 1 day it is 1699913600, exactly the timestamp of "recent",
  // which is kept, so the cut is inclusive. At 50 days "stale", 40 days old, falls inside and
  // stays.
  const struct {
    uint64_t days;
    std::vector<std::string> kept;
    std::vector<std::string> removed_lines;
    // The oldest record is 60 days old, so windows of 1, 30 and 50 days are covered and only the
    // 90-day one warns.
    bool warns;  // the log does not reach back over the whole window
  } cases[] = {
      {1,
       {"recent", "bad", "bin"},
       {"removed   : rule \"stale\": allow hash " + twice32("02") +
            " on exec, priority 0 (last verdict 2023-10-05 22:13:20 UTC (1696544000))\n",
        "removed   : rule \"never\": allow hash " + twice32("03") +
            " on exec, priority 0 (no verdict in the log)\n"},
       false},
      {30, {"recent", "bad", "bin"}, {"rule \"stale\"", "rule \"never\""}, false},
      {50, {"recent", "stale", "bad", "bin"}, {"rule \"never\""}, false},
      {90, {"recent", "stale", "bad", "bin"}, {"rule \"never\""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    // Both streams are emptied per case; otherwise a line or warning from an earlier window could
    // satisfy or break the checks below.
    out_.str("");
    err_.str("");
    auto r = cmd_prune(Prune{c.days, dir_ / "draft.json", data_, {}}, env_);
    ASSERT_TRUE(r) << r.error().one_line();
    auto doc = parse_policy_json(testing::read_file(dir_ / "draft.json"), 0);
    ASSERT_TRUE(doc);
    std::vector<std::string> ids;
    for (const core::Rule& rule : doc->rules) ids.push_back(rule.id);
    // Compares the whole list, so the kept rules must also stay in their original order.
    EXPECT_EQ(ids, c.kept);
    // The draft is numbered one above the version 7 in force.
    EXPECT_EQ(doc->version, 8u);
    const std::string out = out_.str();
    EXPECT_THAT(out, HasSubstr("read 3 verified log record(s) in " + data_));
    EXPECT_THAT(out,
                HasSubstr(fmt::format("{} rule(s) kept from the policy in force, {} hash allow "
                                      "rule(s) removed",
                                      c.kept.size(), 5 - c.kept.size())));
    for (const std::string& line : c.removed_lines) EXPECT_THAT(out, HasSubstr(line));
    // Checks both directions: the warning must appear when the log is too short and be absent when
    // it isn't.
    EXPECT_EQ(err_.str().find("covers less than") != std::string::npos, c.warns) << err_.str();
  }

  // Nothing unused: an error, and no draft.
  cache(
      {prune_hash_rule("recent", Decision::kAllow, 1), prune_hash_rule("bad", Decision::kDeny, 4)});
  // The loop left a draft at this path; without removing it, the final check couldn't tell an old
  // file from one written by the failing run.
  std::filesystem::remove(dir_ / "draft.json");
  auto r = cmd_prune(Prune{30, dir_ / "draft.json", data_, {}}, env_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              HasSubstr("every hash allow rule of the policy in force decided a verdict since "));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "draft.json"));
}

}  // namespace
}  // namespace tervak::ctl
