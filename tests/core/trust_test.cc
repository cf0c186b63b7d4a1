/*
 * Pins down how a trust anchor's limits are compared, combined, printed and read from JSON. One
 * distinction runs through the tests: an absent kind list means no limit, while an empty list
 * allows no kind at all. caps_of builds limits for both inputs and expected values; covers
 * compares two of them, TrustAnchors merges them when a key comes back, and parse_anchor_caps
 * reads them from text or gives an error whose message is checked. The case tables run in loops
 * where SCOPED_TRACE names the failing row.
 */
#include "core/trust.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/trust_caps.h"

namespace tervak::core {
namespace {

using Kinds = std::optional<std::vector<Capability>>;
constexpr Capability kP = Capability::kPolicy;
constexpr Capability kU = Capability::kUpdate;

// The braces at the call decide which list results: caps_of({}) leaves the optional empty, so
// kinds are absent, while caps_of({{kP}}) holds a one-element list. An empty list has to be
// spelled std::vector<Capability>{}, because {} alone would mean absent.
AnchorCaps caps_of(Kinds kinds, std::optional<Mode> max_mode = std::nullopt) {
  return AnchorCaps{std::move(kinds), max_mode};
}

// Both halves must hold: own's list contains the needed kinds, in whatever order, and the needed
// mode is not above own's ceiling. Absent accepts anything on the own side but asks for everything
// on the need side, so [policy] covers an empty list and not an absent one. Under a ceiling of
// audit, observe and audit pass, while enforce and no ceiling fail.
TEST(Covers, KindsAndModeCeiling) {
  struct Case {
    const char* name;
    AnchorCaps own;
    AnchorCaps need;
    bool want;
  } cases[] = {
      {"unrestricted own covers any need", caps_of({}), caps_of({{kP}}, Mode::kEnforce), true},
      {"unrestricted own covers unrestricted need", caps_of({}), caps_of({}), true},
      {"[policy] does not cover [policy, update]", caps_of({{kP}}), caps_of({{kP, kU}}), false},
      {"[policy] covers an empty list", caps_of({{kP}}), caps_of(std::vector<Capability>{}), true},
      {"[policy] does not cover an absent list", caps_of({{kP}}), caps_of({}), false},
      {"[update, policy] covers [policy]", caps_of({{kU, kP}}), caps_of({{kP}}), true},
      {"ceiling audit vs enforce", caps_of({}, Mode::kAudit), caps_of({}, Mode::kEnforce), false},
      {"ceiling audit vs audit", caps_of({}, Mode::kAudit), caps_of({}, Mode::kAudit), true},
      {"ceiling audit vs observe", caps_of({}, Mode::kAudit), caps_of({}, Mode::kObserve), true},
      {"ceiling audit vs none", caps_of({}, Mode::kAudit), caps_of({}), false},
      {"kinds hold, mode fails", caps_of({{kP}}, Mode::kObserve), caps_of({{kP}}, Mode::kAudit), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(covers(c.own, c.need), c.want);
  }
}

// Limits of a repeated key are intersected, never replaced or widened. [policy, update] then
// [update] leaves [update], and a following absent list adds no limit, so [update] stays. Kinds
// and ceiling are merged separately: an insert may narrow one and leave the other alone.
TEST(TrustAnchors, InsertingAKeyAgainNarrowsIt) {
  struct Case {
    const char* name;
    std::vector<AnchorCaps> inserts;  // the same key, in order
    // A merge with no kind in common must give an empty list, not an absent one; absent would turn
    // a key that may sign nothing into an unrestricted key.
    AnchorCaps want;
  } cases[] = {
      {"[policy, update] then [update] then absent",
       {caps_of({{kP, kU}}), caps_of({{kU}}), caps_of({})},
       caps_of({{kU}})},
      {"absent then [policy]", {caps_of({}), caps_of({{kP}})}, caps_of({{kP}})},
      {"[update] then [policy]: signs nothing",
       {caps_of({{kU}}), caps_of({{kP}})},
       caps_of(std::vector<Capability>{})},
      {"[update, policy] keeps its own order",
       {caps_of({{kU, kP}}), caps_of({{kP, kU}})},
       caps_of({{kU, kP}})},
      {"enforce then audit then absent",
       {caps_of({}, Mode::kEnforce), caps_of({}, Mode::kAudit), caps_of({})},
       caps_of({}, Mode::kAudit)},
      {"absent then observe", {caps_of({}), caps_of({}, Mode::kObserve)}, caps_of({}, Mode::kObserve)},
      {"absent twice", {caps_of({}), caps_of({})}, caps_of({})},
      {"kinds and mode narrow independently",
       {caps_of({{kP, kU}}), caps_of({}, Mode::kAudit), caps_of({{kP}}, Mode::kEnforce)},
       caps_of({{kP}}, Mode::kAudit)},
  };
  const PublicKey key{1, 2, 3};
  const PublicKey other{9};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustAnchors anchors;
    // The other key goes in before and after the tested one, so a merge that simply took the first
    // or the last entry would show. Three inserts of the key make five pushes in all, and still
    // two entries.
    anchors.push_scoped(other, caps_of({}));
    for (const AnchorCaps& s : c.inserts) anchors.push_scoped(key, s);
    anchors.push_scoped(other, caps_of({}));
    ASSERT_EQ(anchors.size(), 2u);
    // Order is that of first insertion: the second push of the other key merges into place 0 and
    // does not move it to the end.
    EXPECT_EQ(anchors.anchors()[0].public_key, other);
    EXPECT_EQ(anchors.anchors()[1].public_key, key);
    EXPECT_EQ(anchors.anchors()[1].key_id, key_id_of(key));
    EXPECT_EQ(anchors.anchors()[1].caps, c.want);
  }
}

// The public key, not the id, tells anchors apart. Merging by id would lose the second key and
// intersect [policy] with [update] to nothing.
TEST(TrustAnchors, DifferentKeysSharingAKeyIdAreBothKept) {
  // A real collision of 8 bytes cannot be made on demand; the ids are set by hand.
  TrustAnchors anchors;
  const KeyId id{7, 7, 7, 7, 7, 7, 7, 7};
  // insert takes a finished Anchor with the id it is given; push_scoped, used above, takes only
  // key and limits, and the stored id must equal key_id_of(key).
  anchors.insert(Anchor{caps_of({{kP}}), id, PublicKey{1}});
  anchors.insert(Anchor{caps_of({{kU}}), id, PublicKey{2}});
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors.anchors()[0].public_key, PublicKey{1});
  EXPECT_EQ(anchors.anchors()[1].public_key, PublicKey{2});
}

TEST(AnchorCaps, DebugForm) {
  EXPECT_EQ(debug_string(caps_of({})), "AnchorCaps { kinds: None, max_mode: None }");
  EXPECT_EQ(debug_string(caps_of({{kP, kU}}, Mode::kAudit)),
            "AnchorCaps { kinds: Some([Policy, Update]), max_mode: Some(Audit) }");
  EXPECT_EQ(debug_string(caps_of(std::vector<Capability>{}, Mode::kEnforce)),
            "AnchorCaps { kinds: Some([]), max_mode: Some(Enforce) }");
  EXPECT_TRUE(caps_of({}).unrestricted());
  // An empty list is the tightest limit, so it must not count as unrestricted; only an absent one
  // may.
  EXPECT_FALSE(caps_of(std::vector<Capability>{}).unrestricted());
}

// Limits come as an object, whose fields may be missing, null or in either order, or as an array
// holding kinds and then max_mode. The array always has both places, with null for an absent
// value. The order of the kinds is kept as written.
TEST(AnchorCaps, ParsesTheJsonForms) {
  struct Case {
    const char* json;
    AnchorCaps want;
  } cases[] = {
      {"{}", caps_of({})},
      {" {\"kinds\": null, \"max_mode\": null}\n", caps_of({})},
      {"{\"kinds\": [\"update\"]}", caps_of({{kU}})},
      {"{\"kinds\": []}", caps_of(std::vector<Capability>{})},
      {"{\"max_mode\": \"audit\", \"kinds\": [\"update\", \"policy\"]}",
       caps_of({{kU, kP}}, Mode::kAudit)},
      {"[[\"policy\"], \"observe\"]", caps_of({{kP}}, Mode::kObserve)},
      {"[null, null]", caps_of({})},
      {"[[], \"enforce\"]", caps_of(std::vector<Capability>{}, Mode::kEnforce)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = parse_anchor_caps(c.json);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.want);
  }
}

// A duplicate field is refused even when both values agree, and text after a complete object
// spoils the whole input. Only the start of the message is compared, since the JSON library's
// syntax errors go on with details of their own.
TEST(AnchorCaps, RejectsEveryOtherShape) {
  struct Case {
    const char* json;
    const char* want;  // the start of the message
  } cases[] = {
      {"{\"kinds\": [\"policy\"], \"extra\": 1}",
       "unknown field `extra`, expected `kinds` or `max_mode`"},
      {"{\"kinds\": null, \"kinds\": [\"policy\"]}", "duplicate field `kinds`"},
      {"{\"max_mode\": \"audit\", \"max_mode\": \"audit\"}", "duplicate field `max_mode`"},
      {"{\"kinds\": [\"admin\"]}", "unknown variant `admin`, expected `policy` or `update`"},
      {"{\"max_mode\": \"strict\"}",
       "unknown variant `strict`, expected one of `observe`, `audit`, `enforce`"},
      {"{\"kinds\": \"policy\"}",
       "invalid type: string, expected an array of capability names or null"},
      {"{\"kinds\": [null]}", "invalid type: null, expected a capability name"},
      {"{\"kinds\": [[\"policy\"]]}", "invalid type: array, expected a capability name"},
      {"{\"kinds\": [{}]}", "invalid type: object, expected a capability name"},
      {"{\"max_mode\": 2}", "invalid type: integer, expected a mode name or null"},
      {"{\"max_mode\": {\"a\": 1}}", "invalid type: object, expected a mode name or null"},
      {"[[\"policy\"]]", "invalid length 1, expected 2 elements"},
      {"[]", "invalid length 0, expected 2 elements"},
      {"[null, null, null]", "invalid length 3, expected 2 elements"},
      {"\"policy\"", "invalid type: string, expected an object or an array of two values"},
      {"null", "invalid type: null, expected an object or an array of two values"},
      {"{\"kinds\": [\"policy\"]} x", "[json.exception.parse_error"},
      {"{\"kinds\": [\"policy\"]", "[json.exception.parse_error"},
      {"", "[json.exception.parse_error"},
      {"{\"kinds\": [\"pol\xfficy\"]}", "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = parse_anchor_caps(c.json);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message().starts_with(c.want)) << parsed.error().message();
  }
}

TEST(AnchorCaps, DeepNestingIsRefusedAtTheFirstUnexpectedValue) {
  // The first bracket opens the kinds list and the second already stands where a name is expected.
  // Parsing must stop there with the shape error; a parser that recursed into all 100000 levels
  // first could run out of stack.
  std::string deep = "{\"kinds\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto parsed = parse_anchor_caps(deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "invalid type: array, expected a capability name");
}

}  // namespace
}  // namespace tervak::core
