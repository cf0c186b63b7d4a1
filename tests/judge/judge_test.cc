// The one judging function against what each judging path did on its own: the mode and the
// caller's effect, a file that could not be identified, the operating-system exemption, paths
// that path rules must not see, who vouches for a publisher, and the record written, field by
// field, as the event log's line.
#include "judge/judge.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/crypto.h"
#include "records/serialize.h"

namespace tervak::judge {
namespace {

// Handed to judge() for each row, and written out again as 1700000000 in the text that
// expect_judgement builds, so the two have to change together.
constexpr int64_t kTs = 1700000000;

// Repeats one byte over the whole digest: 0xAA gives 32 equal bytes, hence 64 equal hex digits. A
// digest in a failure message can then be matched to its constant by eye.
core::Sha256 digest_of(uint8_t byte) {
  core::Sha256 d{};
  d.fill(byte);
  return d;
}
// Digests whose hex has letters, so a record's case shows.
const core::Sha256 kAllowed = digest_of(0xAA);
// Named by the rule deny-dd in policy(), so a row carrying this digest is denied by hash unless
// something keeps the rules from being consulted.
const core::Sha256 kDenied = digest_of(0xDD);
// No hash rule names this digest. A row using it is decided by its path, its publisher or the
// default, which is how those are tested apart from hash rules.
const core::Sha256 kUnknown = digest_of(0x11);

std::string hex(const core::Sha256& d) { return core::hex_encode(d); }

// Sets only the id, action and match; what else core::Rule holds keeps its default. The
// write-surface row in RecordAsFound depends on that, since it expects allow-opt not to apply to a
// write.
core::Rule rule(std::string id, core::Decision action, core::Match match) {
  core::Rule r;
  r.id = std::move(id);
  r.action = action;
  r.match = std::move(match);
  return r;
}

// Default deny, version 7: one rule of each kind that each group below needs to see or miss.
core::IndexedPolicy policy(core::Mode mode) {
  // The version is copied into each expected record as "policy_version":7 and the rule ids as
  // "rule_id", so editing either here means editing the expected text in the tests below.
  const auto kAllow = core::Decision::kAllow;
  const auto kDeny = core::Decision::kDeny;
  core::PolicyDoc p;
  p.policy_id = "p";
  p.version = 7;
  // This is the policy's own mode, one of two inputs that decide whether a deny stops anything.
  // The other is the caller's Effect, which goes to judge() separately.
  p.mode = mode;
  p.default_decision = kDeny;
  // Some rows match two rules on purpose. The path /opt/d with kDenied meets both deny-dd and
  // allow-opt, and ModeAndEffect expects deny-dd to decide. Adding a rule that covers /home/u
  // would break the rows that count on nothing there matching by path.
  p.rules = {
      rule("allow-aa", kAllow, core::MatchHash{kAllowed}),
      rule("deny-dd", kDeny, core::MatchHash{kDenied}),
      rule("allow-opt", kAllow, core::MatchPath{"/opt/**"}),
      rule("deny-sbin", kDeny, core::MatchPath{"/usr/sbin/**"}),
      rule("allow-good", kAllow, core::MatchPublisher{"Good Co"}),
  };
  return core::IndexedPolicy(std::move(p));
}

// The token ends up in the record as given: "hash_timeout" becomes
// "image":{"unidentified":"hash_timeout"}. It does not fix the outcome by itself, because the
// effect and the other fields of Found decide whether path rules still count.
records::ImageEvidence unidentified(const char* token) {
  records::ImageEvidence image;
  image.unidentified = token;
  return image;
}

// A file that is no longer there, recorded as "image":{"gone":true} with no token beside it.
records::ImageEvidence gone() {
  records::ImageEvidence image;
  image.gone = true;
  return image;
}

// Rows are filled by position, so the four bare booleans after the mode read allow, blocked,
// judged, learn. "false, true, true, false" is an exec refused, blocked by the verdict, judged,
// and no learn candidate. Reordering these members would still compile and silently change what
// the rows mean.
struct Case {
  const char* name;
  Found found;
  // What the caller does with a deny. Under kObserve and kNeverBlock the rows expect allow to be
  // true even for a deny; under kEnforce a deny refuses only when the policy's mode is enforce
  // too.
  Effect effect;
  core::Mode mode;
  // What comes back.
  bool allow;
  // Follows the decision and the policy's mode, not the effect. A deny under an enforcing policy
  // therefore has blocked true while allow is also true when the effect is kObserve or
  // kNeverBlock.
  bool blocked;  // the verdict's own: eval's line and run's count show it
  // False does not mean that no record is written: an unjudged exec has judged false and still
  // leaves an allow with its token, while an exempt file that is let through leaves nothing.
  bool judged;
  // True only for a deny that was not being enforced. Some such denies are still excluded:
  // contents nobody can vouch for, and an exec whose file could not be identified.
  bool learn;
  // The record's compact JSON after `"subject":`, or empty for no record.
  std::string record;
};

// Runs one row: builds a fresh policy in the row's mode, judges, checks the four flags, then
// compares the record as text. The policy is a temporary that is gone after the call to judge(),
// so the Judgement must not point into it.
void expect_judgement(const Case& c) {
  SCOPED_TRACE(c.name);
  const Judgement j = judge(policy(c.mode), c.found, c.effect, kTs);
  EXPECT_EQ(j.allow, c.allow);
  EXPECT_EQ(j.verdict.blocked, c.blocked);
  EXPECT_EQ(j.judged, c.judged);
  EXPECT_EQ(j.learn, c.learn);
  // A row without a record expects no event, and has to return before the checks below dereference
  // one. The streamed message is evaluated only when the expectation fails, which is when there is
  // an event to print.
  if (c.record.empty()) {
    EXPECT_FALSE(j.event) << records::to_compact_json(*j.event);
    return;
  }
  // A failure here leaves only this helper, before the dereferences that follow; the calling loop
  // goes on to its next row.
  ASSERT_TRUE(j.event);
  const std::string surface = c.found.surface == core::Surface::kWrite ? "write" : "exec";
  // The whole line is compared, so an added key, a missing key or a changed order fails. The
  // prefix stops right after "subject": and the row's text supplies the rest, including the
  // closing brace of the record.
  EXPECT_EQ(records::to_compact_json(*j.event),
            R"({"ts":1700000000,"surface":")" + surface + R"(","subject":)" + c.record);
  // The event states the verdict returned.
  EXPECT_EQ(j.event->decision, j.verdict.decision);
  EXPECT_EQ(j.event->rule_id, j.verdict.rule_id);
}

// Modes of the policy, not to be confused with Effect::kEnforce, which stands next to them in many
// rows.
const auto kEnforceMode = core::Mode::kEnforce;
const auto kAuditMode = core::Mode::kAudit;
const auto kObserveMode = core::Mode::kObserve;

// One deny by hash under each mode and effect: only enforce's exec path under a policy in
// enforce mode blocks; learning is for a policy not being enforced.
TEST(Judge, ModeAndEffect) {
  // Only the digest is set, with no hex text, so the sha256_hex in the expected record has to be
  // derived from it.
  const Found denied{.path = rule_path("/opt/d"), .digest = kDenied};
  const std::string denied_subject = R"({"path":"/opt/d","sha256_hex":")" + hex(kDenied) + R"("},)";
  // The same denied file runs through the first six rows, with only effect and mode changing.
  // "enforced" is true in the first alone, where both say enforce; the record's "mode" stays the
  // policy's even when the effect lets the file through.
  const Case cases[] = {
      {"enforce", denied, Effect::kEnforce, kEnforceMode, false, true, true, false,
       denied_subject +
           R"("decision":"deny","enforced":true,"reason":"deny_rule","rule_id":"deny-dd","mode":"enforce","policy_version":7})"},
      {"enforce --observe", denied, Effect::kObserve, kEnforceMode, true, true, true, true,
       denied_subject +
           R"("decision":"deny","enforced":false,"reason":"deny_rule","rule_id":"deny-dd","mode":"enforce","policy_version":7})"},
      {"enforce, policy in audit", denied, Effect::kEnforce, kAuditMode, true, false, true, true,
       denied_subject +
           R"("decision":"deny","enforced":false,"reason":"deny_rule","rule_id":"deny-dd","mode":"audit","policy_version":7})"},
      {"enforce, policy in observe", denied, Effect::kEnforce, kObserveMode, true, false, true,
       true,
       denied_subject +
           R"("decision":"deny","enforced":false,"reason":"deny_rule","rule_id":"deny-dd","mode":"observe","policy_version":7})"},
      {"never blocks, policy in enforce", denied, Effect::kNeverBlock, kEnforceMode, true, true,
       true, false,
       denied_subject +
           R"("decision":"deny","enforced":false,"reason":"deny_rule","rule_id":"deny-dd","mode":"enforce","policy_version":7})"},
      {"never blocks, policy in audit", denied, Effect::kNeverBlock, kAuditMode, true, false, true,
       true,
       denied_subject +
           R"("decision":"deny","enforced":false,"reason":"deny_rule","rule_id":"deny-dd","mode":"audit","policy_version":7})"},
      {"allowed by hash, enforced run", Found{.path = rule_path("/home/u/a"), .digest = kAllowed},
       Effect::kEnforce, kEnforceMode, true, false, true, false,
       R"({"path":"/home/u/a","sha256_hex":")" + hex(kAllowed) +
           R"("},"decision":"allow","enforced":false,"reason":"allow_rule","rule_id":"allow-aa","mode":"enforce","policy_version":7})"},
  };
  for (const Case& c : cases) expect_judgement(c);
}

// No digest: the exec path denies by default and records why, whatever the path rules say; watch
// judges by the policy and records its image evidence.
TEST(Judge, Unidentified) {
  // The path lies under /opt, where allow-opt would allow it, so a default deny proves that the
  // path rule was not consulted.
  const Found timed_out{.path = rule_path("/opt/x"), .image = unidentified("hash_timeout")};
  // The effect tells the two behaviours apart. For /opt/x without a digest, kEnforce and kObserve
  // give default_deny, while kNeverBlock lets allow-opt decide. The missing file under /home/u
  // matches no rule and, with the policy in audit, is a learn candidate.
  const Case cases[] = {
      {"exec path: default deny with its token", timed_out, Effect::kEnforce, kEnforceMode, false,
       true, true, false,
       R"({"path":"/opt/x"},"decision":"deny","enforced":true,"reason":"default_deny","mode":"enforce","policy_version":7,"image":{"unidentified":"hash_timeout"}})"},
      {"exec path observed: recorded, no candidate", timed_out, Effect::kObserve, kEnforceMode,
       true, true, true, false,
       R"({"path":"/opt/x"},"decision":"deny","enforced":false,"reason":"default_deny","mode":"enforce","policy_version":7,"image":{"unidentified":"hash_timeout"}})"},
      {"exec path keeps the publisher",
       Found{.path = rule_path("/opt/x"), .publisher = "", .image = unidentified("unreadable")},
       Effect::kEnforce, kAuditMode, true, false, true, false,
       R"({"path":"/opt/x","publisher":""},"decision":"deny","enforced":false,"reason":"default_deny","mode":"audit","policy_version":7,"image":{"unidentified":"unreadable"}})"},
      {"watch: unreadable, judged by its path",
       Found{.path = rule_path("/opt/x"), .image = unidentified("unreadable")}, Effect::kNeverBlock,
       kEnforceMode, true, false, true, false,
       R"({"path":"/opt/x"},"decision":"allow","enforced":false,"reason":"allow_rule","rule_id":"allow-opt","mode":"enforce","policy_version":7,"image":{"unidentified":"unreadable"}})"},
      {"watch: gone, no rule", Found{.path = rule_path("/home/u/x"), .image = gone()},
       Effect::kNeverBlock, kAuditMode, true, false, true, true,
       R"({"path":"/home/u/x"},"decision":"deny","enforced":false,"reason":"default_deny","mode":"audit","policy_version":7,"image":{"gone":true}})"},
      {"watch: pseudo path, nothing to identify", Found{.path = rule_path("<kernel>")},
       Effect::kNeverBlock, kEnforceMode, true, true, true, false,
       R"({"path":"<kernel>"},"decision":"deny","enforced":false,"reason":"default_deny","mode":"enforce","policy_version":7})"},
  };
  for (const Case& c : cases) expect_judgement(c);
}

// Contents that cannot vouch for themselves (a file system a user serves): judged by the path
// rules and the default alone on every path, whatever digest or publisher came with them, and
// never a learn candidate.
TEST(Judge, ContentsUnvouched) {
  // Each Found would be allowed twice over, by allow-aa through its digest and by allow-good
  // through its vouched publisher. Only contents_unvouched keeps those rules away, and it also
  // keeps the digest and publisher out of the record.
  const auto served = [](const char* path) {
    return Found{.path = rule_path(path),
                 .digest = kAllowed,
                 .publisher = "Good Co",
                 .publisher_voucher = Voucher::kExecSource,
                 .image = unidentified("user_served"),
                 .contents_unvouched = true};
  };
  // Unlike the timed-out file in Unidentified, /opt/a is allowed under kEnforce although it
  // carries an unidentified token: path rules still count for unvouched contents.
  const Case cases[] = {
      {"hash and publisher rules do not allow it", served("/home/u/a"), Effect::kEnforce,
       kEnforceMode, false, true, true, false,
       R"({"path":"/home/u/a"},"decision":"deny","enforced":true,"reason":"default_deny","mode":"enforce","policy_version":7,"image":{"unidentified":"user_served"}})"},
      {"a path rule the operator wrote does", served("/opt/a"), Effect::kEnforce, kEnforceMode,
       true, false, true, false,
       R"({"path":"/opt/a"},"decision":"allow","enforced":false,"reason":"allow_rule","rule_id":"allow-opt","mode":"enforce","policy_version":7,"image":{"unidentified":"user_served"}})"},
      {"observed: would-deny, no candidate", served("/home/u/a"), Effect::kObserve, kEnforceMode,
       true, true, true, false,
       R"({"path":"/home/u/a"},"decision":"deny","enforced":false,"reason":"default_deny","mode":"enforce","policy_version":7,"image":{"unidentified":"user_served"}})"},
      {"policy in audit", served("/home/u/a"), Effect::kEnforce, kAuditMode, true, false, true,
       false,
       R"({"path":"/home/u/a"},"decision":"deny","enforced":false,"reason":"default_deny","mode":"audit","policy_version":7,"image":{"unidentified":"user_served"}})"},
  };
  for (const Case& c : cases) expect_judgement(c);
}

// An operating-system file is judged by the deny side only; what that lets through is not
// recorded.
TEST(Judge, OsExempt) {
  // The rows with /usr/sbin/u and kUnknown form a pair: exempt, the file passes unrecorded; not
  // exempt, deny-sbin denies it. Without the second, the first could pass because the rule never
  // matched. An exempt file with no digest is let through as well, where Unidentified expects a
  // default deny.
  const Case cases[] = {
      {"deny rule on its hash denies it",
       Found{.path = rule_path("/usr/bin/d"), .digest = kDenied, .os_exempt = true},
       Effect::kEnforce, kEnforceMode, false, true, true, false,
       R"({"path":"/usr/bin/d","sha256_hex":")" + hex(kDenied) +
           R"("},"decision":"deny","enforced":true,"reason":"deny_rule","rule_id":"deny-dd","mode":"enforce","policy_version":7})"},
      {"allowed by hash: let through unrecorded",
       Found{.path = rule_path("/usr/bin/a"), .digest = kAllowed, .os_exempt = true},
       Effect::kEnforce, kEnforceMode, true, false, false, false, ""},
      {"no rule (default deny): let through unrecorded",
       Found{.path = rule_path("/usr/bin/u"), .digest = kUnknown, .os_exempt = true},
       Effect::kEnforce, kEnforceMode, true, false, false, false, ""},
      {"a deny path rule does not see it",
       Found{.path = rule_path("/usr/sbin/u"), .digest = kUnknown, .os_exempt = true},
       Effect::kEnforce, kEnforceMode, true, false, false, false, ""},
      {"not identified: let through unrecorded",
       Found{.path = rule_path("/usr/sbin/u"), .os_exempt = true}, Effect::kEnforce, kEnforceMode,
       true, false, false, false, ""},
      {"not exempt, the same deny path rule denies",
       Found{.path = rule_path("/usr/sbin/u"), .digest = kUnknown}, Effect::kEnforce, kEnforceMode,
       false, true, true, false,
       R"({"path":"/usr/sbin/u","sha256_hex":")" + hex(kUnknown) +
           R"("},"decision":"deny","enforced":true,"reason":"deny_rule","rule_id":"deny-sbin","mode":"enforce","policy_version":7})"},
  };
  for (const Case& c : cases) expect_judgement(c);
}

// A path that does not name the file as its text says is judged by its contents alone: path
// rules do not see it, nor does the canonical-path test. A stated path is taken as written.
TEST(Judge, PathsRulesMustNotSee) {
  const std::string unknown = hex(kUnknown);
  // Begins by closing the hash string and the subject object, so it must directly follow the hex
  // digits, as in unknown + default_deny.
  const std::string default_deny =
      R"("},"decision":"deny","enforced":true,"reason":"default_deny","mode":"enforce","policy_version":7})";
  // The path /opt/u is allowed by allow-opt, then denied by default once path_is_file is false.
  // The byte 0xFF is recorded as EF BF BD, the UTF-8 form of U+FFFD, written in an ordinary
  // literal because raw strings do not process escapes. In the last row non_canonical_path wins
  // even though the digest is one that allow-aa allows.
  const Case cases[] = {
      {"usable: the path rule allows", Found{.path = rule_path("/opt/u"), .digest = kUnknown},
       Effect::kEnforce, kEnforceMode, true, false, true, false,
       R"({"path":"/opt/u","sha256_hex":")" + unknown +
           R"("},"decision":"allow","enforced":false,"reason":"allow_rule","rule_id":"allow-opt","mode":"enforce","policy_version":7})"},
      {"path names another file",
       Found{.path = rule_path("/opt/u"), .path_is_file = false, .digest = kUnknown},
       Effect::kEnforce, kEnforceMode, false, true, true, false,
       R"({"path":"/opt/u","sha256_hex":")" + unknown + default_deny},
      {"pseudo path, not refused as non-canonical",
       Found{.path = rule_path("<unknown>"), .digest = kUnknown}, Effect::kEnforce, kEnforceMode,
       false, true, true, false, R"({"path":"<unknown>","sha256_hex":")" + unknown + default_deny},
      {"ill-formed UTF-8, recorded lossily",
       Found{.path = rule_path("/opt/\xff/u"), .digest = kUnknown}, Effect::kEnforce, kEnforceMode,
       false, true, true, false,
       R"({"path":"/opt/)"
       "\xEF\xBF\xBD"
       R"(/u","sha256_hex":")" +
           unknown + default_deny},
      {"stated, not canonical: refused", Found{.path = stated_path("/opt/./u"), .digest = kAllowed},
       Effect::kNeverBlock, kEnforceMode, true, true, true, false,
       R"({"path":"/opt/./u","sha256_hex":")" + hex(kAllowed) +
           R"("},"decision":"deny","enforced":false,"reason":"non_canonical_path","mode":"enforce","policy_version":7})"},
  };
  for (const Case& c : cases) expect_judgement(c);
}

// A publisher rule sees the name only when somebody vouched for it; the record keeps the name
// either way.
TEST(Judge, PublisherOnlyWhenVouched) {
  // The voucher is left at its default here. The copies below change nothing else, so any
  // difference in outcome comes from the voucher alone.
  const Found good{.path = rule_path("/home/u/x"), .digest = kUnknown, .publisher = "Good Co"};
  const std::string subject =
      R"({"path":"/home/u/x","sha256_hex":")" + hex(kUnknown) + R"(","publisher":"Good Co"},)";
  const std::string allowed =
      R"("decision":"allow","enforced":false,"reason":"allow_rule","rule_id":"allow-good","mode":"enforce","policy_version":7})";
  Found by_operator = good;
  by_operator.publisher_voucher = Voucher::kOperator;
  Found by_exec_source = good;
  by_exec_source.publisher_voucher = Voucher::kExecSource;
  // The reverse case: a voucher with no publisher to vouch for must not satisfy allow-good, and
  // the record gets no publisher key.
  Found voucher_without_name{
      .path = rule_path("/home/u/x"), .digest = kUnknown, .publisher_voucher = Voucher::kOperator};
  const Case cases[] = {
      {"nobody vouched (identification, a request, eval without the flag)", good,
       Effect::kNeverBlock, kEnforceMode, true, true, true, false,
       subject +
           R"("decision":"deny","enforced":false,"reason":"default_deny","mode":"enforce","policy_version":7})"},
      {"the operator vouched (eval --assume-verified)", by_operator, Effect::kNeverBlock,
       kEnforceMode, true, false, true, false, subject + allowed},
      {"the exec source vouched", by_exec_source, Effect::kEnforce, kEnforceMode, true, false, true,
       false, subject + allowed},
      {"a voucher without a name", voucher_without_name, Effect::kEnforce, kEnforceMode, false,
       true, true, false,
       R"({"path":"/home/u/x","sha256_hex":")" + hex(kUnknown) +
           R"("},"decision":"deny","enforced":true,"reason":"default_deny","mode":"enforce","policy_version":7})"},
  };
  for (const Case& c : cases) expect_judgement(c);
}

// What the record keeps as given: an unjudged exec's token and known digest, a request's digest
// text in its own case, the surface.
TEST(Judge, RecordAsFound) {
  std::string upper = hex(kDenied);
  // The cast is needed because toupper is undefined for a negative value other than EOF, and plain
  // char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The unjudged row gives kDenied only as text, and neither deny-dd nor allow-opt is recorded:
  // the reason is default_allow although the policy denies by default. The request row sets digest
  // and text separately, so deny-dd matches the bytes while the record keeps the upper-case text.
  // The write row uses a path that allow-opt would allow for an exec.
  const Case cases[] = {
      {"unjudged: an allow with its token",
       Found{.path = rule_path("/opt/d"),
             .sha256_hex = hex(kDenied),
             .image = unidentified("queue_timeout"),
             .unjudged = true},
       Effect::kEnforce, kEnforceMode, true, false, false, false,
       R"({"path":"/opt/d","sha256_hex":")" + hex(kDenied) +
           R"("},"decision":"allow","enforced":false,"reason":"default_allow","mode":"enforce","policy_version":7,"image":{"unidentified":"queue_timeout"}})"},
      {"a request's digest: matched by value, written as given",
       Found{.path = stated_path("/home/u/d"), .digest = kDenied, .sha256_hex = upper},
       Effect::kNeverBlock, kAuditMode, true, false, true, true,
       R"({"path":"/home/u/d","sha256_hex":")" + upper +
           R"("},"decision":"deny","enforced":false,"reason":"deny_rule","rule_id":"deny-dd","mode":"audit","policy_version":7})"},
      {"write surface: exec rules do not apply",
       Found{.surface = core::Surface::kWrite, .path = stated_path("/opt/w")}, Effect::kNeverBlock,
       kEnforceMode, true, true, true, false,
       R"({"path":"/opt/w"},"decision":"deny","enforced":false,"reason":"default_deny","mode":"enforce","policy_version":7})"},
  };
  for (const Case& c : cases) expect_judgement(c);
}

}  // namespace
}  // namespace tervak::judge
