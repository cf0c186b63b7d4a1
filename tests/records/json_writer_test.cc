/*
 * Checks the JSON text layer from the bottom up: string escaping by itself, then whole documents
 * built through the streaming writer. The string tests go through one helper that appends to an
 * empty buffer, so expected values include the surrounding quotes. The writer tests issue begin,
 * key, value and end calls in document order and compare the finished text exactly, so a misplaced
 * comma, space or newline fails them.
 */
#include "records/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tervak::records {
namespace {

std::string json_quoted(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonString, EscapesExactlyTheRequiredCharacters) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "/usr/bin/ls", R"("/usr/bin/ls")"},
      {"empty", "", R"("")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "C:\\x", R"("C:\\x")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"nul", "a\0b"s, R"("a\u0000b")"},
      {"other controls lower-case hex", "\x01\x0b\x1b\x1f", R"("\u0001\u000b\u001b\u001f")"},
      {"space and DEL raw", " \x7f", "\" \x7f\""},
      {"slash unescaped", "a/b", R"("a/b")"},
      {"two-byte raw", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte raw", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"four-byte raw", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"U+10FFFF raw", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_quoted(c.in), c.want);
  }
}

// Text that is not UTF-8 (a file name can hold any bytes) must still give valid JSON: each
// maximal ill-formed subsequence becomes one U+FFFD and the bytes after it are kept.
TEST(JsonString, ReplacesIllFormedUtf8) {
  // The three bytes of U+FFFD in UTF-8. E2 82 is a valid start cut short by "A", so the pair gives
  // one replacement. E0 cannot be followed by 80, so E0 80 AF gives three, one per byte.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"stray continuation", "a\x80z", "a" + r + "z"},
      {"invalid lead byte", "\xff", r},
      {"truncated at end", "x\xc3", "x" + r},
      {"truncated three-byte",
       "\xe2\x82"
       "A",
       r + "A"},
      {"truncated four-byte",
       "\xf0\x9f\x98"
       "x",
       r + "x"},
      {"overlong two-byte", "\xc0\xaf", r + r},
      {"overlong three-byte", "\xe0\x80\xaf", r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"bad byte then quote", "\xc3\"", r + "\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_quoted(c.in), "\"" + c.want + "\"");
  }
}

// Every ASCII character escapes as the common JSON library does.
TEST(JsonString, AgreesWithNlohmannOnAllAscii) {
  // Stops before 0x80 because a lone byte from there up is not valid UTF-8, and dump() throws on
  // that by default.
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    const std::string s(1, static_cast<char>(c));
    EXPECT_EQ(json_quoted(s), nlohmann::json(s).dump());
  }
}

TEST(JsonWriter, LaysOutBothStyles) {
  // One call sequence feeds both styles, so any difference in output comes from the style alone.
  auto build = [](JsonWriter& w) {
    w.begin_object();
    w.key("n");
    w.int64(-5);
    w.key("list");
    w.begin_array();
    // 2^64 - 1, which a signed 64-bit path could not print.
    w.uint64(18446744073709551615u);
    // Empty containers sit between filled siblings to check that commas follow a closed container
    // and that the pretty style keeps {} and [] on one line.
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.key("b");
    w.boolean(false);
    w.end_object();
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("s");
    w.string("x");
    w.end_object();
  };
  JsonWriter compact(JsonStyle::kCompact);
  build(compact);
  EXPECT_EQ(compact.str(),
            R"({"n":-5,"list":[18446744073709551615,{},[],{"b":false}],"empty":[],"s":"x"})");

  JsonWriter pretty(JsonStyle::kPretty);
  build(pretty);
  EXPECT_EQ(pretty.str(), R"({
  "n": -5,
  "list": [
    18446744073709551615,
    {},
    [],
    {
      "b": false
    }
  ],
  "empty": [],
  "s": "x"
})");
}

TEST(JsonWriter, EmptyTopLevelObjectIsBraces) {
  for (auto style : {JsonStyle::kCompact, JsonStyle::kPretty}) {
    JsonWriter w(style);
    w.begin_object();
    w.end_object();
    EXPECT_EQ(w.str(), "{}");
  }
}

TEST(JsonWriter, EscapesKeys) {
  JsonWriter w;
  w.begin_object();
  w.key("a\"b");
  w.int64(0);
  w.end_object();
  EXPECT_EQ(w.str(), R"({"a\"b":0})");
}

}  // namespace
}  // namespace tervak::records
