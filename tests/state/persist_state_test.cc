/*
 * Checks the JSON form of PersistState in both directions: which texts parse_persist_state
 * accepts, which it refuses and with what message, and the exact bytes to_json writes. Reading is
 * lenient about member order, absent members and unknown ones, but refuses duplicates, wrong types
 * and numbers out of range. Each text written is also read back and must give an equal state, so
 * the writer and the reader can only be changed together. The tests share nothing but one sample
 * key and touch no files.
 */
#include "state/persist_state.h"

#include <gtest/gtest.h>

namespace tervak::state {
namespace {

// A signer floor key: the document kind, a colon, then the signer's 32-byte public key as 64 hex
// digits.
constexpr char kKey[] = "policy:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(PersistStateLoad, AcceptsTheFormsItShould) {
  PersistState full;
  full.versions = {{"policy", 7}};
  full.signers = {{kKey, 9}};
  full.unattributed = {{"package", 3}};
  full.format = 2;
  full.time_floor = -5;
  // The largest 64-bit value. Reading it through a double or a signed integer would change it, so
  // the comparison below would catch either.
  full.log_hwm = 18446744073709551615u;

  PersistState empty_v1;
  empty_v1.format = 1;

  // The unknown-members row hides a "versions" map inside "z". It must not be taken for the
  // top-level one, so the expected state has no floors.
  struct Case {
    const char* name;
    std::string text;
    PersistState want;
  } cases[] = {
      {"table order",
       std::string(R"({"versions":{"policy":7},"signers":{")") + kKey +
           R"(":9},"unattributed":{"package":3},"format":2,"time_floor":-5,)"
           R"("log_hwm":18446744073709551615})",
       full},
      {"any order, white space around",
       std::string(" \n\t{\"log_hwm\":18446744073709551615,\"time_floor\":-5,\"format\":2,"
                   "\"unattributed\":{\"package\":3},\"signers\":{\"") +
           kKey + "\":9},\"versions\":{\"policy\":7}}\r\n ",
       full},
      {"array of six values",
       std::string(R"([{"policy":7},{")") + kKey +
           R"(":9},{"package":3},2,-5,18446744073709551615])",
       full},
      {"absent members take their defaults", R"({"format":1})", empty_v1},
      {"unknown members ignored, whatever their shape",
       R"({"x":null,"format":1,"y":[1,{"a":[-2.5,"s",true]}],"z":{"versions":{"policy":1}},"w":-3})",
       empty_v1},
      {"empty object", "{}", PersistState{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_persist_state(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().one_line();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PersistStateLoad, RejectsWhatIsAmbiguousOrMalformed) {
  // The numbers sit just past their types: 256 for u8, 2^63 for the signed time floor, 2^64 for a
  // count. Duplicates matter most among floors: the signers row gives one key 9 and then 1, and a
  // reader that let the last value win would lower that floor from 9 to 1.
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // a substring of the message
  } cases[] = {
      {"duplicate known member", R"({"format":2,"log_hwm":1,"format":2})",
       "duplicate field `format`"},
      {"duplicate unknown member", R"({"extra":1,"extra":2})", "duplicate field `extra`"},
      {"duplicate key inside a floor map",
       std::string(R"({"signers":{")") + kKey + R"(":9,")" + kKey + R"(":1}})",
       "duplicate key `policy:0011"},
      {"trailing garbage", R"({"format":2} x)", "parse error"},
      {"second value", R"({"format":2}{})", "parse error"},
      {"empty input", "", "parse error"},
      {"truncated", R"({"format":2)", "parse error"},
      {"top level scalar", "2", "invalid type: integer `2`, expected a state object"},
      {"array too short", "[{},{},{},2,0]", "invalid length 5"},
      {"array too long", "[{},{},{},2,0,0,0]", "invalid length"},
      {"format above u8", R"({"format":256})", "invalid value: integer `256`, expected u8"},
      {"negative count", R"({"log_hwm":-1})", "invalid type: integer `-1`, expected u64"},
      {"time floor above i64", R"({"time_floor":9223372036854775808})", "expected i64"},
      {"count above u64", R"({"log_hwm":18446744073709551616})", "expected u64"},
      {"fraction", R"({"log_hwm":1.5})", "invalid type: number `1.5`"},
      {"null is not absent", R"({"format":null})", "invalid type: null"},
      {"string number", R"({"format":"2"})", "invalid type: string"},
      {"map given as array", R"({"versions":[]})", "expected a map for `versions`"},
      {"negative floor", R"({"versions":{"policy":-1}})",
       "expected u64 for `policy` in `versions`"},
      {"nested map as floor", R"({"unattributed":{"policy":{}}})", "expected u64"},
      {"invalid UTF-8", "{\"x\":\"\xff\"}", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_persist_state(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidData);
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
    // "[json.exception" is how the JSON library's own exception texts begin; the message must be
    // worded here and not passed on raw.
    EXPECT_EQ(got.error().message().find("[json.exception"), std::string::npos);
  }
}

TEST(PersistStateLoad, DeepNestingInAnIgnoredMemberNeitherCrashesNorCounts) {
  // Deep enough to exhaust the stack of a parser or destructor that recurses once per level, even
  // though the value is thrown away.
  const size_t depth = 200000;
  std::string text = R"({"format":2,"junk":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"log_hwm":4})";
  auto got = parse_persist_state(text);
  ASSERT_TRUE(got.has_value()) << got.error().one_line();
  // log_hwm comes after the nested member, so reading it shows that the parser skipped exactly to
  // the end of the junk.
  EXPECT_EQ(got->log_hwm, 4u);

  // Leaves 199999 closing brackets for 200000 opening ones. An ignored member still has to be
  // well-formed.
  text.erase(text.find("]]]"), 1);  // one bracket short
  EXPECT_FALSE(parse_persist_state(text).has_value());
}

TEST(PersistStateWrite, WritesTheExactBytes) {
  PersistState full;
  // Given out of order on purpose; the expected text lists "package" before "policy".
  full.versions = {{"policy", 7}, {"package", 2}};
  full.signers = {{kKey, 9}};
  full.unattributed = {{"package", 3}};
  full.format = 2;
  full.time_floor = -5;
  full.log_hwm = 12;

  PersistState fresh;
  fresh.format = 2;
  fresh.time_floor = 1700000000;

  // Expected order by first byte: B (0x42), a (0x61), b (0x62), then 0xc3. In the "a" key the
  // quote, backslash, newline and 0x01 are escaped, while 0x7f is written as it is.
  PersistState odd_keys;
  odd_keys.format = 2;
  // Byte order: upper case before lower case, multi-byte UTF-8 after ASCII.
  odd_keys.versions = {{"b", 1}, {"\xc3\xa9", 2}, {"B", 3}, {"a\"\\\n\x01\x7f", 4}};

  struct Case {
    const char* name;
    PersistState state;
    std::string want;
  } cases[] = {
      {"every member", full,
       "{\n"
       "  \"versions\": {\n"
       "    \"package\": 2,\n"
       "    \"policy\": 7\n"
       "  },\n"
       "  \"signers\": {\n"
       "    \"" +
           std::string(kKey) +
           "\": 9\n"
           "  },\n"
           "  \"unattributed\": {\n"
           "    \"package\": 3\n"
           "  },\n"
           "  \"format\": 2,\n"
           "  \"time_floor\": -5,\n"
           "  \"log_hwm\": 12\n"
           "}"},
      {"empty maps: versions kept, the others left out", fresh,
       "{\n"
       "  \"versions\": {},\n"
       "  \"format\": 2,\n"
       "  \"time_floor\": 1700000000,\n"
       "  \"log_hwm\": 0\n"
       "}"},
      {"keys sorted byte-wise and escaped", odd_keys,
       "{\n"
       "  \"versions\": {\n"
       "    \"B\": 3,\n"
       "    \"a\\\"\\\\\\n\\u0001\x7f\": 4,\n"
       "    \"b\": 1,\n"
       "    \"\xc3\xa9\": 2\n"
       "  },\n"
       "  \"format\": 2,\n"
       "  \"time_floor\": 0,\n"
       "  \"log_hwm\": 0\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = to_json(c.state);
    EXPECT_EQ(text, c.want);
    auto back = parse_persist_state(text);
    ASSERT_TRUE(back.has_value()) << back.error().one_line();
    // Holds for left-out maps as well, because an absent member reads back as an empty map.
    EXPECT_EQ(*back, c.state);
  }
}

}  // namespace
}  // namespace tervak::state
