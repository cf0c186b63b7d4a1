#include "agent/cli_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"

namespace tervak::agent {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xc3\xa9", true},               // U+00E9
      {"\xe2\x82\xac", true},           // U+20AC
      {"\xf0\x9f\x98\x80", true},       // U+1F600
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xed\x9f\xbf", true},           // U+D7FF, just below the surrogates
      {"\xff", false},                  // never a lead byte
      {"\x80", false},                  // continuation without lead
      {"\xc3", false},                  // truncated
      {"\xe2\x82", false},              // truncated
      {"\xc0\xaf", false},              // overlong '/'
      {"\xe0\x80\xaf", false},          // overlong '/'
      {"\xf0\x80\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},          // U+D800, a surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"ok\xc3(", false},               // lead followed by a non-continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(core::valid_utf8(c.bytes), c.valid);
  }
}

TEST(TrimUnicodeSpace, TrimsBothEndsOnly) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\r", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},  // U+2028, U+2029
      {"\xc2\x85x\xe1\x9a\x80", "x"},      // U+0085, U+1680
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B is not white space
      {"   ", ""},
      {"", ""},
      {"\xff x \xff", "\xff x \xff"},  // invalid ends stay as they are
      {" \x80", "\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_unicode_space(c.text), c.want);
  }
}

}  // namespace
}  // namespace tervak::agent
