/*
 * Checks the limits that validate puts on a policy document, the exact text of its refusals, and
 * how wildcard_runs counts stars in a path pattern. Small builders make rules and wrap them in a
 * PolicyDoc, which validate then accepts or refuses. The tables pair values on a limit with values
 * just past it, and some documents break two limits so that the message shows which check ran
 * first.
 */
#include "core/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervak::core {
namespace {

Rule path_rule(std::string id, std::string pattern) {
  return Rule{std::move(id), Decision::kDeny, MatchPath{std::move(pattern)}, Surface::kExec, 0};
}
Rule publisher_rule(std::string id, std::string publisher) {
  return Rule{std::move(id), Decision::kAllow, MatchPublisher{std::move(publisher)}, Surface::kExec,
              0};
}

PolicyDoc with_rules(std::vector<Rule> rules) {
  PolicyDoc doc;
  doc.rules = std::move(rules);
  return doc;
}

// n wildcard runs, alternating single and double stars, separated by letters.
std::string runs(size_t n) {
  std::string s;
  // The letter ends each run, so neighbours never merge: runs(3) is "*a**a*a", three runs from
  // four stars. runs(17) holds 25 stars, so counting stars instead of runs would change the
  // expected message.
  for (size_t i = 0; i < n; ++i) s += i % 2 == 0 ? "*a" : "**a";
  return s;
}

// Pads with letters, which add no run: runs(16) is 40 bytes and grows to 1024 with its count still
// 16. A string longer than size would be cut instead.
std::string padded(std::string s, size_t size) {
  s.resize(size, 'a');
  return s;
}

TEST(Validate, LimitsAndTheirMessages) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"pattern at the byte limit", {path_rule("r1", std::string(1024, 'a'))}, nullptr},
      {"pattern one byte over",
       {path_rule("r1", std::string(1025, 'a'))},
       R"(rule "r1": path pattern is 1025 bytes (max 1024))"},
      {"publisher at the byte limit", {publisher_rule("p", std::string(1024, 'x'))}, nullptr},
      {"publisher one byte over",
       {publisher_rule("p", std::string(1025, 'x'))},
       R"(rule "p": publisher is 1025 bytes (max 1024))"},
      {"sixteen wildcard runs", {path_rule("w", padded(runs(16), 1024))}, nullptr},
      {"seventeen wildcard runs, some double",
       {path_rule("w", runs(17))},
       R"(rule "w": path pattern has 17 wildcard runs (max 16))"},
      {"a star run counts once", {path_rule("w", std::string(1024, '*'))}, nullptr},
      {"the byte limit is checked before the runs",
       {path_rule("w", padded(runs(17), 1025))},
       R"(rule "w": path pattern is 1025 bytes (max 1024))"},
      {"the first failing rule in document order",
       {path_rule("ok", "/usr/**"), publisher_rule("second", std::string(2000, 'x')),
        path_rule("third", std::string(2048, 'a'))},
       R"(rule "second": publisher is 2000 bytes (max 1024))"},
      {"the id is quoted and escaped",
       {path_rule("a\"b\\c\nd", std::string(2048, 'a'))},
       R"(rule "a\"b\\c\nd": path pattern is 2048 bytes (max 1024))"},
      {"empty ids, empty patterns and duplicates pass",
       {path_rule("", ""), path_rule("", ""),
        Rule{"h", Decision::kDeny, MatchHash{}, Surface::kBoth, 0},
        Rule{"any", Decision::kAllow, MatchAny{}, Surface::kWrite, -5}},
       nullptr},
      {"ids have no length limit",
       {path_rule("x", "/a"),
        Rule{std::string(5000, 'i'), Decision::kDeny, MatchAny{}, Surface::kExec, 0}},
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules are moved out of the case, so the loop variable is not const and nothing after
    // this may read c.rules.
    Result<void> r = validate(with_rules(std::move(c.rules)));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // Stops on an unexpected pass, since r would then hold no error to read.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Validate, RuleCountLimit) {
  PolicyDoc doc = with_rules(
      std::vector<Rule>(kMaxRules, Rule{"r", Decision::kAllow, MatchAny{}, Surface::kExec, 0}));
  EXPECT_TRUE(validate(doc).has_value());
  // The count is checked before any rule, so a bad rule behind it is not reported.
  doc.rules.push_back(path_rule("bad", std::string(2048, 'a')));
  Result<void> r = validate(doc);
  ASSERT_FALSE(r.has_value());
  // The figures are spelled out rather than built from kMaxRules, so changing that constant fails
  // here.
  EXPECT_EQ(r.error().message(), "policy has 100001 rules (max 100000)");
}

TEST(Validate, WildcardRunsCountMaximalStarRuns) {
  struct Case {
    const char* pattern;
    size_t runs;
  } cases[] = {
      {"", 0},    {"/usr/bin/ls", 0}, {"*", 1},           {"**", 1},  {"***", 1},
      {"*a*", 2}, {"**a**", 2},       {"/a/**/b/*.c", 2}, {"?*?", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(wildcard_runs(c.pattern), c.runs);
  }
}

}  // namespace
}  // namespace tervak::core
