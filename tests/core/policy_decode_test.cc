/*
 * Feeds policy documents, written item by item with CborWriter, to decode_policy and checks either
 * the exact error text or the whole decoded value; encode_policy is then checked by a round trip
 * and against exact bytes. The small builders nest: policy_map writes the required fields,
 * one_rule adds a rule to it, and rule_plus and rule_match vary that rule, so a row spells out
 * just the part it is about. base_doc and base_rule are the decoded forms of what the builders
 * write and have to change with them. The last test drives the CBOR reader without the decoder, to
 * reach its nesting limit.
 */
#include "core/policy_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/cbor_reader.h"
#include "core/policy_encode.h"
#include "support/cbor_writer.h"

namespace tervak::core {
namespace {

using testing::CborWriter;
using Build = std::function<void(CborWriter&)>;

// A policy map holding the six required fields (schema 1, policy_id "p", version 1, issued_at
// 0, mode enforce, default deny) followed by `extra` entries written by `more`.
std::vector<uint8_t> policy_map(int extra, const Build& more = {}) {
  CborWriter w;
  // The count goes out before the entries, so `extra` must equal the number of pairs `more`
  // writes. A count that is too high makes the decoder run out of input; one that is too low
  // leaves the last pairs outside the map, where they are ignored.
  w.map(6 + extra);
  w.text("schema").uint(1);
  w.text("policy_id").text("p");
  w.text("version").uint(1);
  w.text("issued_at").uint(0);
  w.text("mode").text("enforce");
  w.text("default_decision").text("deny");
  if (more) more(w);
  return w.take();
}

// The four required rule entries, id "r1", deny, any, exec.
void rule_body(CborWriter& w) {
  // Writes entries without a map head. The caller writes the head and has to count these four in
  // it.
  w.text("id").text("r1");
  w.text("action").text("deny");
  w.text("match").text("any");
  w.text("surface").text("exec");
}

// A policy with one rule: a map of `entries` entries written by `body`.
std::vector<uint8_t> one_rule(int entries, const Build& body) {
  return policy_map(1, [&](CborWriter& w) {
    // Both heads carry a definite length, so nothing has to be closed after the body: the rule
    // ends with its last entry, the array with its one rule, and the policy map with `rules` as
    // its seventh entry.
    w.text("rules").array(1).map(entries);
    body(w);
  });
}

// A policy with one rule: the four required entries and one more written by `extra`.
std::vector<uint8_t> rule_plus(const Build& extra) {
  // Four entries from rule_body and one from `extra`, which therefore has to write exactly one key
  // and one value.
  return one_rule(5, [&](CborWriter& w) {
    rule_body(w);
    extra(w);
  });
}

// A policy with one rule whose match is written by `match`.
std::vector<uint8_t> rule_match(const Build& match) {
  return one_rule(4, [&](CborWriter& w) {
    w.text("id").text("r1").text("action").text("deny").text("match");
    match(w);
    // With surface after the match, a match decoder that consumed too little or too much would
    // lose its place here, and the accepted forms would fail as well.
    w.text("surface").text("exec");
  });
}

std::vector<uint8_t> digest_bytes(size_t n) {
  std::vector<uint8_t> d(n);
  // Neighbouring bytes differ, so a shifted or reordered digest is noticed, which a digest of
  // equal bytes would hide. The cast keeps the value modulo 256: index 31 gives 217, the last one
  // for a 32-byte digest, and wrapping would begin at index 37 with 259, stored as 3.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7);
  return d;
}

// The decoded form of policy_map(0). not_after and rules are left alone, so a comparison also
// covers what the decoder gives for them when they are absent.
PolicyDoc base_doc() {
  PolicyDoc doc;
  doc.schema = 1;
  doc.policy_id = "p";
  doc.version = 1;
  doc.issued_at = 0;
  doc.mode = Mode::kEnforce;
  doc.default_decision = Decision::kDeny;
  return doc;
}

// The decoded form of rule_body. Priority keeps its default, which a rule without that key must
// decode to.
Rule base_rule() {
  Rule r;
  r.id = "r1";
  r.action = Decision::kDeny;
  r.match = MatchAny{};
  r.surface = Surface::kExec;
  return r;
}

// Each row expects one full message: what is wrong, then " at " and the path to the value, such as
// rules[0].match.hash[0]. Faults of the outermost map itself, such as an unknown or missing field,
// have no path. A fault inside a rule names the rule by its index, so these texts also check that
// the path is kept up to date on the way down.
TEST(DecodePolicy, RejectsEveryBrokenRuleWithWhatAndWhere) {
  // One byte over the limit of 4096 for a key.
  const std::string long_key(4097, 'k');
  // One builder call per CBOR item, which the formatter would split one per line.
  // clang-format off
  struct Case {
    const char* name;
    // negint(n) writes -1 - n, so negint(2147483648) is -2147483649, one below the smallest i32.
    // The bignum of 0x80 and seven zero bytes is 2^63, one above the largest i64. Sixteen 0xff
    // bytes in a negative bignum give -1 - (2^128 - 1), or -2^128, whose 39 digits the message
    // must print in full although no 64-bit integer can hold them.
    std::vector<uint8_t> input;
    // Many inputs hold a single entry and omit the other required fields. Their messages show that
    // a bad value is reported as soon as it is read, while a missing field is noticed after the
    // whole map has been read.
    const char* want;  // the whole description
  } cases[] = {
      {"empty input", {}, "unexpected end of input"},
      {"not a map", CborWriter().array(0).take(), "invalid type: array, expected a policy map"},
      {"unknown field", policy_map(1, [](CborWriter& w) { w.text("extra").uint(1); }),
       "unknown field `extra`, expected one of `schema`, `policy_id`, `version`, `issued_at`, "
       "`not_after`, `mode`, `default_decision`, `rules`"},
      {"duplicate field", policy_map(1, [](CborWriter& w) { w.text("version").uint(2); }),
       "duplicate field `version`"},
      {"missing field",
       CborWriter()
           .map(5)
           .text("schema").uint(1)
           .text("policy_id").text("p")
           .text("version").uint(1)
           .text("issued_at").uint(0)
           .text("default_decision").text("deny")
           .take(),
       "missing field `mode`"},
      {"unknown mode", CborWriter().map(1).text("mode").text("strict").take(),
       "unknown variant `strict`, expected one of `observe`, `audit`, `enforce` at mode"},
      {"schema above u16", CborWriter().map(1).text("schema").uint(65536).take(),
       "invalid value: integer 65536, expected u16 at schema"},
      {"negative version", CborWriter().map(1).text("version").negint(0).take(),
       "invalid value: integer -1, expected u64 at version"},
      {"priority above i32",
       rule_plus([](CborWriter& w) { w.text("priority").uint(2147483648u); }),
       "invalid value: integer 2147483648, expected i32 at rules[0].priority"},
      {"priority below i32",
       rule_plus([](CborWriter& w) { w.text("priority").negint(2147483648u); }),
       "invalid value: integer -2147483649, expected i32 at rules[0].priority"},
      {"issued_at bignum above i64",
       CborWriter().map(1).text("issued_at").bignum(false, {0x80, 0, 0, 0, 0, 0, 0, 0}).take(),
       "invalid value: integer 9223372036854775808, expected i64 at issued_at"},
      {"smallest negative bignum",
       CborWriter().map(1).text("issued_at").bignum(true, std::vector<uint8_t>(16, 0xff)).take(),
       "invalid value: integer -340282366920938463463374607431768211456, expected i64 at "
       "issued_at"},
      {"bignum of 17 bytes",
       CborWriter().map(1).text("version").bignum(false, std::vector<uint8_t>(17, 1)).take(),
       "bignum has more than 16 significant bytes at version"},
      {"bignum chunk of another type",
       CborWriter().map(1).text("version").tag(2).raw({0x5f}).bytes("\x01").text("2").brk()
           .take(),
       "indefinite-length byte string has a chunk of another type at version"},
      {"bignum tag on text",
       CborWriter().map(1).text("version").tag(2).text("1").take(),
       "bignum tag not followed by a byte string at version"},
      {"bignum where bytes are expected",
       rule_match([](CborWriter& w) { w.map(1).text("hash").bignum(false, digest_bytes(32)); }),
       "invalid type: integer, expected 32 bytes at rules[0].match.hash"},
      {"indefinite key", CborWriter().map(1).text_chunks({"sche", "ma"}).uint(1).take(),
       "map key is an indefinite-length string"},
      {"key over 4096 bytes", CborWriter().map(1).text(long_key).uint(1).take(),
       "map key is 4097 bytes (max 4096)"},
      {"integer key", CborWriter().map(1).uint(1).uint(1).take(),
       "invalid type: integer, expected a field name (text or byte string)"},
      {"null for a required text", CborWriter().map(1).text("policy_id").null().take(),
       "invalid type: null, expected a text string at policy_id"},
      {"float for an integer", CborWriter().map(1).text("version").float64(1.0).take(),
       "invalid type: floating-point number, expected u64 at version"},
      {"text for not_after", CborWriter().map(1).text("not_after").text("never").take(),
       "invalid type: text string, expected i64 or null at not_after"},
      {"null rules", CborWriter().map(1).text("rules").null().take(),
       "invalid type: null, expected an array of rules at rules"},
      {"hash of 31 bytes",
       rule_match([](CborWriter& w) { w.map(1).text("hash").bytes(digest_bytes(31)); }),
       "invalid length 31, expected 32 bytes at rules[0].match.hash"},
      {"hash of 33 bytes",
       rule_match([](CborWriter& w) { w.map(1).text("hash").bytes(digest_bytes(33)); }),
       "invalid length 33, expected 32 bytes at rules[0].match.hash"},
      {"hash array of 31",
       rule_match([](CborWriter& w) { w.map(1).text("hash").byte_array(digest_bytes(31)); }),
       "invalid length 31, expected 32 bytes at rules[0].match.hash"},
      {"hash indefinite array of 33",
       rule_match([](CborWriter& w) {
         // A definite array gives its length in the head and is refused there, so the message has
         // the number and no index. An indefinite one has to be read: elements 0 to 31 fit, and
         // the next one, index 32, is one too many, hence "more than 32" and the index in the
         // path.
         w.map(1).text("hash").byte_array(digest_bytes(33), /*indefinite=*/true);
       }),
       "invalid length (more than 32), expected 32 bytes at rules[0].match.hash[32]"},
      {"hash array element above 255",
       rule_match([](CborWriter& w) {
         // The head promises 32 elements and the length is right, so the one fault is the first
         // value, 256, one above the largest u8. The zeros fill the remaining 31 places.
         w.map(1).text("hash").array(32).uint(256);
         for (int i = 1; i < 32; ++i) w.uint(0);
       }),
       "invalid value: integer 256, expected u8 at rules[0].match.hash[0]"},
      {"hash as indefinite byte string",
       rule_match([](CborWriter& w) { w.map(1).text("hash").bytes_chunks({"abc"}); }),
       "invalid type: indefinite-length byte string, expected 32 bytes at rules[0].match.hash"},
      {"match map of two entries",
       rule_match([](CborWriter& w) {
         // Both keys are known variants, so the number of entries is the one thing wrong.
         w.map(2).text("path").text("/a").text("publisher").text("x");
       }),
       "invalid length 2, expected a one-entry map at rules[0].match"},
      {"match as indefinite map",
       rule_match([](CborWriter& w) { w.map_indef().text("path").text("/a").brk(); }),
       "invalid type: indefinite-length map, expected a one-entry map at rules[0].match"},
      {"unknown match variant",
       rule_match([](CborWriter& w) { w.map(1).text("glob").text("/a"); }),
       "unknown variant `glob`, expected one of `hash`, `publisher`, `path` at rules[0].match"},
      {"any as a map", rule_match([](CborWriter& w) { w.map(1).text("any").null(); }),
       "unknown variant `any`, expected one of `hash`, `publisher`, `path` at rules[0].match"},
      {"bare variant name", rule_match([](CborWriter& w) { w.text("hash"); }),
       "invalid type: unit variant `hash`, expected a one-entry map holding its value at "
       "rules[0].match"},
      {"unknown bare text", rule_match([](CborWriter& w) { w.text("every"); }),
       "unknown variant `every`, expected one of `hash`, `publisher`, `path`, `any` at "
       "rules[0].match"},
      {"match of another type", rule_match([](CborWriter& w) { w.array(0); }),
       "invalid type: array, expected a match (`any` or a one-entry map) at rules[0].match"},
      {"rule with an extra key",
       rule_plus([](CborWriter& w) { w.text("comment").text("x"); }),
       "unknown field `comment`, expected one of `id`, `action`, `match`, `surface`, "
       "`priority` at rules[0]"},
      {"rule without surface",
       one_rule(3, [](CborWriter& w) {
         w.text("id").text("r1").text("action").text("deny").text("match").text("any");
       }),
       "missing field `surface` at rules[0]"},
      {"rule that is not a map",
       policy_map(1, [](CborWriter& w) { w.text("rules").array(1).text("r1"); }),
       "invalid type: text string, expected a rule map at rules[0]"},
      {"rules nested 33 deep",
       policy_map(1,
                  [](CborWriter& w) {
                    w.text("rules");
                    // The outermost array is the rules list and the next one stands where a rule
                    // map belongs, so the type error comes long before the 33rd level. The nesting
                    // limit itself is tested on the reader at the end.
                    for (int i = 0; i < 33; ++i) w.array(1);
                    w.uint(0);
                  }),
       "invalid type: array, expected a rule map at rules[0]"},
      {"truncated", [] {
         auto b = policy_map(0);
         // Drops the y of the closing "deny": the head still promises four bytes and three are
         // left. The next two rows announce a length of 2^64 - 1. For the text this must be found
         // too long without adding it to a position, which could wrap around. The array fails at
         // rules[0], when its first element is read, so its count is not refused beforehand and
         // must not be used to reserve memory.
         b.pop_back();
         return b;
       }(),
       "unexpected end of input at default_decision"},
      {"declared length past the end",
       CborWriter().map(1).text("policy_id").raw({0x7b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                  0xff, 0xff}).take(),
       "unexpected end of input at policy_id"},
      {"huge rule count", CborWriter().map(1).text("rules").raw({0x9b, 0xff, 0xff, 0xff, 0xff,
                                                                0xff, 0xff, 0xff, 0xff}).take(),
       "unexpected end of input at rules[0]"},
      {"invalid UTF-8", CborWriter().map(1).text("policy_id").text("\xc3\x28").take(),
       "invalid UTF-8 in text string at policy_id"},
      {"UTF-8 split across chunks",
       CborWriter().map(1).text("policy_id").text_chunks({"\xc3", "\xa9"}).take(),
       "invalid UTF-8 in text string at policy_id"},
      {"text chunk of another type",
       CborWriter().map(1).text("policy_id").raw({0x7f}).bytes("ab").brk().take(),
       "indefinite-length text string has a chunk of another type at policy_id"},
      {"reserved additional information", CborWriter().map(1).text("version").raw({0x1c}).take(),
       "reserved additional information in initial byte 0x1c at version"},
      {"indefinite integer", CborWriter().map(1).text("version").raw({0x1f}).take(),
       "indefinite length not allowed in initial byte 0x1f at version"},
      {"stray break", CborWriter().map(1).text("policy_id").brk().take(),
       "unexpected break at policy_id"},
      {"tag in front of a break",
       CborWriter().map_indef().text("schema").uint(1).tag(1).brk().take(),
       "unexpected break"},
      {"short simple value", CborWriter().map(1).text("version").raw({0xf8, 0x10}).take(),
       "invalid two-byte simple value at version"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = decode_policy(c.input);
    // error() may be called on a failed result alone, so an input that was accepted by mistake has
    // to end the test here.
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), c.want);
  }
}

TEST(DecodePolicy, AcceptsEveryAllowedForm) {
  const std::vector<uint8_t> digest = digest_bytes(32);
  Sha256 sha;
  // The copy has no bounds check of its own; it fits because the digest was made with 32 bytes.
  std::copy(digest.begin(), digest.end(), sha.begin());
  // Builds the expected document for the rows with a rule: base_doc holding the one rule given.
  // rule_with below does the same for a rule that differs in its match.
  auto with_rule = [](Rule r) {
    PolicyDoc d = base_doc();
    d.rules.push_back(std::move(r));
    return d;
  };
  auto rule_with = [](Match m) {
    Rule r = base_rule();
    r.match = std::move(m);
    return r;
  };
  PolicyDoc huge_version = base_doc();
  // Together with the smallest issued_at below, this pins the two integer fields to their full
  // 64-bit ranges: version is unsigned, issued_at is signed.
  huge_version.version = std::numeric_limits<uint64_t>::max();
  PolicyDoc early = base_doc();
  early.issued_at = std::numeric_limits<int64_t>::min();
  PolicyDoc expires = base_doc();
  expires.not_after = -5;
  PolicyDoc long_id = base_doc();
  // The matching row sends this text in chunks, with the two bytes of the accented letter in one
  // chunk and an empty chunk after it. The same letter split between two chunks is refused in the
  // table above, since each chunk must be valid UTF-8 by itself.
  long_id.policy_id = "p\xc3\xa9q";
  Rule prioritised = base_rule();
  // The smallest i32. Its row writes negint(2147483647), which is -1 - 2147483647; one step
  // further is the rejected value in the table above.
  prioritised.priority = -2147483648;

  // One builder call per CBOR item, which the formatter would split one per line.
  // clang-format off
  struct Case {
    const char* name;
    // Several rows encode base_doc in different ways, so they share one expected value. Tags may
    // stand before the outer map, a key or a value, even two in a row, and leave no trace in the
    // result. Integers may use a longer head than they need: uint(1, 8) spends eight bytes on the
    // number 1.
    std::vector<uint8_t> input;
    PolicyDoc want;
  } cases[] = {
      {"no rules, no not_after", policy_map(0), base_doc()},
      {"not_after null", policy_map(1, [](CborWriter& w) { w.text("not_after").null(); }),
       base_doc()},
      {"not_after undefined",
       policy_map(1, [](CborWriter& w) { w.text("not_after").undefined(); }), base_doc()},
      {"not_after negative", policy_map(1, [](CborWriter& w) { w.text("not_after").int64(-5); }),
       expires},
      {"byte-string keys",
       CborWriter()
           .map(6)
           .bytes("schema").uint(1)
           .bytes("policy_id").text("p")
           .bytes("version").uint(1)
           .bytes("issued_at").uint(0)
           .bytes("mode").text("enforce")
           .bytes("default_decision").text("deny")
           .take(),
       base_doc()},
      {"indefinite maps and arrays, keys in another order",
       CborWriter()
           .map_indef()
           .text("rules").array_indef().map_indef()
           .text("surface").text("exec").text("match").text("any")
           .text("action").text("deny").text("id").text("r1")
           .brk().brk()
           .text("default_decision").text("deny")
           .text("mode").text("enforce")
           .text("issued_at").uint(0)
           .text("version").uint(1)
           .text("policy_id").text("p")
           .text("schema").uint(1)
           .brk()
           .take(),
       with_rule(base_rule())},
      {"tags skipped",
       CborWriter()
           .tag(55799).map(6)
           .tag(0).text("schema").tag(1).uint(1)
           .text("policy_id").tag(32).tag(33).text("p")
           .text("version").uint(1)
           .text("issued_at").uint(0)
           .text("mode").text("enforce")
           .text("default_decision").text("deny")
           .take(),
       base_doc()},
      {"bignums",
       CborWriter()
           .map(6)
           .text("schema").bignum(false, {0, 0, 0, 1})
           .text("policy_id").text("p")
           .text("version").bignum(false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff,
                                           0xff, 0xff, 0xff, 0xff, 0xff})
           .text("issued_at").bignum(true, {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})
           .text("mode").text("enforce")
           .text("default_decision").text("deny")
           .take(),
       [&] {
         // The version bignum is 20 bytes long, above the limit of 16, but its first twelve are
         // zero and do not count, which leaves eight 0xff bytes, or 2^64 - 1. The issued_at bignum
         // is negative and holds 2^63 - 1, so it stands for -1 - (2^63 - 1) = -2^63, the smallest
         // i64.
         PolicyDoc d = huge_version;
         d.issued_at = std::numeric_limits<int64_t>::min();
         return d;
       }()},
      {"non-shortest integers",
       CborWriter()
           .map(6)
           .text("schema").uint(1, 8)
           .text("policy_id").text("p")
           .text("version").uint(1, 2)
           .text("issued_at").negint(0x7fffffffffffffff, 8)
           .text("mode").text("enforce")
           .text("default_decision").text("deny")
           .take(),
       early},
      {"indefinite text",
       CborWriter()
           .map(6)
           .text("schema").uint(1)
           .text("policy_id").text_chunks({"p", "\xc3\xa9", "", "q"})
           .text("version").uint(1)
           .text("issued_at").uint(0)
           .text("mode").text_chunks({"enf", "orce"})
           .text("default_decision").text("deny")
           .take(),
       long_id},
      {"bytes after the map ignored",
       [] {
         auto b = policy_map(0);
         // A stray break and a reserved initial byte would both be errors if they were read, so
         // success shows that decoding stops at the end of the map.
         b.insert(b.end(), {0xff, 0x1c, 0x00});
         return b;
       }(),
       base_doc()},
      {"match any", rule_match([](CborWriter& w) { w.text("any"); }), with_rule(base_rule())},
      {"match hash bytes",
       rule_match([&](CborWriter& w) { w.map(1).text("hash").bytes(digest); }),
       with_rule(rule_with(MatchHash{sha}))},
      {"match hash array of integers",
       rule_match([&](CborWriter& w) { w.map(1).text("hash").byte_array(digest); }),
       with_rule(rule_with(MatchHash{sha}))},
      {"match hash indefinite array, byte-string variant key",
       rule_match([&](CborWriter& w) { w.map(1).bytes("hash").byte_array(digest, true); }),
       with_rule(rule_with(MatchHash{sha}))},
      {"match publisher",
       rule_match([](CborWriter& w) { w.map(1).text("publisher").text("Example Corp"); }),
       with_rule(rule_with(MatchPublisher{"Example Corp"}))},
      {"match path",
       rule_match([](CborWriter& w) { w.map(1).text("path").text_chunks({"/usr/", "**"}); }),
       with_rule(rule_with(MatchPath{"/usr/**"}))},
      {"lowest priority",
       rule_plus([](CborWriter& w) { w.text("priority").negint(2147483647); }),
       with_rule(prioritised)},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = decode_policy(c.input);
    // The value may be used after this check alone; a failed decode ends the test with its
    // message.
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(*doc, c.want);
  }
}

TEST(EncodePolicy, IsCanonicalAndRoundTrips) {
  PolicyDoc doc = base_doc();
  doc.not_after = 1700000000;
  doc.mode = Mode::kAudit;
  Rule hash = base_rule();
  hash.match = MatchHash{Sha256{1, 2, 3}};
  // 300 does not fit in one byte and needs a two-byte argument, -1 below takes the negative
  // integer type, and the third rule keeps the default, so the three priorities exercise different
  // encodings.
  hash.priority = 300;
  Rule pub = base_rule();
  pub.id = "pub";
  pub.action = Decision::kAllow;
  pub.match = MatchPublisher{"Example"};
  pub.surface = Surface::kBoth;
  pub.priority = -1;
  doc.rules = {hash, pub, base_rule()};
  std::vector<uint8_t> bytes = encode_policy(doc);
  auto back = decode_policy(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, doc);
  // Equal values alone would not show that the encoding is canonical. Encoding the decoded copy
  // again must also give the same bytes, including the order of the three rules.
  EXPECT_EQ(encode_policy(*back), bytes);

  // The exact bytes of the smallest document: keys in table order, shortest heads, rules and
  // no not_after.
  CborWriter want;
  // clang-format off
  want.map(7)
      .text("schema").uint(1)
      .text("policy_id").text("p")
      .text("version").uint(1)
      .text("issued_at").uint(0)
      .text("mode").text("enforce")
      .text("default_decision").text("deny")
      .text("rules").array(0);
  // clang-format on
  EXPECT_EQ(encode_policy(base_doc()), want.out());
}

// Nesting is limited by the reader itself, whatever the decoder above it asks for.
TEST(CborReader, LimitsNestingTo32Levels) {
  auto nested = [](int levels) {
    CborWriter w;
    // Even levels are definite arrays of one element, odd levels are tagged indefinite arrays, so
    // both kinds must count towards the limit. The tags must not: 32 levels carry 16 tags and
    // still have to pass.
    for (int i = 0; i < levels; ++i) (i % 2 == 0 ? w.array(1) : w.tag(7).array_indef());
    w.uint(0);
    for (int i = 0; i < levels; ++i) {
      // Definite arrays end with their one element, so just the odd levels need a break: 16 of
      // them for 32 levels, and 16 for 33 as well, since the extra level has the even index 32.
      if (i % 2 == 1) w.brk();
    }
    return w.take();
  };
  // Descends through arrays to the integer at the bottom.
  std::function<cbor::Decoded<int>(cbor::Reader&)> depth_of =
      [&](cbor::Reader& r) -> cbor::Decoded<int> {
    auto type = r.peek_type();
    // The error is wrapped again because the result types differ; the text and path it holds are
    // passed up unchanged.
    if (!type) return std::unexpected(type.error());
    if (*type != cbor::Type::kArray) {
      TERVAK_TRY(r.read_uint(0, "u8"));
      return 0;
    }
    auto a = r.enter_array("an array");
    if (!a) return std::unexpected(a.error());
    int deepest = 0;
    for (;;) {
      auto more = r.next_element(*a);
      if (!more) return std::unexpected(more.error());
      // The end of the array is where this level adds itself. The integer at the bottom returns 0,
      // the innermost array 0 + 1, and so on outwards, so 32 nested arrays come back as 32.
      if (!*more) return deepest + 1;
      auto d = depth_of(r);
      // Both results have the same type, so a failure from below can be returned as it is.
      if (!d) return d;
      deepest = std::max(deepest, *d);
    }
  };
  std::vector<uint8_t> ok = nested(32);
  cbor::Reader r32(ok);
  auto d = depth_of(r32);
  ASSERT_TRUE(d) << d.error().text();
  // The exact depth shows that the descent went through all the levels and did not merely end
  // without an error.
  EXPECT_EQ(*d, 32);
  std::vector<uint8_t> deep = nested(33);
  cbor::Reader r33(deep);
  auto e = depth_of(r33);
  ASSERT_FALSE(e);
  // Just the start is compared, because the path goes on with an index for the deeper levels.
  EXPECT_TRUE(e.error().text().starts_with("nesting deeper than 32 levels at [0][0]"))
      << e.error().text();
}

}  // namespace
}  // namespace tervak::core
