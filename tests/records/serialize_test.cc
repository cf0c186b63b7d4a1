/*
 * Pins the exact JSON text of a single enforcement event, in compact form, and of a report batch,
 * in indented form. Most event cases start from one minimal event, change one part of it and
 * compare the whole line, its tail or a fragment, so the order of members and the absence of unset
 * ones are checked along with the values. The batch cases check the defaults, the empty form and a
 * full batch against a golden file. The log hashes these bytes, so a change in layout that looks
 * harmless changes the hashes of records too.
 */
#include "records/serialize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/temp_dir.h"

namespace tervak::records {
namespace {

using core::Decision;
using core::Mode;
using core::Reason;
using core::Surface;

// Leaves the optional members unset. Its values are spelt out again in the expected strings below,
// and one test searches for "policy_version":7, so a change here has to be made there as well.
EnforcementEvent minimal_event() {
  EnforcementEvent e;
  e.ts = 1700000000;
  e.surface = Surface::kExec;
  e.subject.path = "/bin/ls";
  e.decision = Decision::kAllow;
  e.enforced = false;
  e.reason = Reason::kDefaultAllow;
  e.mode = Mode::kObserve;
  e.policy_version = 7;
  return e;
}

// Takes the ends of the number ranges: a negative time, the largest uint64_t and the smallest
// int64_t. A serialiser that passed them through a double would round 18446744073709551615 and
// fail the comparison. The process member is left unset and has a test of its own.
EnforcementEvent full_event() {
  EnforcementEvent e;
  e.ts = -1;
  e.surface = Surface::kBoth;
  e.subject = SubjectRef{"/opt/tool", std::string(64, 'a'), "Example Corp"};
  e.decision = Decision::kDeny;
  e.enforced = true;
  e.reason = Reason::kDenyRule;
  e.rule_id = "r1";
  e.mode = Mode::kEnforce;
  e.policy_version = std::numeric_limits<uint64_t>::max();
  e.image = ImageEvidence{"dev:ino", std::numeric_limits<int64_t>::min(), true, "unreadable", true};
  return e;
}

// File id and mtime stay unset, so the result holds just the flags and the token that the caller
// names.
ImageEvidence image(bool gone, std::optional<std::string> token = {}, bool replaced = false) {
  ImageEvidence im;
  im.gone = gone;
  im.unidentified = std::move(token);
  im.replaced = replaced;
  return im;
}

TEST(EventJson, MinimalEventIsOneCompactLine) {
  EXPECT_EQ(to_compact_json(minimal_event()),
            R"({"ts":1700000000,"surface":"exec","subject":{"path":"/bin/ls"},"decision":"allow",)"
            R"("enforced":false,"reason":"default_allow","mode":"observe","policy_version":7})");
}

// The expected text also fixes where the optional members go: rule_id stands between reason and
// mode, not at the end, and image comes last.
TEST(EventJson, EveryMemberInItsPlace) {
  const auto event = full_event();
  const std::string want =
      R"({"ts":-1,"surface":"both","subject":{"path":"/opt/tool","sha256_hex":")" +
      std::string(64, 'a') +
      R"(","publisher":"Example Corp"},"decision":"deny","enforced":true,"reason":"deny_rule",)"
      R"("rule_id":"r1","mode":"enforce","policy_version":18446744073709551615,)"
      R"("image":{"file_id":"dev:ino","mtime_ns":-9223372036854775808,"gone":true,)"
      R"("unidentified":"unreadable","replaced":true}})";
  EXPECT_EQ(to_compact_json(event), want);
  // The log hashes one serialisation and writes another: they must agree.
  EXPECT_EQ(to_compact_json(event), to_compact_json(event));
}

// The process members are absent wherever no live exec made the record (every record of eval,
// run and watch keeps its bytes, and so its hash), and written whole, in order, where one did.
TEST(EventJson, ProcessMembersOnlyWhereALiveExecGaveThem) {
  // The minimal record without its closing brace. Each tail supplies the rest, so the case without
  // a process must end in a bare "}" with nothing else added.
  const std::string head =
      R"({"ts":1700000000,"surface":"exec","subject":{"path":"/bin/ls"},"decision":"allow",)"
      R"("enforced":false,"reason":"default_allow","mode":"observe","policy_version":7)";
  // The uid is written even when it is 0, because root is a value. The optional members disappear
  // when unset instead of being written as null.
  struct Case {
    const char* name;
    std::optional<ProcessRef> process;
    std::string tail;
  } cases[] = {
      {"none", std::nullopt, "}"},
      {"whole", ProcessRef{42, 1000, 1001, 41, "/usr/bin/bash"},
       R"(,"process":{"pid":42,"uid":1000,"login_uid":1001,"ppid":41,"parent_exe":"/usr/bin/bash"}})"},
      {"no login, parent unknown", ProcessRef{42, 0, std::nullopt, std::nullopt, std::nullopt},
       R"(,"process":{"pid":42,"uid":0}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnforcementEvent e = minimal_event();
    e.process = c.process;
    EXPECT_EQ(to_compact_json(e), head + c.tail);
  }
}

// An image that is present but empty still writes "image":{}, which keeps it distinct from no
// image at all. A false flag is left out, but an mtime of 0 is written, since for a number it is
// the unset optional that means absent.
TEST(EventJson, OmitsEmptyImageMembersAndFalseFlags) {
  struct Case {
    const char* name;
    std::optional<ImageEvidence> image;
    const char* want_tail;  // what follows "policy_version":7
  } cases[] = {
      {"no image", std::nullopt, "}"},
      {"all empty", ImageEvidence{}, R"(,"image":{}})"},
      {"gone only", image(true), R"(,"image":{"gone":true}})"},
      {"replaced only", image(false, {}, true), R"(,"image":{"replaced":true}})"},
      {"token only", image(false, "hash_timeout"), R"(,"image":{"unidentified":"hash_timeout"}})"},
      {"zero mtime kept", ImageEvidence{{}, 0, false, {}, false}, R"(,"image":{"mtime_ns":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = minimal_event();
    event.image = c.image;
    const std::string json = to_compact_json(event);
    const std::string head = R"("policy_version":7)";
    const auto at = json.find(head);
    // This has to stop the test: npos plus the 18 characters of head wraps round to 17, and the
    // next line would compare text from the middle of the record.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(json.substr(at + head.size()), c.want_tail);
  }
}

TEST(EventJson, EnumerationsUseTheirSerializedNames) {
  // want holds four fragments separated by '|', which the loop below looks for one at a time, so
  // this test leaves their order to the others.
  struct Case {
    Surface surface;
    Decision decision;
    Reason reason;
    Mode mode;
    const char* want;
  } cases[] = {
      {Surface::kExec, Decision::kAllow, Reason::kDenyRule, Mode::kObserve,
       R"("surface":"exec"|"decision":"allow"|"reason":"deny_rule"|"mode":"observe")"},
      {Surface::kWrite, Decision::kDeny, Reason::kAllowRule, Mode::kAudit,
       R"("surface":"write"|"decision":"deny"|"reason":"allow_rule"|"mode":"audit")"},
      {Surface::kBoth, Decision::kDeny, Reason::kDefaultDeny, Mode::kEnforce,
       R"("surface":"both"|"decision":"deny"|"reason":"default_deny"|"mode":"enforce")"},
      {Surface::kExec, Decision::kAllow, Reason::kDefaultAllow, Mode::kObserve,
       R"("surface":"exec"|"decision":"allow"|"reason":"default_allow"|"mode":"observe")"},
      {Surface::kExec, Decision::kDeny, Reason::kNonCanonicalPath, Mode::kObserve,
       R"("surface":"exec"|"decision":"deny"|"reason":"non_canonical_path"|"mode":"observe")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto event = minimal_event();
    event.surface = c.surface;
    event.decision = c.decision;
    event.reason = c.reason;
    event.mode = c.mode;
    const std::string json = to_compact_json(event);
    std::string_view want = c.want;
    // Takes one fragment per pass. For the last one there is no bar, so substr(0, npos) yields the
    // whole remainder, and want is then set empty to end the loop.
    while (!want.empty()) {
      const auto bar = want.find('|');
      const auto part = want.substr(0, bar);
      EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
      want = bar == std::string_view::npos ? "" : want.substr(bar + 1);
    }
  }
}

// A quote and a newline are escaped, while UTF-8 bytes pass through as they are. In the raw
// literals the backslash is a real character of the output; the third expectation is an ordinary
// literal so that \xc3\xa9 becomes two bytes.
TEST(EventJson, SubjectPathIsEscapedOrRaw) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/tmp/a\"b", R"({"path":"/tmp/a\"b"})"},
      {"/tmp/a\nb", R"({"path":"/tmp/a\nb"})"},
      {"/tmp/\xc3\xa9t\xc3\xa9", "{\"path\":\"/tmp/\xc3\xa9t\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto event = minimal_event();
    event.subject.path = c.path;
    // The fragment includes the closing brace, so it also shows that path is the subject's sole
    // member.
    EXPECT_NE(to_compact_json(event).find(std::string(R"("subject":)") + c.want),
              std::string::npos);
  }
}

// Empty lists are written as [] and not left out, and no newline follows the last brace.
TEST(BatchJson, EmptyBatchIsPrettyWithEmptyLists) {
  ReportBatch batch;
  batch.host_id = "host-1";
  batch.agent_version = "0.0.2";
  batch.sent_at = 1700000100;
  batch.active_policy_version = 3;
  EXPECT_EQ(to_pretty_json(batch), R"({
  "proto": 1,
  "host_id": "host-1",
  "agent_version": "0.0.2",
  "sent_at": 1700000100,
  "active_policy_version": 3,
  "events": [],
  "candidates": []
})");
}

// The other batch tests set agent_version themselves, so a change of the default version shows up
// here and leaves the golden file alone.
TEST(BatchJson, DefaultsToThisAgentsVersionAndProto) {
  ReportBatch batch;
  EXPECT_EQ(batch.proto, 1);
  EXPECT_EQ(batch.agent_version, "0.0.2");
}

// The two events cover opposite ends: one with a rule, a hash and an empty image, the other
// denied, with a token and with a path holding both a quote and UTF-8.
TEST(BatchJson, MatchesGoldenFile) {
  auto with_rule = minimal_event();
  with_rule.reason = Reason::kAllowRule;
  with_rule.rule_id = "allow-ls";
  with_rule.subject.sha256_hex = std::string(64, '0');
  with_rule.image = ImageEvidence{};
  auto gone = minimal_event();
  gone.ts = 1700000001;
  gone.decision = Decision::kDeny;
  gone.reason = Reason::kDefaultDeny;
  gone.mode = Mode::kAudit;
  gone.subject = SubjectRef{"/Applications/Caf\xc3\xa9 \"Beta\".app/x", {}, {}};
  gone.image = image(true, "unreadable");

  ReportBatch batch;
  batch.host_id = "mac-01.example";
  batch.agent_version = "0.0.2";
  batch.sent_at = 1700000500;
  batch.active_policy_version = 7;
  batch.events = {with_rule, gone};
  batch.candidates = {
      CandidateObservation{SubjectRef{"/usr/local/bin/tool", {}, "Developer ID: Example"},
                           Surface::kExec, 1700000000, 1700000400, 12, Decision::kDeny}};
  // TERVAK_SOURCE_DIR must be a string literal, since it is joined to the path by literal
  // concatenation.
  EXPECT_EQ(to_pretty_json(batch),
            testing::read_file(TERVAK_SOURCE_DIR "/tests/records/golden/report_batch.json"));
}

}  // namespace
}  // namespace tervak::records
