/*
 * Checks the comparison of two policies at two levels. A table of edited copies of one base policy
 * goes through diff_policies, and the resulting PolicyDiff is checked by its printed lines, its
 * same() answer and its summary counts. The fixture test then writes policies to a temporary
 * directory, as JSON and as a signed bundle, and runs cmd_diff over them, reading the report from
 * the stream given to env_. Expected text is spelled out literally, so a change of wording in the
 * output must be made here too.
 */
#include "ctl/policy_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "ctl/commands.h"
#include "ctl/policy_json.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using core::Decision;
using ::testing::HasSubstr;

core::Rule diff_path_rule(std::string id, Decision action, std::string pattern,
                          int32_t priority = 0) {
  return core::Rule{std::move(id), action, core::MatchPath{std::move(pattern)},
                    core::Surface::kExec, priority};
}

// The two rules differ in action, pattern and priority, so a printed line shows which one it came
// from. not_after stays unset, which the header case relies on to see "none" as the old value.
core::PolicyDoc diff_base() {
  core::PolicyDoc p;
  p.schema = 1;
  p.policy_id = "corp";
  p.version = 3;
  p.issued_at = 1700000000;
  p.mode = core::Mode::kAudit;
  p.default_decision = Decision::kDeny;
  p.rules = {diff_path_rule("bin", Decision::kAllow, "/usr/bin/**", 100),
             diff_path_rule("no-tmp", Decision::kDeny, "/tmp/**", 10)};
  return p;
}

TEST(PolicyDiff, NamesRulesAddedRemovedChangedAndTheHeader) {
  core::Sha256 digest;
  digest.fill(0xab);
  // The digest of the added hash rule as text: 32 bytes of 0xaa print as 64 letters "a".
  const std::string hex(64, 'a');
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture; expected text that
    // needs hex sits in the row instead.
    void (*edit)(core::PolicyDoc&);
    std::string lines;
    std::string counts;
  } cases[] = {
      {"the same but issued later", [](core::PolicyDoc& p) { p.issued_at = 1800000000; }, "",
       "0 rule(s) added, 0 removed, 0 changed"},
      {"a rule added",
       [](core::PolicyDoc& p) {
         core::Sha256 d;
         d.fill(0xaa);
         p.rules.push_back(
             core::Rule{"tool", Decision::kAllow, core::MatchHash{d}, core::Surface::kExec, 0});
       },
       "+ rule \"tool\": allow hash " + hex + " on exec, priority 0\n",
       "1 rule(s) added, 0 removed, 0 changed"},
      {"a rule removed", [](core::PolicyDoc& p) { p.rules.pop_back(); },
       "- rule \"no-tmp\": deny path \"/tmp/**\" on exec, priority 10\n",
       "0 rule(s) added, 1 removed, 0 changed"},
      {"a rule changed", [](core::PolicyDoc& p) { p.rules[0].match = core::MatchPath{"/usr/**"}; },
       "~ rule \"bin\": allow path \"/usr/bin/**\" on exec, priority 100 -> allow path "
       "\"/usr/**\" on exec, priority 100\n",
       "0 rule(s) added, 0 removed, 1 changed"},
      {"the header",
       [](core::PolicyDoc& p) {
         p.version = 4;
         p.mode = core::Mode::kEnforce;
         p.default_decision = Decision::kAllow;
         // One hour after the base's issued_at: 1700000000 + 3600 prints as 23:13:20, where
         // issued_at itself would be 22:13:20.
         p.not_after = 1700003600;
       },
       "header    : version 3 -> 4\n"
       "header    : mode audit -> enforce\n"
       "header    : default deny -> allow\n"
       "header    : not_after none -> 2023-11-14 23:13:20 UTC (1700003600)\n",
       "0 rule(s) added, 0 removed, 0 changed, header changed"},
      {"reordered", [](core::PolicyDoc& p) { std::swap(p.rules[0], p.rules[1]); },
       "order     : the rules both keep are in another order (document order breaks priority "
       "ties)\n",
       "0 rule(s) added, 0 removed, 0 changed, reordered"},
      {"an id used twice pairs by its uses",
       [](core::PolicyDoc& p) {
         // The base has one "bin" and the edited copy two. The first pairs with the first and is
         // unchanged, so the second counts as added rather than as a change to "bin".
         p.rules.push_back(diff_path_rule("bin", Decision::kAllow, "/bin/**"));
       },
       "+ rule \"bin\": allow path \"/bin/**\" on exec, priority 0\n",
       "1 rule(s) added, 0 removed, 0 changed"},
  };
  const core::PolicyDoc from = diff_base();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh base for each row, so edits don't pile up from one case to the next.
    core::PolicyDoc to = diff_base();
    c.edit(to);
    const PolicyDiff d = diff_policies(from, to);
    EXPECT_EQ(format_diff(d), c.lines);
    // Empty output and same() must agree. The reordered row shows why the counts alone can't
    // decide this: all three are 0, yet the policies differ.
    EXPECT_EQ(d.same(), c.lines.empty());
    EXPECT_EQ(d.counts(), c.counts);
  }
}

class DiffCommand : public ::testing::Test {
 protected:
  // env_ is built from clock_, out_ and err_, so it must stay declared after them: members are
  // initialized in declaration order.
  DiffCommand() : env_{platform::real_fs(), clock_, out_, err_, {}} {}
  testing::TempDir dir_;
  platform::FixedClock clock_{1700000100};
  std::ostringstream out_, err_;
  Env env_;
};

// A JSON and the bundle signed from it are the same policy; a difference fails (exit status 1)
// after the lines that show it.
TEST_F(DiffCommand, ComparesJsonAndBundlesAndFailsWhenTheyDiffer) {
  const core::PolicyDoc p = diff_base();
  testing::write_file(dir_ / "a.json", policy_to_json(p));
  const auto bundle = testing::signed_policy_envelope(p, testing::TestSigner(7));
  testing::write_file(dir_ / "a.tvk", std::string(bundle.begin(), bundle.end()));
  core::PolicyDoc q = p;
  q.version = 4;
  q.rules.pop_back();
  testing::write_file(dir_ / "b.json", policy_to_json(q));

  // The same policy in two encodings: success is expected even though one side is plain JSON and
  // the other carries a signature.
  ASSERT_TRUE(cmd_diff(Diff{dir_ / "a.json", dir_ / "a.tvk"}, env_));
  EXPECT_THAT(out_.str(), HasSubstr("from      : \"corp\" v3 mode=audit default=deny rules=2 (" +
                                    dir_ / "a.json" + ": policy JSON)\n"));
  EXPECT_THAT(out_.str(), HasSubstr("to        : \"corp\" v3 mode=audit default=deny rules=2 (" +
                                    dir_ / "a.tvk" + ": signed bundle, key "));
  EXPECT_THAT(out_.str(),
              HasSubstr("same      : the same header and rules (issued_at is not compared)\n"));

  // Drops the first run's report, so the matches below can only come from the second.
  out_.str("");
  auto r = cmd_diff(Diff{dir_ / "a.tvk", dir_ / "b.json"}, env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir_ / "a.tvk" + " and " + dir_ / "b.json" +
                                     " differ: 0 rule(s) added, 1 removed, 0 changed, header "
                                     "changed");
  // One unbroken substring, which also pins the order: header lines, then rule lines, then the
  // closing summary.
  EXPECT_THAT(out_.str(), HasSubstr("header    : version 3 -> 4\n"
                                    "- rule \"no-tmp\": deny path \"/tmp/**\" on exec, priority "
                                    "10\n"
                                    "differ    : 0 rule(s) added, 1 removed, 0 changed, header "
                                    "changed\n"));

  // An unreadable file also fails the command, but with the open error naming the path instead of
  // a "differ" message.
  auto missing = cmd_diff(Diff{dir_ / "a.json", dir_ / "none.json"}, env_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().one_line(), HasSubstr("open " + dir_ / "none.json"));
}

}  // namespace
}  // namespace tervak::ctl
