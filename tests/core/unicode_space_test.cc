#include "core/unicode_space.h"

#include <gtest/gtest.h>

#include <string>

namespace tervak::core {
namespace {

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
}  // namespace tervak::core
