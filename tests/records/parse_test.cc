/*
 * Holds the parser to the serializer's exact output: what the writer produces must read back
 * unchanged, and anything it would not produce must be refused with a message naming the fault.
 * Round trips use the golden batch and one event built in code. Refusals start from a valid text
 * and alter one spot, and the last test runs the parser over the fuzz corpus.
 */
#include "records/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "records/serialize.h"
#include "support/temp_dir.h"

namespace tervak::records {
namespace {

using ::testing::HasSubstr;

// The same file the serializer test compares its output with, which ties reader and writer to one
// text.
std::string golden() {
  return testing::read_file(std::string(TERVAK_SOURCE_DIR) +
                            "/tests/records/golden/report_batch.json");
}

// Reading what the writer wrote gives back the same record: re-serialising is byte-identical,
// for the golden batch and for events with every optional member present.
TEST(RecordsParse, ReadsBackWhatTheWriterWrote) {
  const std::string text = golden();
  auto batch = parse_report_batch(text);
  // The streamed error is evaluated only when the assertion fails, so error() is not called on a
  // batch that parsed.
  ASSERT_TRUE(batch) << batch.error().one_line();
  EXPECT_EQ(to_pretty_json(*batch), text);
  ASSERT_EQ(batch->candidates.size(), 1u);
  EXPECT_EQ(batch->candidates[0].count, 12u);
  EXPECT_EQ(batch->candidates[0].subject.publisher, "Developer ID: Example");

  // Values chosen to be easy to lose: negative times, a newline and quotes in the path, and a
  // version of UINT64_MAX, which neither a signed integer nor a double can hold exactly.
  EnforcementEvent e;
  e.ts = -5;
  e.surface = core::Surface::kBoth;
  e.subject = SubjectRef{"/opt/t\n\"q\"", std::string(64, 'a'), "Corp"};
  e.decision = core::Decision::kDeny;
  e.enforced = true;
  e.reason = core::Reason::kNonCanonicalPath;
  e.rule_id = "r1";
  e.mode = core::Mode::kEnforce;
  e.policy_version = UINT64_MAX;
  e.image = ImageEvidence{"fid", -7, true, "hash_timeout", true};
  const std::string compact = to_compact_json(e);
  auto back = parse_event(compact);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(to_compact_json(*back), compact);
}

TEST(RecordsParse, RefusesWhatTheWriterNeverWrites) {
  const std::string ok_event =
      R"({"ts":1,"surface":"exec","subject":{"path":"/a"},"decision":"allow","enforced":false,)"
      R"("reason":"default_allow","mode":"observe","policy_version":1})";
  // The unedited text must parse, otherwise the cases below could be refused for a reason other
  // than their edit.
  ASSERT_TRUE(parse_event(ok_event));
  // Edits the first match in a fresh copy. If `from` is absent, find() gives npos and replace()
  // throws, so a case that no longer matches the base text cannot pass unnoticed.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = ok_event;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The truncated case ends inside a key, at `"subject":{"pat`. 9223372036854775808 is 2^63, one
  // past the largest signed value. A written false flag is refused because the writer leaves false
  // flags out. The too-deep case also has an unknown member `x`, yet the depth is what must be
  // reported.
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"truncated", ok_event.substr(0, 40), "parse error"},
      {"not an object", "[1]", "expected an object"},
      {"duplicate member", with(R"("ts":1,)", R"("ts":1,"ts":2,)"), "duplicate member `ts`"},
      {"missing member", with(R"("ts":1,)", ""), "missing member `ts`"},
      {"unknown member", with(R"("ts":1,)", R"("ts":1,"extra":0,)"), "unknown member `extra`"},
      {"negative version", with(R"("policy_version":1)", R"("policy_version":-1)"),
       "policy_version: expected an unsigned 64-bit integer"},
      {"fraction", with(R"("ts":1,)", R"("ts":1.5,)"), "ts: expected a signed 64-bit integer"},
      {"too large for ts", with(R"("ts":1,)", R"("ts":9223372036854775808,)"),
       "ts: expected a signed 64-bit integer"},
      {"unknown decision", with(R"("allow")", R"("Allow")"), "decision: expected"},
      {"unknown reason", with(R"("default_allow")", R"("because")"), "reason: expected"},
      {"false flag written",
       with(R"("policy_version":1)", R"("policy_version":1,"image":{"gone":false})"),
       "image.gone: expected true"},
      {"path not a string", with(R"({"path":"/a"})", R"({"path":7})"),
       "subject.path: expected a string"},
      {"non-UTF-8 text", with("/a", "/\xff"), "UTF-8"},
      {"too deep", with(R"("ts":1,)", R"("x":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]],"ts":1,)"),
       "nesting deeper than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_event(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().one_line(), HasSubstr(c.message));
  }

  // Batch level: the format version, and a fault deep inside names its place.
  std::string v2 = golden();
  // The search text includes the pretty style's space after the colon, and 10 is its exact length,
  // so only the number changes.
  v2.replace(v2.find("\"proto\": 1"), 10, "\"proto\": 2");
  EXPECT_THAT(parse_report_batch(v2).error().message(), HasSubstr("unsupported report format 2"));
  std::string bad_count = golden();
  // A number in quotes is not converted, and the message must carry the array index as well as the
  // member name.
  bad_count.replace(bad_count.find("\"count\": 12"), 11, "\"count\": \"12\"");
  EXPECT_THAT(parse_report_batch(bad_count).error().message(),
              HasSubstr("candidates[0].count: expected an unsigned 64-bit integer"));
}

// The fuzzer's seeds must read, or fuzzing starts from rejections only.
TEST(RecordsParse, FuzzSeedsAreValidBatches) {
  const std::string dir = std::string(TERVAK_SOURCE_DIR) + "/fuzz/corpus/report_batch";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    auto batch = parse_report_batch(testing::read_file(entry.path()));
    EXPECT_TRUE(batch) << batch.error().one_line();
    ++seeds;
  }
  // An empty directory would otherwise pass without having parsed a single seed.
  EXPECT_GT(seeds, 0);
}

}  // namespace
}  // namespace tervak::records
