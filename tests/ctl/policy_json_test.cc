/*
 * Pins down how policy JSON text becomes a policy document and what is said when it is refused.
 * Small builders wrap a fragment in an otherwise valid policy, so each case varies one part.
 * Accepted documents are checked field by field, then sent through the JSON printer or the binary
 * encoder and back to show that nothing is lost. Refusals are compared by exact message, including
 * the path to the offending value, so rewording an error means updating the table here.
 */
#include "ctl/policy_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/policy_decode.h"
#include "core/policy_encode.h"
#include "ctl/strict_json.h"

namespace tervak::ctl {
namespace {

// The fallback for a missing issued_at. It differs from the 5 written by policy_text, so the two
// sources cannot be confused.
constexpr int64_t kNow = 1700000000;

// A valid policy with the given rules array text and extra members after it.
std::string policy_text(const std::string& rules = "[]", const std::string& extra = "") {
  return R"({"schema": 1, "policy_id": "corp", "version": 3, "issued_at": 5, "mode": "enforce",
             "default_decision": "deny", "rules": )" +
         rules + extra + "}";
}

// With a single element in the array, errors inside the body carry a path starting at rules[0].
std::string one_rule(const std::string& body) { return policy_text("[" + body + "]"); }

TEST(PolicyJson, ReadsEveryFieldAndMatchForm) {
  // The numbers sit at the limits of their types, so a reader that passes them through a double or
  // a narrower integer would fail here. The four rules cover the four match forms, with members in
  // varying order and priority left out of the last two.
  const std::string text = R"({
    "schema": 1, "policy_id": "corp", "version": 18446744073709551615,
    "issued_at": -9223372036854775808, "not_after": 9223372036854775807,
    "mode": "audit", "default_decision": "allow",
    "rules": [
      {"id": "h", "action": "deny", "surface": "exec", "priority": -2147483648,
       "match": {"hash": "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"}},
      {"id": "p", "action": "allow", "match": {"publisher": "Developer ID: X"}, "surface": "write",
       "priority": 2147483647},
      {"id": "g", "action": "deny", "match": {"path": "/tmp/**"}, "surface": "both"},
      {"id": "a", "action": "allow", "match": "any", "surface": "exec"}
    ]})";
  auto doc = parse_policy_json(text, kNow);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->schema, 1);
  EXPECT_EQ(doc->policy_id, "corp");
  EXPECT_EQ(doc->version, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(doc->issued_at, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(doc->not_after, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(doc->mode, core::Mode::kAudit);
  EXPECT_EQ(doc->default_decision, core::Decision::kAllow);
  ASSERT_EQ(doc->rules.size(), 4u);
  core::Sha256 digest;
  // The hash text counts 00, 11, up to FF twice, first with upper-case and then with lower-case
  // letters. Byte 10 is 10 * 0x11 = 0xAA and byte 26 repeats it, so both letter cases must decode
  // to the same value.
  for (size_t i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>((i % 16) * 0x11);
  EXPECT_EQ(doc->rules[0], (core::Rule{"h", core::Decision::kDeny, core::MatchHash{digest},
                                       core::Surface::kExec, std::numeric_limits<int32_t>::min()}));
  EXPECT_EQ(doc->rules[1].match, core::Match(core::MatchPublisher{"Developer ID: X"}));
  EXPECT_EQ(doc->rules[1].surface, core::Surface::kWrite);
  EXPECT_EQ(doc->rules[2].match, core::Match(core::MatchPath{"/tmp/**"}));
  EXPECT_EQ(doc->rules[2].priority, 0);  // absent
  EXPECT_EQ(doc->rules[3].match, core::Match(core::MatchAny{}));

  // What inspect prints reads back as the same policy, and encodes to the same payload.
  auto again = parse_policy_json(policy_to_json(*doc), 0);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *doc);
  EXPECT_EQ(core::encode_policy(*again), core::encode_policy(*doc));
}

TEST(PolicyJson, OptionalMembers) {
  // Absent rules give an empty list and a null not_after means no expiry value. The empty
  // policy_id and version 0 are also accepted at this stage.
  auto doc = parse_policy_json(
      R"({"schema": 1, "policy_id": "", "version": 0, "mode": "observe",
          "default_decision": "deny", "not_after": null})",
      kNow);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->issued_at, kNow);  // absent: the time of signing
  EXPECT_EQ(doc->not_after, std::nullopt);
  EXPECT_TRUE(doc->rules.empty());
}

TEST(PolicyJson, RefusesBadInputNamingTheField) {
  // Two digits short of a full hash. Used alone it triggers the length error; with "zz" appended
  // it has the right length and reaches the check on the digits instead.
  const std::string hash62(62, 'a');
  std::string deep_path;
  // The outermost array is level 1 and has an empty path, so the first array past the limit, at
  // level 65, sits under 64 indexes. The expected message spells out 64, so changing kMaxJsonDepth
  // means changing that text too.
  for (int i = 0; i < kMaxJsonDepth; ++i) deep_path += "[0]";
  // Many texts stop right after the bad value, so its error must win over the members still
  // missing. Integer cases step one past a limit, such as 65536 for u16 or 2147483648 for i32. A
  // number written as 1.0 or 1e3 is refused for its form even though its value is whole, and the
  // message repeats the source spelling. Missing, duplicate and unknown members are reported at
  // the object that holds them, so at top level those messages have no path.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      // Syntax and shape.
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"{\"schema\": 1,}",
       "parse error at line 1, column 14: syntax error while parsing object "
       "key - unexpected '}'; expected string literal"},
      {"[1]", "invalid type: array, expected a policy object"},
      {policy_text() + " {}",
       "parse error at line 2, column 55: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      // Members.
      {policy_text("[]", R"(, "extra": 1)"),
       "unknown field `extra`, expected one of `schema`, `policy_id`, `version`, `issued_at`, "
       "`not_after`, `mode`, `default_decision`, `rules`"},
      {policy_text("[]", R"(, "version": 4)"), "duplicate field `version`"},
      {R"({"schema": 1, "policy_id": "p", "version": 1, "default_decision": "deny"})",
       "missing field `mode`"},
      {one_rule(R"({"id": "r", "action": "deny", "match": "any"})"),
       "missing field `surface` at rules[0]"},
      {one_rule(R"({"id": "r", "id": "s", "action": "deny", "match": "any", "surface": "exec"})"),
       "duplicate field `id` at rules[0]"},
      {one_rule(R"({"id": "r", "action": "deny", "match": "any", "surface": "exec", "x": 0})"),
       "unknown field `x`, expected one of `id`, `action`, `match`, `surface`, `priority` at "
       "rules[0]"},
      // Types and ranges.
      {R"({"schema": "1"})", "invalid type: string \"1\", expected u16 at schema"},
      {R"({"schema": 65536})", "invalid value: integer 65536, expected u16 at schema"},
      {R"({"schema": 1, "policy_id": 7})",
       "invalid type: integer 7, expected a string at "
       "policy_id"},
      {R"({"schema": 1, "policy_id": "p", "version": -1})",
       "invalid value: integer -1, expected u64 at version"},
      {R"({"schema": 1, "policy_id": "p", "version": 18446744073709551616})",
       "invalid value: integer 18446744073709551616, expected u64 at version"},
      {R"({"schema": 1, "policy_id": "p", "version": 1.0})",
       "invalid type: floating-point number 1.0, expected u64 at version"},
      {R"({"schema": 1, "policy_id": "p", "version": 1e3})",
       "invalid type: floating-point number 1e3, expected u64 at version"},
      {R"({"schema": 1, "policy_id": "p", "version": 1, "issued_at": 9223372036854775808})",
       "invalid value: integer 9223372036854775808, expected i64 at issued_at"},
      {R"({"schema": 1, "policy_id": "p", "version": 1, "not_after": true})",
       "invalid type: boolean true, expected i64 or null at not_after"},
      {R"({"schema": 1, "policy_id": "p", "version": 1, "mode": "strict"})",
       "unknown variant `strict`, expected one of `observe`, `audit`, `enforce` at mode"},
      {R"({"schema": 1, "policy_id": "p", "version": 1, "mode": "Enforce"})",
       "unknown variant `Enforce`, expected one of `observe`, `audit`, `enforce` at mode"},
      {policy_text("{}"), "invalid type: object, expected an array of rules at rules"},
      {policy_text("[7]"), "invalid type: integer 7, expected a rule object at rules[0]"},
      {one_rule(R"({"id": "r", "action": "maybe", "match": "any", "surface": "exec"})"),
       "unknown variant `maybe`, expected `allow` or `deny` at rules[0].action"},
      {one_rule(R"({"id": "r", "action": "deny", "match": "any", "surface": "exec",
                    "priority": 2147483648})"),
       "invalid value: integer 2147483648, expected i32 at rules[0].priority"},
      // Matches.
      {one_rule(R"({"id": "r", "action": "deny", "match": "all", "surface": "exec"})"),
       "unknown variant `all`, expected one of `hash`, `publisher`, `path`, `any` at "
       "rules[0].match"},
      {one_rule(R"({"id": "r", "action": "deny", "match": "path", "surface": "exec"})"),
       "invalid type: string \"path\", expected an object {\"path\": ...} holding its value at "
       "rules[0].match"},
      {one_rule(R"({"id": "r", "action": "deny", "match": {}, "surface": "exec"})"),
       "invalid length 0, expected a one-member object at rules[0].match"},
      {one_rule(R"({"id": "r", "action": "deny", "match": {"path": "/a", "publisher": "b"},
                    "surface": "exec"})"),
       "invalid length 2, expected a one-member object at rules[0].match"},
      {one_rule(R"({"id": "r", "action": "deny", "match": {"glob": "/a"}, "surface": "exec"})"),
       "unknown variant `glob`, expected one of `hash`, `publisher`, `path` at rules[0].match"},
      {one_rule(R"({"id": "r", "action": "deny", "match": {"hash": ")" + hash62 +
                R"("}, "surface": "exec"})"),
       "invalid length 62, expected 64 hexadecimal digits at rules[0].match.hash"},
      {one_rule(R"({"id": "r", "action": "deny", "match": {"hash": ")" + hash62 +
                R"(zz"}, "surface": "exec"})"),
       "invalid value: string \"" + hash62 +
           "zz\", expected 64 hexadecimal digits at rules[0].match.hash"},
      {one_rule(R"({"id": "r", "action": "deny", "match": {"hash": [1, 2]}, "surface": "exec"})"),
       "invalid type: array, expected 64 hexadecimal digits at rules[0].match.hash"},
      {one_rule(R"({"id": "r", "action": "deny", "match": {"path": null}, "surface": "exec"})"),
       "invalid type: null, expected a string at rules[0].match.path"},
      // Nesting is bounded before anything deep is built.
      {std::string(100, '['), "nesting deeper than 64 levels at " + deep_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = parse_policy_json(c.text, kNow);
    // ASSERT leaves the whole test, so the first text wrongly accepted hides the results of the
    // cases after it; a wrong message or kind below does not stop the loop.
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), c.message);
    // Syntax, type and range errors share one kind, so callers can tell them apart just by the
    // message.
    EXPECT_EQ(doc.error().kind(), ErrorKind::kInvalidInput);
  }
}

TEST(PolicyJson, StructuralLimitsAreLeftToTheAgentsValidate) {
  // 2048 bytes of pattern is the agent's refusal to make, not the reader's.
  auto doc = parse_policy_json(one_rule(R"({"id": "r", "action": "deny", "match": {"path": ")" +
                                        std::string(2048, 'a') + R"("}, "surface": "exec"})"),
                               kNow);
  ASSERT_TRUE(doc) << doc.error().message();
  // Reading succeeds and validation then refuses the same document, so code that takes a parsed
  // policy as fit for use must call validate as well.
  EXPECT_FALSE(core::validate(*doc));
}

TEST(PolicyJson, TextIsKeptExactly) {
  // Escapes decode; a NUL and non-ASCII text survive into the payload unchanged.
  auto doc = parse_policy_json(policy_text(R"([{"id": "a\"b\u0000\u00e9", "action": "deny",
                                           "match": {"publisher": "Ünïcode"}, "surface": "exec"}])"),
                               kNow);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->rules[0].id, std::string("a\"b\0\xc3\xa9", 6));
  auto decoded = core::decode_policy(core::encode_policy(*doc));
  ASSERT_TRUE(decoded);
  // The publisher is written as raw UTF-8 rather than escapes, and this comparison covers it along
  // with the id's embedded NUL, which a payload format relying on terminators would cut short.
  EXPECT_EQ(*decoded, *doc);
}

}  // namespace
}  // namespace tervak::ctl
