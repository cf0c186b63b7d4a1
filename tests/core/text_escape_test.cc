/*
 * Pins the text escaper from three sides. A table of inputs fixes the exact output in four styles,
 * a table of range edges fixes which code points belong to the escaped set, and a sweep over the
 * code points ties the two together. The sweep asks escapes_code_point what to expect, so it can
 * only show that the escaper agrees with that predicate; the edge table is what holds the
 * predicate itself to fixed answers. Both build their input with the local utf8() encoder, and the
 * sweep also has valid_utf8 judge each output.
 */
#include "core/text_escape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace tervak::core {
namespace {

using namespace std::string_view_literals;

// The UTF-8 form of a scalar value.
std::string utf8(char32_t cp) {
  // The lead byte carries the length mark and the top bits, and each later byte carries six bits
  // under 0x80. U+202E takes the three-byte branch: 0xe0 | 2, 0x80 | 0, 0x80 | 0x2e, which gives
  // e2 80 ae. Nothing here turns surrogates away: U+D800 would come out as ed a0 80, which is not
  // valid UTF-8, so callers must leave them out.
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// Every class of the escaped set, and the text kept beside it, in each of the four styles.
TEST(TextEscape, EscapesEveryClassInEachStyle) {
  // The expected texts are what escaped() returns. For the quoted column the surrounding quotation
  // marks are not included, since only quoted() adds them.
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view bare;    // kBareText
    std::string_view quoted;  // kQuotedText
    std::string_view log;     // kLogText
    std::string_view value;   // kLogValue
  };
  static constexpr Case kCases[] = {
      {"plain ASCII", "/usr/bin/ls -l", "/usr/bin/ls -l", "/usr/bin/ls -l", "/usr/bin/ls -l",
       "/usr/bin/ls -l"},
      {"empty", "", "", "", "", ""},
      {"quote and backslash", R"(a"b\c)", R"(a"b\c)", R"(a\"b\\c)", R"(a"b\c)", R"(a\"b\\c)"},
      {"line feed, carriage return, tab", "a\nb\rc\td", R"(a\nb\rc\td)", R"(a\nb\rc\td)",
       R"(a\nb\rc\td)", R"(a\nb\rc\td)"},
      {"NUL", "a\0b"sv, R"(a\0b)", R"(a\0b)", R"(a\x00b)", R"(a\x00b)"},
      {"other C0 controls", "\x1b[2J\x08\x0c\x1f", R"(\u{1b}[2J\u{8}\u{c}\u{1f})",
       R"(\u{1b}[2J\u{8}\u{c}\u{1f})", R"(\x1b[2J\x08\x0c\x1f)", R"(\x1b[2J\x08\x0c\x1f)"},
      {"DEL", "\x7f", R"(\u{7f})", R"(\u{7f})", R"(\x7f)", R"(\x7f)"},
      {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"(\u{80}\u{85}\u{9b}\u{9f})",
       R"(\u{80}\u{85}\u{9b}\u{9f})", R"(\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f)",
       R"(\xc2\x80\xc2\x85\xc2\x9b\xc2\x9f)"},
      {"bidirectional override: a name read backwards", "/tmp/\xe2\x80\xaegpj.exe",
       R"(/tmp/\u{202e}gpj.exe)", R"(/tmp/\u{202e}gpj.exe)", R"(/tmp/\u{202e}gpj.exe)",
       R"(/tmp/\u{202e}gpj.exe)"},
      {"bidirectional embeddings and pop", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac",
       R"(\u{202a}\u{202b}\u{202c})", R"(\u{202a}\u{202b}\u{202c})", R"(\u{202a}\u{202b}\u{202c})",
       R"(\u{202a}\u{202b}\u{202c})"},
      {"bidirectional isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       R"(\u{2066}\u{2067}\u{2068}\u{2069})", R"(\u{2066}\u{2067}\u{2068}\u{2069})",
       R"(\u{2066}\u{2067}\u{2068}\u{2069})", R"(\u{2066}\u{2067}\u{2068}\u{2069})"},
      {"zero-width characters and marks",
       "\xe2\x80\x8b\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f",
       R"(\u{200b}\u{200c}\u{200d}\u{200e}\u{200f})", R"(\u{200b}\u{200c}\u{200d}\u{200e}\u{200f})",
       R"(\u{200b}\u{200c}\u{200d}\u{200e}\u{200f})",
       R"(\u{200b}\u{200c}\u{200d}\u{200e}\u{200f})"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9", R"(x\u{2028}y\u{2029})",
       R"(x\u{2028}y\u{2029})", R"(x\u{2028}y\u{2029})", R"(x\u{2028}y\u{2029})"},
      {"byte order mark", "\xef\xbb\xbfx", R"(\u{feff}x)", R"(\u{feff}x)", R"(\u{feff}x)",
       R"(\u{feff}x)"},
      {"Arabic letter mark, soft hyphen", "\xd8\x9c\xc2\xad", R"(\u{61c}\u{ad})",
       R"(\u{61c}\u{ad})", R"(\u{61c}\u{ad})", R"(\u{61c}\u{ad})"},
      {"word joiner and invisible operators", "\xe2\x81\xa0\xe2\x81\xa4", R"(\u{2060}\u{2064})",
       R"(\u{2060}\u{2064})", R"(\u{2060}\u{2064})", R"(\u{2060}\u{2064})"},
      {"deprecated format characters", "\xe2\x81\xaa\xe2\x81\xaf", R"(\u{206a}\u{206f})",
       R"(\u{206a}\u{206f})", R"(\u{206a}\u{206f})", R"(\u{206a}\u{206f})"},
      {"tag characters", "x\xf3\xa0\x80\x81\xf3\xa0\x81\xbf", R"(x\u{e0001}\u{e007f})",
       R"(x\u{e0001}\u{e007f})", R"(x\u{e0001}\u{e007f})", R"(x\u{e0001}\u{e007f})"},
      {"invalid byte", "a\xff\xfe", R"(a\xff\xfe)", R"(a\xff\xfe)", R"(a\xff\xfe)", R"(a\xff\xfe)"},
      {"truncated sequence", "\xe2\x80", R"(\xe2\x80)", R"(\xe2\x80)", R"(\xe2\x80)",
       R"(\xe2\x80)"},
      {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)", R"(\xc0\xaf)", R"(\xc0\xaf)", R"(\xc0\xaf)"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)", R"(\xed\xa0\x80)", R"(\xed\xa0\x80)",
       R"(\xed\xa0\x80)"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)", R"(\xf4\x90\x80\x80)",
       R"(\xf4\x90\x80\x80)", R"(\xf4\x90\x80\x80)"},
      {"a lone continuation byte before a kept character", "\x80\xc3\xa9", "\\x80\xc3\xa9",
       "\\x80\xc3\xa9", "\\x80\xc3\xa9", "\\x80\xc3\xa9"},
      {"readable non-ASCII kept", "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80"},
      {"spaces other than controls kept", "p\xc2\xa0q\xe2\x80\x8ar\xe3\x80\x80",
       "p\xc2\xa0q\xe2\x80\x8ar\xe3\x80\x80", "p\xc2\xa0q\xe2\x80\x8ar\xe3\x80\x80",
       "p\xc2\xa0q\xe2\x80\x8ar\xe3\x80\x80", "p\xc2\xa0q\xe2\x80\x8ar\xe3\x80\x80"},
      {"a hostile name: a newline and an override", "/tmp/x\n\xe2\x80\xaehs.pdf",
       R"(/tmp/x\n\u{202e}hs.pdf)", R"(/tmp/x\n\u{202e}hs.pdf)", R"(/tmp/x\n\u{202e}hs.pdf)",
       R"(/tmp/x\n\u{202e}hs.pdf)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.in, kBareText), c.bare);
    EXPECT_EQ(escaped(c.in, kQuotedText), c.quoted);
    EXPECT_EQ(escaped(c.in, kLogText), c.log);
    EXPECT_EQ(escaped(c.in, kLogValue), c.value);
    EXPECT_EQ(quoted(c.in), "\"" + std::string(c.quoted) + "\"");
    // The target starts out non-empty to show that append_escaped adds to the end and neither
    // clears nor escapes again what is already there.
    std::string appended = "kept:";
    append_escaped(appended, c.in, kBareText);
    EXPECT_EQ(appended, "kept:" + std::string(c.bare));
    // Escaped text escaped again bare is as it was.
    EXPECT_EQ(escaped(c.bare, kBareText), c.bare);
    // This holds because the bare style leaves quotes and backslashes alone and escaped output has
    // nothing else left to escape. The quoted style would not pass the same check: it would turn
    // \n into \\n.
    EXPECT_EQ(escaped(c.quoted, kBareText), c.quoted);
    EXPECT_EQ(escaped(c.log, kLogText), c.log);
  }
}

// The edges of every range of the set, and their neighbours outside it.
TEST(TextEscape, EscapesExactlyTheDocumentedRanges) {
  struct Case {
    char32_t cp;
    bool escaped;
  };
  // Edges come with their neighbours: 0x200a is kept, 0x200b and 0x200f are escaped, 0x2010 is
  // kept. A change to the set has to be made here too, since the sweep below follows the predicate
  // wherever it goes.
  static constexpr Case kCases[] = {
      {0x00, true},    {0x1f, true},    {0x20, false},    {0x7e, false},    {0x7f, true},
      {0x80, true},    {0x9f, true},    {0xa0, false},    {0xac, false},    {0xad, true},
      {0xae, false},   {0x61b, false},  {0x61c, true},    {0x61d, false},   {0x180d, false},
      {0x180e, true},  {0x180f, false}, {0x200a, false},  {0x200b, true},   {0x200f, true},
      {0x2010, false}, {0x2027, false}, {0x2028, true},   {0x2029, true},   {0x202a, true},
      {0x202e, true},  {0x202f, false}, {0x205f, false},  {0x2060, true},   {0x2064, true},
      {0x2065, true},  {0x2066, true},  {0x2069, true},   {0x206a, true},   {0x206f, true},
      {0x2070, false}, {0xfefe, false}, {0xfeff, true},   {0xff00, false},  {0xfff8, false},
      {0xfff9, true},  {0xfffb, true},  {0xfffc, false},  {0xfffd, false},  {0xdffff, false},
      {0xe0000, true}, {0xe007f, true}, {0xe0080, false}, {0xe0100, false}, {0x10ffff, false},
  };
  for (const Case& c : kCases) {
    // The cast is needed because C++20 deletes the stream operator that would print a char32_t to
    // a narrow stream.
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.cp));
    EXPECT_EQ(escapes_code_point(c.cp), c.escaped);
    const std::string text = utf8(c.cp);
    // The quoted style is usable for the kept rows because none of them is a quote or a backslash,
    // the two characters it would change.
    const std::string shown = escaped(text, kQuotedText);
    if (c.escaped) {
      EXPECT_NE(shown, text);
      EXPECT_EQ(shown.find_first_not_of("\\0123456789abcdefu{}"), std::string::npos) << shown;
    } else {
      EXPECT_EQ(shown, text);
    }
  }
}

// Whatever the input, the output is well-formed UTF-8 holding none of the set, and a character
// outside the set is written as itself, in every style. Every scalar value of the planes that
// hold the set (0, 1, 2 and 14) and a sample of the others, checked without the test macros so
// the sweep stays quick under the sanitizers; the first code point that fails is reported.
TEST(TextEscape, NoCodePointOfTheSetSurvivesAndNoOtherIsTouched) {
  const auto swept = [](char32_t cp) {
    // The step of 0x101 is 257, one more than a multiple of 64, so successive samples also move
    // through the values of the last UTF-8 byte. U+10FFFF is named separately because the step
    // does not land on it.
    return cp < 0x30000 || (cp >= 0xe0000 && cp < 0xf0000) || cp % 0x101 == 0 || cp == 0x10ffff;
  };
  std::string shown;
  for (const EscapeStyle style : {kBareText, kQuotedText, kLogText, kLogValue}) {
    SCOPED_TRACE(::testing::Message() << "quotes " << static_cast<int>(style.quotes)
                                      << ", controls " << static_cast<int>(style.controls));
    // An optional, not a zero, marks that nothing has failed, since U+0000 is itself among the
    // code points swept.
    std::optional<uint32_t> first_bad;
    size_t checked = 0;
    // The loop ends at the first failure without touching shown again, so the message below still
    // prints the output of the code point that failed. The next style is swept all the same.
    for (char32_t cp = 0; cp <= 0x10ffff && !first_bad; ++cp) {
      // A surrogate has no valid UTF-8 form. Its three bytes would be escaped singly as invalid
      // input, which says nothing about the code point.
      if ((cp >= 0xd800 && cp <= 0xdfff) || !swept(cp)) continue;
      const std::string text = utf8(cp);
      shown.clear();
      append_escaped(shown, text, style);
      const bool quote = cp == '"' || cp == '\\';
      bool good = valid_utf8(shown);
      if (escapes_code_point(cp)) {
        // Unlike the edge table, this sweep meets line feed, carriage return and tab and also runs
        // the log styles, so n, r, t and x are permitted as well.
        good = good && shown.starts_with('\\') &&
               shown.find_first_not_of("\\0123456789abcdefnrtux{}") == std::string::npos;
      } else if (quote && style.quotes == Quotes::kEscaped) {
        // Quote and backslash are outside the set, so only the style decides. Where it does not
        // escape quotes they fall through to the last branch and must come out unchanged.
        good = good && shown == "\\" + text;
      } else {
        good = good && shown == text;
      }
      if (!good) first_bad = static_cast<uint32_t>(cp);
      ++checked;
    }
    EXPECT_EQ(first_bad, std::nullopt) << "U+" << std::hex << first_bad.value_or(0) << " shown as "
                                       << ::testing::PrintToString(shown);
    // Guards against a filter that skips too much and passes by checking little. A full sweep
    // visits 196,608 + 65,536 - 2,048 = 260,096 code points before the samples are counted. A
    // sweep cut short by a failure may miss this floor too.
    EXPECT_GT(checked, 0x30000u);
  }
}

}  // namespace
}  // namespace tervak::core
