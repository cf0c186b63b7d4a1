/*
 * Runs the same texts through scan_event and records::parse_event and requires the two to agree,
 * first on whether a text is an event at all and then on what it says. Some texts come from the
 * records writer, fed with a full event, a nearly empty one and both of these again with a
 * process; the others are spelled out by hand. No expected result is stored beside a text, because
 * parse_event supplies it inside the loop. A single event object is handed to scan_event
 * throughout, so the order of the texts is part of what is tested.
 */
#include "ctl/event_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "records/parse.h"
#include "records/serialize.h"

namespace tervak::ctl {
namespace {

// The fast reader must accept exactly what the records reader accepts, and read it alike: the
// summary counts what `events` would show, no more and no less.
TEST(EventScan, AcceptsAndReadsWhatTheRecordsReaderDoes) {
  records::EnforcementEvent full;
  // A negative time makes the reader take the minus sign as part of the number.
  full.ts = -5;
  full.surface = core::Surface::kWrite;
  // The path mixes a two-byte UTF-8 character, quotes, and a backslash followed by the letter n.
  // Written as JSON the backslash is doubled, so a reader that unescapes in the wrong order would
  // turn the last two characters into a newline.
  full.subject = {"/tmp/\u00e9 \"x\"\\n", std::string(64, 'a'), "Corp"};
  full.decision = core::Decision::kDeny;
  full.enforced = true;
  full.reason = core::Reason::kNonCanonicalPath;
  full.rule_id = "r1";
  full.mode = core::Mode::kAudit;
  // This is 2^64 - 1, the largest unsigned 64-bit value. A reader that went through a signed
  // 64-bit number could not hold it.
  full.policy_version = 18446744073709551615u;
  full.image = records::ImageEvidence{"f", -1, true, "deadline", true};
  // Only the path is set, so the other members keep their defaults and the optional ones stay
  // empty.
  records::EnforcementEvent bare;
  bare.subject.path = "/bin/true";
  // A live exec's process, whole and with only what is always there.
  records::EnforcementEvent run_by = full;
  run_by.process = records::ProcessRef{4242, 1000, 1001, 4200, "/usr/bin/bash"};
  records::EnforcementEvent run_by_bare = bare;
  // The uid 0 is a real value here and has to come back as one, while the three empty optionals
  // have to come back empty.
  run_by_bare.process = records::ProcessRef{7, 0, std::nullopt, std::nullopt, std::nullopt};

  const std::string written = records::to_compact_json(full);
  // A new text can be added without saying whether it is valid. Two of the numbers sit one past a
  // limit: 4294967296 is 2^32, and 9223372036854775808 is 2^63, one more than a signed 64-bit time
  // can hold.
  const std::string cases[] = {
      written,
      records::to_compact_json(bare),
      records::to_compact_json(run_by),
      records::to_compact_json(run_by_bare),
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1,"process":{"pid":1,"uid":0,"ppid":2}})",
      // Refused by both: a process without its uid, a uid beyond 32 bits, an unknown member.
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1,"process":{"pid":1}})",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1,"process":{"pid":1,"uid":4294967296}})",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1,"process":{"pid":1,"uid":0,"user":"root"}})",
      " " + records::to_compact_json(bare) + "\n",
      // Refused by both: unknown, repeated or missing members, wrong types and names.
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1,"extra":1})",
      R"({"ts":1,"ts":2,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"ts":1,"surface":"exec","subject":{},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"ts":1.5,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"block","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":0,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":-1})",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x","publisher":null},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1,"image":{"gone":false}})",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1} x)",
      R"({"ts":1,"surface":"exec","subject":{"path":"\ud800"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      // The writer's compact form with what it never writes: each must fall to the general
      // reader and be judged as the records reader judges it.
      R"({"ts":-0,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"ts":01,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"ts":1e3,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      R"({"ts":9223372036854775808,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1})",
      "{\"ts\":1,\"surface\":\"exec\",\"subject\":{\"path\":\"/"
      "\xff\"},\"decision\":\"deny\",\"enforced\":false,\"reason\":\"deny_rule\",\"mode\":"
      "\"audit\",\"policy_version\":1}",
      "{\"ts\":1,\"surface\":\"exec\",\"subject\":{\"path\":\"/"
      "\t\"},\"decision\":\"deny\",\"enforced\":false,\"reason\":\"deny_rule\",\"mode\":\"audit\","
      "\"policy_version\":1}",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x"},"decision":"deny","enforced":false,"reason":"deny_rule","mode":"audit","policy_version":1}})",
      R"({"ts":1,"surface":"exec","subject":{"path":"/x","sha256_hex":"a\"b"},"decision":"deny","enforced":true,"reason":"deny_rule","mode":"audit","policy_version":1})",
      "[]",
      "",
  };
  // The second text shows why this matters: after the full event, the bare one must clear the
  // publisher, the rule and the image, or the comparison below fails. The padded bare event comes
  // straight after three refused texts, so whatever a refusal left half filled must be overwritten
  // too.
  records::EnforcementEvent into = full;  // reused: nothing of the last event may remain
  for (const std::string& text : cases) {
    // The texts have no names, so the text itself identifies the failing case.
    SCOPED_TRACE(text);
    const auto reference = records::parse_event(text);
    // A disagreement ends the test here, since there would be no common result left to compare.
    ASSERT_EQ(scan_event(text, into), reference.has_value());
    if (reference) {
      // After a refusal the contents of the reused event are not looked at; they count only once a
      // text is accepted.
      EXPECT_EQ(into, *reference);
    }
  }
}

}  // namespace
}  // namespace tervak::ctl
