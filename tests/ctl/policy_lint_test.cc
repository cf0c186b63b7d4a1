/*
 * Checks which rules of a policy document draw findings from the linter and how those findings
 * then reach the operator. The first two tests feed lint_policy documents built in memory and
 * compare its whole result, so the wording, severity, number and order of the findings are all
 * fixed here. The last test skips the linter and hands made-up findings to report_lint, which
 * splits them between an error stream and a returned error.
 */
#include "ctl/policy_lint.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tervak::ctl {
namespace {

using Severity = LintFinding::Severity;

// Sets surface and priority to the same values for every path rule, so that cases differ in just
// the id, action and pattern that the findings depend on.
core::Rule path_rule(std::string id, core::Decision action, std::string pattern) {
  return core::Rule{std::move(id), action, core::MatchPath{std::move(pattern)},
                    core::Surface::kExec, 0};
}

TEST(PolicyLint, FindsWhatTheAgentAcceptsButNoOneMeant) {
  using core::Decision;
  using core::Mode;
  struct Case {
    const char* name;
    Mode mode;
    core::Rule rule;
    // Empty means the rule must pass without a finding.
    std::vector<LintFinding> want;
  } cases[] = {
      {"plain allow", Mode::kEnforce, path_rule("bin", Decision::kAllow, "/usr/bin/*"), {}},
      {"deny of /tmp is the point",
       Mode::kEnforce,
       path_rule("no-tmp", Decision::kDeny, "/tmp/**"),
       {}},
      {"allow in /tmp",
       Mode::kAudit,
       path_rule("t", Decision::kAllow, "/tmp/tool-*.sh"),
       {{Severity::kWarning,
         "rule \"t\": path pattern \"/tmp/tool-*.sh\" can match under /tmp, where any account may "
         "write"}}},
      {"a wildcard reaching /var/tmp",
       Mode::kAudit,
       path_rule("v", Decision::kAllow, "/var/*/x"),
       {{Severity::kWarning,
         "rule \"v\": path pattern \"/var/*/x\" can match under /var/tmp, where any account may "
         "write"}}},
      {"one level cannot reach under /tmp",
       Mode::kAudit,
       path_rule("top", Decision::kAllow, "/*"),
       {}},
      {"home",
       Mode::kAudit,
       path_rule("h", Decision::kAllow, "/home/*/bin/*"),
       {{Severity::kWarning,
         "rule \"h\": path pattern \"/home/*/bin/*\" can match under /home, where any account may "
         "write"}}},
      {"shm and run/user",
       Mode::kAudit,
       path_rule("s", Decision::kAllow, "/dev/sh?/x"),
       {{Severity::kWarning,
         "rule \"s\": path pattern \"/dev/sh?/x\" can match under /dev/shm, where any account may "
         "write"}}},
      {"** from the root",
       Mode::kAudit,
       path_rule("r", Decision::kAllow, "/**/tool"),
       {{Severity::kWarning,
         "rule \"r\": path pattern \"/**/tool\" reaches across directories from the root, "
         "user-writable places included"}}},
      {"catch-all in enforce",
       Mode::kEnforce,
       path_rule("all", Decision::kAllow, "/**"),
       {{Severity::kWarning,
         "rule \"all\": path pattern \"/**\" allows every path in an enforce policy"}}},
      {"bare ** in enforce",
       Mode::kEnforce,
       path_rule("all", Decision::kAllow, "**"),
       {{Severity::kWarning,
         "rule \"all\": path pattern \"**\" allows every path in an enforce policy"}}},
      {"catch-all in audit is how learning starts",
       Mode::kAudit,
       path_rule("all", Decision::kAllow, "/**"),
       {}},
      {"match any in enforce",
       Mode::kEnforce,
       core::Rule{"any", Decision::kAllow, core::MatchAny{}, core::Surface::kBoth, 0},
       {{Severity::kWarning, "rule \"any\": allows every path in an enforce policy"}}},
      {"relative",
       Mode::kAudit,
       path_rule("rel", Decision::kDeny, "usr/bin/x"),
       {{Severity::kError,
         "rule \"rel\": path pattern \"usr/bin/x\" is relative; the agent judges absolute paths "
         "only, so it never matches"}}},
      {"empty",
       Mode::kAudit,
       path_rule("e", Decision::kAllow, ""),
       {{Severity::kError,
         "rule \"e\": path pattern \"\" is relative; the agent judges absolute paths only, so it "
         "never matches"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::PolicyDoc p;
    p.mode = c.mode;
    // With one rule per policy, a finding about a repeated id cannot mix into the result.
    p.rules = {c.rule};
    EXPECT_EQ(lint_policy(p), c.want);
  }
}

TEST(PolicyLint, WarnsOnceForAnIdUsedTwiceOrMore) {
  core::PolicyDoc p;
  // These paths are absolute and have no wildcards, so the repeated id is all there is to report.
  // Three uses of "x" must give one warning, not one for each extra use.
  p.rules = {path_rule("x", core::Decision::kAllow, "/opt/a"),
             path_rule("x", core::Decision::kAllow, "/opt/b"),
             path_rule("x", core::Decision::kAllow, "/opt/c"),
             path_rule("y", core::Decision::kAllow, "/opt/d")};
  EXPECT_EQ(lint_policy(p),
            (std::vector<LintFinding>{
                {Severity::kWarning, "rule \"x\": the id is used by more than one rule"}}));
}

TEST(PolicyLint, ReportRefusesTheFirstErrorOnlyWhenAsked) {
  const std::vector<LintFinding> findings = {
      {Severity::kWarning, "w1"}, {Severity::kError, "e1"}, {Severity::kError, "e2"}};
  std::ostringstream err;
  // With true, the first error leaves as the returned error, prefixed with the file name, and is
  // not printed. The findings after it are still printed, so e2 is not lost.
  auto r = report_lint(findings, err, "p.json", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "p.json: e1");
  EXPECT_EQ(err.str(), "warning: w1\nerror: e2\n");

  // Empties the stream so the second run is compared alone. With false the call succeeds and
  // errors are printed under the word "warning".
  err.str("");
  EXPECT_TRUE(report_lint(findings, err, "p.json", false));
  EXPECT_EQ(err.str(), "warning: w1\nwarning: e1\nwarning: e2\n");
}

}  // namespace
}  // namespace tervak::ctl
