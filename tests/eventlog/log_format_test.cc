/*
 * Pins the byte format of the event log: the record hash, the record line, the checkpoint JSON,
 * and the names of the active, base and archive files. Writers are compared with literal bytes or
 * with a digest computed separately in the test support code, and their output is then fed back
 * through the matching parser. Table cases cover what the parsers must refuse, so loosening or
 * tightening a rule shows up as a named case. The tests share no state and can run in any order.
 */
#include "eventlog/log_format.h"

#include <gtest/gtest.h>

#include "log_support.h"

namespace tervak::eventlog {
namespace {

using testing::expected_hash_hex;

TEST(RecordHash, MatchesSha256OverPrevSeqAndEventBytes) {
  Hash prev{};
  // Fills prev with the distinct bytes 0xA0 to 0xBF, so a hash that reversed or repeated part of
  // it would not match.
  for (size_t i = 0; i < prev.size(); ++i) prev[i] = static_cast<uint8_t>(0xA0 + i);
  struct Case {
    uint64_t seq;
    std::string event;
  } cases[] = {
      {0, R"({"a":1})"},
      // Every byte of the seq matters, in little-endian order.
      {0x0102030405060708ull, R"({"a":1})"},
      {UINT64_MAX - 1, "{}"},
      // Bytes are hashed as given: white space and escapes are not normalised.
      {7, R"({"a": "\u00e9"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    // The expected value comes from the support code's own SHA-256 over the concatenated bytes,
    // not from chain, so an error in chain can't confirm itself.
    EXPECT_EQ(to_hex(chain(prev, c.seq, c.event)), expected_hash_hex(to_hex(prev), c.seq, c.event));
  }
  // In little-endian order 1 starts with bytes 01 00 and 256 with 00 01, so the position of a byte
  // has to count, not just its value.
  EXPECT_NE(chain(prev, 1, "{}"), chain(prev, 256, "{}"));
  EXPECT_NE(chain(prev, 1, "{}"), chain(kZeroHash, 1, "{}"));
}

TEST(RecordLine, HasTheFixedLayoutAndParsesBack) {
  const std::string event = R"({"ts":5,"x":[1,{"y":null}]})";
  const Hash hash = chain(kZeroHash, 0, event);
  const std::string line = format_line(0, kZeroHash, hash, event);
  // The whole line is compared as text because the layout is fixed: member order, no white space
  // between members, the event unquoted, and a closing line feed.
  EXPECT_EQ(line, R"({"seq":0,"prev":")" + std::string(64, '0') + R"(","hash":")" + to_hex(hash) +
                      R"(","event":)" + event + "}\n");

  // The parser is given the record without its line feed, which ends the line but isn't part of
  // the JSON object.
  auto r = parse_record(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->seq, 0u);
  EXPECT_EQ(r->prev, std::string(64, '0'));
  EXPECT_EQ(r->hash, to_hex(hash));
  EXPECT_EQ(r->event, event);
}

// The parser checks shape, not meaning: empty or non-hex prev and hash values pass, as does an
// event that is a plain string. The event comes back as the raw source bytes, since the hash
// covers those bytes and re-encoding would change it. The seq bounds are exact:
// 18446744073709551615 is accepted and one more is refused, not wrapped.
TEST(RecordParse, AcceptsExactlyTheFourMembers) {
  const std::string h(64, 'a');
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::string event;  // raw event text when ok
  } cases[] = {
      {"any member order, white space around",
       R"( { "event" : {"k": [1, 2]} , "hash":")" + h + R"(", "prev":")" + h + R"(", "seq":3 } )",
       true, R"({"k": [1, 2]})"},
      {"event kept verbatim, escapes included",
       R"({"seq":1,"prev":"","hash":"","event":{"p":"\/a\u00e9"}})", true, R"({"p":"\/a\u00e9"})"},
      {"event need not be an object here", R"({"seq":1,"prev":"x","hash":"y","event":"text"})",
       true, R"("text")"},
      {"largest seq", R"({"seq":18446744073709551615,"prev":"","hash":"","event":{}})", true, "{}"},
      {"extra member", R"({"seq":1,"prev":"","hash":"","event":{},"x":1})", false, ""},
      {"duplicate member", R"({"seq":1,"seq":1,"prev":"","hash":"","event":{}})", false, ""},
      {"missing event", R"({"seq":1,"prev":"","hash":""})", false, ""},
      {"missing seq", R"({"prev":"","hash":"","event":{}})", false, ""},
      {"negative seq", R"({"seq":-1,"prev":"","hash":"","event":{}})", false, ""},
      {"fractional seq", R"({"seq":1.0,"prev":"","hash":"","event":{}})", false, ""},
      {"seq over 64 bits", R"({"seq":18446744073709551616,"prev":"","hash":"","event":{}})", false,
       ""},
      {"seq as text", R"({"seq":"1","prev":"","hash":"","event":{}})", false, ""},
      {"hash not text", R"({"seq":1,"prev":"","hash":5,"event":{}})", false, ""},
      {"invalid event JSON", R"({"seq":1,"prev":"","hash":"","event":{"a":}})", false, ""},
      {"trailing garbage", R"({"seq":1,"prev":"","hash":"","event":{}}x)", false, ""},
      {"cut short", R"({"seq":1,"prev":"","hash":"","event":{"a":)", false, ""},
      {"not UTF-8 in a text", "{\"seq\":1,\"prev\":\"\xff\",\"hash\":\"\",\"event\":{}}", false,
       ""},
      {"not an object", "[1]", false, ""},
      {"nested too deep",
       R"({"seq":1,"prev":"","hash":"","event":)" + std::string(128, '[') + std::string(128, ']') +
           "}",
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_record(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().one_line());
    // Refused cases have no event text to compare, and a wrongly accepted one has already failed
    // the check above.
    if (r && c.ok) {
      EXPECT_EQ(r->event, c.event);
    }
  }
}

TEST(RecordParse, DecodesTextMembersStrictly) {
  const auto prev_of = [](const std::string& json_text) {
    return parse_record(R"({"seq":1,"prev":)" + json_text + R"(,"hash":"","event":{}})");
  };
  // The raw string hands the escapes to the parser undecoded. The surrogate pair d83d de00 must
  // join into the single code point U+1F600, which is F0 9F 98 80 in UTF-8, while the unescaped é
  // passes through as C3 A9.
  auto r = prev_of(R"("\u0041\t\\\"\/\ud83d\ude00é")");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->prev, "A\t\\\"/\xF0\x9F\x98\x80\xC3\xA9");
  // In order: a high surrogate alone, a low surrogate alone, an escape JSON doesn't have, a
  // non-hex digit, a raw control character, an overlong UTF-8 form of the slash, and a surrogate
  // encoded directly as UTF-8.
  for (const char* bad : {R"("\ud83d")", R"("\ude00")", R"("\x41")", R"("\u00g1")", "\"a\tb\"",
                          "\"\xC0\xAF\"", "\"\xED\xA0\x80\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(prev_of(bad));
  }
}

TEST(Hex32, DecodesEitherCaseAndNamesTheFault) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto a = hex32(lower);
  auto b = hex32(upper);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(to_hex(*a), lower);

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chain;
  } cases[] = {
      {"odd length", lower.substr(1), {"bad hex", "Odd number of digits"}},
      {"bad digit", "zz" + lower.substr(2), {"bad hex", "Invalid character 'z' at position 0"}},
      {"too short", lower.substr(2), {"expected 32 bytes"}},
      {"too long", lower + "00", {"expected 32 bytes"}},
      {"empty", "", {"expected 32 bytes"}},
  };
  // Text that isn't hex gives two messages, the context and then the cause. Valid hex of the wrong
  // length gives one: 62 digits decode to 31 bytes and 66 to 33, and empty text decodes to zero
  // bytes, so it fails on length too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hex32(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.chain);
  }
}

TEST(Checkpoint, EventCarriesTheCheckpointAndParsesBack) {
  const Checkpoint cp{4096, std::string(64, 'b'), -3};
  EXPECT_EQ(checkpoint_json(cp), R"({"seq":4096,"head":")" + cp.head + R"(","pruned_at":-3})");
  const std::string event = checkpoint_event_json(cp);
  EXPECT_TRUE(event.starts_with(kCheckpointEventPrefix));
  // The event is the prefix, the checkpoint JSON unchanged, and one closing byte, so nothing else
  // may be added around the checkpoint.
  EXPECT_EQ(event.size(), kCheckpointEventPrefix.size() + checkpoint_json(cp).size() + 1);
  auto back = parse_checkpoint_event(event);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(*back, cp);
  auto plain = parse_checkpoint(checkpoint_json(cp));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, cp);

  // The member set is exact: an extra member is refused, and so is a missing pruned_at. The
  // wrapped form below is equally strict about a sibling of the checkpoint.
  EXPECT_FALSE(parse_checkpoint(R"({"seq":1,"head":"","pruned_at":0,"x":1})"));
  EXPECT_FALSE(parse_checkpoint(R"({"seq":1,"head":""})"));
  EXPECT_FALSE(
      parse_checkpoint_event(R"({"checkpoint":{"seq":1,"head":"","pruned_at":0},"ts":1})"));
}

TEST(FileNames, FollowTheLogPath) {
  EXPECT_EQ(active_path("/var/db/tervak"), "/var/db/tervak/events.log");
  EXPECT_EQ(active_path("/var/db/tervak/"), "/var/db/tervak/events.log");
  EXPECT_EQ(base_path("/d/events.log"), "/d/events.base.json");
  EXPECT_EQ(base_tmp_path("/d/events.log"), "/d/events.base.json.tmp");
  EXPECT_EQ(base_path("events.log"), "events.base.json");
  // Just a dot in the file name counts as the start of an extension. Here the dot belongs to the
  // directory, so the suffix is appended to the whole name.
  EXPECT_EQ(base_path("/d.x/log"), "/d.x/log.base.json");
  // The number is zero-padded to 20 digits, the width of the largest 64-bit value, so archive
  // names sort as text in numeric order.
  EXPECT_EQ(*archive_path("/d/events.log", 4096), "/d/events.log.00000000000000004096");
  EXPECT_EQ(*archive_path("events.log", UINT64_MAX), "events.log.18446744073709551615");
  EXPECT_EQ(parent_dir("/d/events.log"), "/d");
  EXPECT_EQ(parent_dir("/events.log"), "/");
  EXPECT_EQ(parent_dir("events.log"), ".");

  // These have no usable last component: two are empty, one is the parent directory, and one holds
  // a byte that is never valid in UTF-8.
  for (const char* bad : {"/d/", "", "/d/..", "/d/\xff.log"}) {
    SCOPED_TRACE(bad);
    auto r = archive_path(bad, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "active log path has no UTF-8 file name");
  }
}

TEST(FileNames, ArchiveNumbersAreDigitRunsThatFit64Bits) {
  struct Case {
    const char* name;
    std::optional<uint64_t> number;
  } cases[] = {
      {"events.log.7", 7},
      {"events.log.00000000000000004096", 4096},
      {"events.log.18446744073709551615", UINT64_MAX},
      {"events.log.18446744073709551616", std::nullopt},
      {"events.log.7x", std::nullopt},
      {"events.log.", std::nullopt},
      {"events.log", std::nullopt},
      {"events.log.+7", std::nullopt},
      {"events.log.-7", std::nullopt},
      {"events.log. 7", std::nullopt},
      {"events.logx7", std::nullopt},
      {"other.log.7", std::nullopt},
      {"events.base.json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading is looser than writing, as padding is optional: 7 and a 20-digit 4096 both count.
    // Signs, spaces and trailing letters, which some library number parsers let through, must give
    // no number.
    EXPECT_EQ(archive_number(c.name, "events.log"), c.number);
  }
}

}  // namespace
}  // namespace tervak::eventlog
