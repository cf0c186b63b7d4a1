/*
 * Pins down how evaluate turns a policy and a subject into a verdict. Small builders make the
 * rules, policies, subjects and expected verdicts, so that a table row spells out only what
 * matters to it. The order under test is the canonical path check, then the matching rules with
 * deny ahead of allow and priority ranking inside each group, then the default decision. The mode
 * settles whether a deny is also blocked.
 */
#include "core/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tervak::core {
namespace {

constexpr Decision kAllow = Decision::kAllow;
constexpr Decision kDeny = Decision::kDeny;

// The defaults, priority 0 and the exec surface, fit exec_subject(), so a row names them only when
// they are what it tests.
Rule rule(std::string id, Decision action, Match match, int32_t priority = 0,
          Surface surface = Surface::kExec) {
  return Rule{std::move(id), action, std::move(match), surface, priority};
}
Match path(std::string pattern) { return MatchPath{std::move(pattern)}; }
Match publisher(std::string text) { return MatchPublisher{std::move(text)}; }
// Fills the whole digest with one byte, as digest() does, so hash(0xab) equals kDigest and
// hash(0x01) does not.
Match hash(uint8_t fill) {
  MatchHash h;
  h.digest.fill(fill);
  return h;
}

Sha256 digest(uint8_t fill) {
  Sha256 d;
  d.fill(fill);
  return d;
}

// Defaults to allow and enforce. A deny verdict under these defaults must therefore come from a
// rule or from the path check.
PolicyDoc policy(std::vector<Rule> rules, Decision default_decision = kAllow,
                 Mode mode = Mode::kEnforce) {
  PolicyDoc doc;
  doc.policy_id = "p";
  doc.mode = mode;
  doc.default_decision = default_decision;
  doc.rules = std::move(rules);
  return doc;
}

// Derives blocked from the decision and the mode, so expected verdicts follow one rule: deny under
// enforce is blocked, everything else is not.
Verdict verdict(std::optional<std::string> rule_id, Decision decision, Reason reason,
                Mode mode = Mode::kEnforce) {
  return Verdict{std::move(rule_id), decision, decision == kDeny && mode == Mode::kEnforce, mode,
                 reason};
}

// Lives at namespace scope because subjects hold a pointer to it, which has to stay valid after
// exec_subject() returns.
const Sha256 kDigest = digest(0xab);

// A subject on which rules of every kind can match: usable path, computed digest and verified
// publisher. Tests copy it and switch off one property at a time.
EvalSubject exec_subject(std::string_view p = "/usr/bin/ls") {
  EvalSubject s;
  s.path = p;
  s.surface = Surface::kExec;
  s.sha256 = &kDigest;
  s.publisher = "Developer ID Application: Example Corp (ABCDE12345)";
  s.publisher_verified = true;
  return s;
}

TEST(Evaluate, NoRulesGivesTheDefaultDecision) {
  EXPECT_EQ(evaluate(policy({}, kAllow), exec_subject()),
            verdict(std::nullopt, kAllow, Reason::kDefaultAllow));
  EXPECT_EQ(evaluate(policy({}, kDeny), exec_subject()),
            verdict(std::nullopt, kDeny, Reason::kDefaultDeny));
}

// Selection has two steps: if a deny matches, allows are ignored; then the highest priority wins
// within the group. Only a strictly higher priority displaces the current best. With denies at 2,
// 1 and 2, the first stays chosen, because the third merely equals it. The INT32_MIN and INT32_MAX
// row would break a comparison done by subtraction, which overflows.
TEST(Evaluate, DenyBeatsAllowAndPriorityBreaksTies) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    Verdict want;
  } cases[] = {
      {"any deny beats a higher-priority allow",
       {rule("allow", kAllow, MatchAny{}, 100), rule("deny", kDeny, MatchAny{}, -100)},
       verdict("deny", kDeny, Reason::kDenyRule)},
      {"equal priorities: the first in document order",
       {rule("d1", kDeny, path("/usr/**"), 5), rule("d2", kDeny, MatchAny{}, 5)},
       verdict("d1", kDeny, Reason::kDenyRule)},
      {"a later, higher priority wins",
       {rule("d1", kDeny, MatchAny{}, 1), rule("d2", kDeny, MatchAny{}, 2)},
       verdict("d2", kDeny, Reason::kDenyRule)},
      {"a later, lower priority does not displace",
       {rule("d1", kDeny, MatchAny{}, 2), rule("d2", kDeny, MatchAny{}, 1),
        rule("d3", kDeny, MatchAny{}, 2)},
       verdict("d1", kDeny, Reason::kDenyRule)},
      {"negative priorities rank below zero",
       {rule("d1", kDeny, MatchAny{}, -1), rule("d2", kDeny, MatchAny{})},
       verdict("d2", kDeny, Reason::kDenyRule)},
      {"extreme priorities compare as signed",
       {rule("d1", kDeny, MatchAny{}, INT32_MIN), rule("d2", kDeny, MatchAny{}, INT32_MAX)},
       verdict("d2", kDeny, Reason::kDenyRule)},
      {"allow candidates rank the same way",
       {rule("a1", kAllow, MatchAny{}, 3), rule("a2", kAllow, hash(0xab), 7),
        rule("a3", kAllow, path("/usr/bin/ls"), 7)},
       verdict("a2", kAllow, Reason::kAllowRule)},
      {"non-matching rules take no part",
       {rule("d1", kDeny, path("/opt/**"), 50), rule("d2", kDeny, hash(0x01), 50),
        rule("a1", kAllow, publisher("Developer ID Application: Example Corp (ABCDE12345)"))},
       verdict("a1", kAllow, Reason::kAllowRule)},
  };
  // Not const, because each row's rules are moved into the policy. A row can be evaluated only
  // once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate(policy(std::move(c.rules), kAllow), exec_subject()), c.want);
  }
}

// Each row has a single deny rule over an allow default, so the decision itself shows whether the
// rule took part.
TEST(Evaluate, ParticipationFollowsTheSubject) {
  const std::string kPublisher = "Developer ID Application: Example Corp (ABCDE12345)";
  struct Case {
    const char* name;
    Rule rule;
    EvalSubject subject;
    bool decides;
  } cases[] = {
      {"verified publisher", rule("r", kDeny, publisher(kPublisher)), exec_subject(), true},
      {"unverified publisher", rule("r", kDeny, publisher(kPublisher)),
       [] {
         auto s = exec_subject();
         s.publisher_verified = false;
         return s;
       }(),
       false},
      {"verified but absent publisher", rule("r", kDeny, publisher("")),
       [] {
         auto s = exec_subject();
         // publisher_verified stays true, so the flag alone must not let a publisher rule match.
         s.publisher.reset();
         return s;
       }(),
       false},
      {"publisher differs only in ASCII case",
       rule("r", kDeny, publisher("developer id APPLICATION: example corp (abcde12345)")),
       exec_subject(), true},
      {"publisher with a trailing space", rule("r", kDeny, publisher(kPublisher + " ")),
       exec_subject(), false},
      {"publisher differs in non-ASCII case",
       rule("r", kDeny,
            publisher("\xC3\x89"
                      "diteur")),
       [] {
         auto s = exec_subject();
         // The two names differ in one byte, 0x89 against 0xA9. That is the same 0x20 step that
         // separates ASCII cases, yet folding must leave bytes outside A to Z alone.
         s.publisher =
             "\xC3\xA9"
             "diteur";
         return s;
       }(),
       false},
      {"hash without a computed digest", rule("r", kDeny, hash(0xab)),
       [] {
         auto s = exec_subject();
         // A null pointer means no digest was computed. The hash rule then sits out, and the
         // default decides.
         s.sha256 = nullptr;
         return s;
       }(),
       false},
      {"path rule on an unusable path", rule("r", kDeny, path("/usr/bin/ls")),
       [] {
         auto s = exec_subject();
         // The path text still equals the rule's pattern, so only the flag keeps the rule from
         // matching.
         s.path_usable = false;
         return s;
       }(),
       false},
      {"hash rule on an unusable path", rule("r", kDeny, hash(0xab)),
       [] {
         // The text here is no real path, but hash rules compare the digest alone and still
         // decide.
         auto s = exec_subject("<unknown>");
         s.path_usable = false;
         return s;
       }(),
       true},
      {"any rule on an unusable path", rule("r", kDeny, MatchAny{}),
       [] {
         auto s = exec_subject();
         s.path_usable = false;
         return s;
       }(),
       true},
      {"exec rule, write subject", rule("r", kDeny, MatchAny{}, 0, Surface::kExec),
       [] {
         auto s = exec_subject();
         // An exec rule covers the exec surface only; the next row shows that kBoth extends to
         // writes.
         s.surface = Surface::kWrite;
         return s;
       }(),
       false},
      {"both rule, write subject", rule("r", kDeny, MatchAny{}, 0, Surface::kBoth),
       [] {
         auto s = exec_subject();
         s.surface = Surface::kWrite;
         return s;
       }(),
       true},
      {"exec rule, subject surface both", rule("r", kDeny, MatchAny{}, 0, Surface::kExec),
       [] {
         auto s = exec_subject();
         // A subject marked kBoth is not treated as an exec subject. Only a rule that is itself
         // kBoth covers it, as the next row shows.
         s.surface = Surface::kBoth;
         return s;
       }(),
       false},
      {"both rule, subject surface both", rule("r", kDeny, MatchAny{}, 0, Surface::kBoth),
       [] {
         auto s = exec_subject();
         s.surface = Surface::kBoth;
         return s;
       }(),
       true},
      {"Windows path matched without case", rule("r", kDeny, path(R"(C:\Program Files\*.exe)")),
       exec_subject("c:/program files/APP.EXE"), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule is copied into the policy, and the allow default stands in when it does not match.
    const Verdict got = evaluate(policy({c.rule}, kAllow), c.subject);
    EXPECT_EQ(got, c.decides ? verdict("r", kDeny, Reason::kDenyRule)
                             : verdict(std::nullopt, kAllow, Reason::kDefaultAllow));
  }
}

TEST(Evaluate, NonCanonicalPathIsDeniedBeforeAnyRule) {
  // Matches everything at a high priority, so a deny below can only come from the path check.
  const PolicyDoc allow_all = policy({rule("a", kAllow, MatchAny{}, 100)}, kAllow);
  // The samples include a dot component, a trailing separator and a Windows short name. The
  // verdict carries no rule id, since no rule was consulted.
  for (std::string_view p : {"/tmp/./x", "/usr/bin/", "", R"(C:\PROGRA~1\x.exe)"}) {
    SCOPED_TRACE(std::string(p));
    EXPECT_EQ(evaluate(allow_all, exec_subject(p)),
              verdict(std::nullopt, kDeny, Reason::kNonCanonicalPath));
  }
  // The test is skipped when the path text is not faithful.
  EvalSubject unusable = exec_subject("/tmp/./x");
  // The same dot path as above now reaches the rules, and the catch-all allow decides.
  unusable.path_usable = false;
  EXPECT_EQ(evaluate(allow_all, unusable), verdict("a", kAllow, Reason::kAllowRule));
}

TEST(Evaluate, OnlyAnEnforcedDenyIsBlocked) {
  const Rule deny = rule("d", kDeny, MatchAny{});
  // Covers the three sources of a deny: a rule, the default and a non-canonical path. All of them
  // must be blocked under enforce and under no other mode, and an allow is not blocked in any.
  for (Mode mode : {Mode::kObserve, Mode::kAudit, Mode::kEnforce}) {
    SCOPED_TRACE(display_name(mode));
    const bool enforce = mode == Mode::kEnforce;
    Verdict v = evaluate(policy({deny}, kAllow, mode), exec_subject());
    EXPECT_EQ(v.blocked, enforce);
    EXPECT_EQ(v.mode, mode);
    EXPECT_EQ(evaluate(policy({}, kDeny, mode), exec_subject()).blocked, enforce);
    EXPECT_EQ(evaluate(policy({}, kDeny, mode), exec_subject("a/./b")).blocked, enforce);
    EXPECT_FALSE(evaluate(policy({}, kAllow, mode), exec_subject()).blocked);
  }
}

// Each reason has two spellings, one for display and one for serialized output. Renaming either is
// a visible change and has to be made here too.
TEST(Reason, Names) {
  struct Case {
    Reason reason;
    std::string_view display;
    std::string_view serialized;
  } cases[] = {
      {Reason::kDenyRule, "DenyRule", "deny_rule"},
      {Reason::kAllowRule, "AllowRule", "allow_rule"},
      {Reason::kDefaultDeny, "DefaultDeny", "default_deny"},
      {Reason::kDefaultAllow, "DefaultAllow", "default_allow"},
      {Reason::kNonCanonicalPath, "NonCanonicalPath", "non_canonical_path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_name(c.reason), c.display);
    EXPECT_EQ(serialized_name(c.reason), c.serialized);
  }
}

}  // namespace
}  // namespace tervak::core
