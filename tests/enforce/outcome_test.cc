// The exec decision as a pure function: what examining the file found, the policy and the run's
// mode give the kernel's answer and the record, with no threads, no disk and no kernel.
#include "enforce/outcome.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "records/serialize.h"

namespace tervak::enforce {
namespace {

// Fills all 32 bytes with the character's code, so 'a' gives 0x61 repeated. The same letter gives
// the same digest wherever it is used, which lets a case pick a rule of policy() by its letter.
core::Sha256 digest_of(char c) {
  core::Sha256 d{};
  d.fill(static_cast<uint8_t>(c));
  return d;
}

// Letters choose the verdict: 'a' hits the allow rule, 'd' the deny rule, and another letter such
// as 'u' falls through to the default. Version 7 and the rule ids are repeated in the expected
// records, so changing them here breaks those strings.
core::IndexedPolicy policy(core::Mode mode) {
  core::PolicyDoc p;
  p.policy_id = "p";
  p.version = 7;
  p.mode = mode;
  // With deny as the default, a record that says "default_allow" can't have got its reason from
  // this policy; it marks an exec let through without a judgement.
  p.default_decision = core::Decision::kDeny;
  core::Rule allow;
  allow.id = "allow-a";
  allow.action = core::Decision::kAllow;
  allow.match = core::MatchHash{digest_of('a')};
  core::Rule deny;
  deny.id = "deny-d";
  deny.action = core::Decision::kDeny;
  deny.match = core::MatchHash{digest_of('d')};
  p.rules = {allow, deny};
  return core::IndexedPolicy(std::move(p));
}

TEST(JudgeExec, AnswerAndRecordTable) {
  const auto kEnforce = core::Mode::kEnforce;
  const auto kAudit = core::Mode::kAudit;
  struct Case {
    const char* name;
    // Unidentified and Unjudged differ in effect: a file that was examined without yielding a
    // digest is still judged and meets the default deny, while one that was never judged is let
    // through.
    ExamOutcome outcome;
    core::Mode mode;
    // Lets a denied exec run while the record keeps "deny" with "enforced":false. The mode field
    // still reads "enforce", which tells such a record from one made under audit.
    bool observe;
    // The kernel's answer, which is not always the recorded decision: the observed and audit rows
    // allow an exec whose record says deny.
    bool allow;
    // The record's compact JSON from "decision" on, or empty for none.
    std::string record_tail;
    // True when the policy was applied, even without a digest; false for the rows that are let
    // through regardless of it.
    bool judged;
  } cases[] = {
      {"allowed by hash", Identified{digest_of('a')}, kEnforce, false, true,
       R"("decision":"allow","enforced":false,"reason":"allow_rule","rule_id":"allow-a","mode":"enforce","policy_version":7})",
       true},
      {"denied by hash, enforced", Identified{digest_of('d')}, kEnforce, false, false,
       R"("decision":"deny","enforced":true,"reason":"deny_rule","rule_id":"deny-d","mode":"enforce","policy_version":7})",
       true},
      {"denied by hash, observed", Identified{digest_of('d')}, kEnforce, true, true,
       R"("decision":"deny","enforced":false,"reason":"deny_rule","rule_id":"deny-d","mode":"enforce","policy_version":7})",
       true},
      {"denied by hash under audit", Identified{digest_of('d')}, kAudit, false, true,
       R"("decision":"deny","enforced":false,"reason":"deny_rule","rule_id":"deny-d","mode":"audit","policy_version":7})",
       true},
      {"unknown: default deny", Identified{digest_of('u')}, kEnforce, false, false,
       R"("decision":"deny","enforced":true,"reason":"default_deny","mode":"enforce","policy_version":7})",
       true},
      {"unidentified", Unidentified{"hash_timeout"}, kEnforce, false, false,
       R"("decision":"deny","enforced":true,"reason":"default_deny","mode":"enforce","policy_version":7,"image":{"unidentified":"hash_timeout"}})",
       true},
      {"unidentified, observed", Unidentified{"unreadable"}, kEnforce, true, true,
       R"("decision":"deny","enforced":false,"reason":"default_deny","mode":"enforce","policy_version":7,"image":{"unidentified":"unreadable"}})",
       true},
      {"no worker in time", Unjudged{kTokenQueueTimeout}, kEnforce, false, true,
       R"("decision":"allow","enforced":false,"reason":"default_allow","mode":"enforce","policy_version":7,"image":{"unidentified":"queue_timeout"}})",
       false},
      {"stopping", Unjudged{kTokenStopping}, kEnforce, false, true,
       R"("decision":"allow","enforced":false,"reason":"default_allow","mode":"enforce","policy_version":7,"image":{"unidentified":"stopping"}})",
       false},
      {"descriptor cap", Unjudged{kTokenDescriptorCap}, kEnforce, false, true,
       R"("decision":"allow","enforced":false,"reason":"default_allow","mode":"enforce","policy_version":7,"image":{"unidentified":"descriptor_cap"}})",
       false},
      {"unjudgeable", Unjudgeable{}, kEnforce, false, true,
       R"("decision":"allow","enforced":false,"reason":"default_allow","mode":"enforce","policy_version":7,"image":{"unidentified":"unjudgeable"}})",
       false},
      {"os-allowed: no record", OsAllowed{}, kEnforce, false, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecFacts facts;
    facts.path = {"/x/prog", true};
    const ExecAnswer a = judge_exec(c.outcome, policy(c.mode), c.observe, facts, 1700000000);
    EXPECT_EQ(a.allow, c.allow);
    EXPECT_EQ(a.judged, c.judged);
    // An empty tail demands that there be no event at all, and the continue keeps the dereference
    // below from being reached without one.
    if (c.record_tail.empty()) {
      EXPECT_FALSE(a.event);
      continue;
    }
    ASSERT_TRUE(a.event);
    const std::string json = records::to_compact_json(*a.event);
    const size_t at = json.find(R"("decision")");
    // Must stop the test here, since substr() throws when its start is npos.
    ASSERT_NE(at, std::string::npos);
    // Compares through to the end of the JSON, so an unexpected extra field, such as "image" on an
    // identified file, fails the case too.
    EXPECT_EQ(json.substr(at), c.record_tail);
    // Position 0 makes this a prefix check. It ends after the path, leaving room for subject
    // fields that vary by case, such as the digest.
    EXPECT_EQ(json.find(R"({"ts":1700000000,"surface":"exec","subject":{"path":"/x/prog")"), 0u)
        << json;
  }
}

// Starts from an enforced deny by rule deny-d, so the rewrite has something to change: decision,
// enforced and reason turn into an unenforced default allow, and the rule id goes. The timestamp,
// path, digest, mode and policy version must survive.
TEST(JudgeExec, DeadlineRecordSaysWhatTheKernelWasToldAndKeepsWhatRan) {
  ExecFacts facts;
  facts.path = {"/x/prog", true};
  const ExecAnswer a =
      judge_exec(Identified{digest_of('d')}, policy(core::Mode::kEnforce), false, facts, 5);
  ASSERT_TRUE(a.event);
  const records::EnforcementEvent e = deadline_event(*a.event);
  // Matching the whole record, not just a tail, also catches a leftover "rule_id" or a lost
  // digest.
  EXPECT_EQ(
      records::to_compact_json(e),
      R"({"ts":5,"surface":"exec","subject":{"path":"/x/prog","sha256_hex":")" +
          core::hex_encode(digest_of('d')) +
          R"("},"decision":"allow","enforced":false,"reason":"default_allow","mode":"enforce","policy_version":7,"image":{"unidentified":"deadline"}})");
}

// No single program stands behind these events, so the message takes the place of the subject's
// path. The token selects the wording: an overflow count is given as a lower bound ("at least 4"),
// an out-of-memory count as it is ("2").
TEST(UnseenEvent, NamesWhatHappenedAndHowMany) {
  const auto p = policy(core::Mode::kEnforce);
  EXPECT_EQ(unseen_event(1, p.doc(), 4, kTokenQueueOverflow).subject.path,
            "<exec queue overflow: at least 4 exec(s) let through unseen>");
  EXPECT_EQ(unseen_event(1, p.doc(), 2, kTokenNoMemory).subject.path,
            "<agent out of memory: 2 exec(s) let through unseen>");
}

}  // namespace
}  // namespace tervak::enforce
