#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tervak::core {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesEveryIllFormedSequence) {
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
      {"\xc2\x80", true},               // U+0080, the smallest two-byte form
      {"\xe0\xa0\x80", true},           // U+0800, the smallest three-byte form
      {"\xed\x9f\xbf", true},           // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},           // U+E000, just above them
      {"\xf0\x90\x80\x80", true},       // U+10000, the smallest four-byte form
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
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
  // The ASCII fast path reads eight bytes at a time: put each case at every offset around a
  // word boundary, and behind a valid non-ASCII character, so that both paths see it whole.
  for (const auto& c : cases) {
    for (const std::string& prefix : {std::string(), std::string(7, 'a'), std::string(8, 'a'),
                                      std::string(9, 'a'), std::string("\xc3\xa9") + "abcdefgh"}) {
      const std::string text = prefix + c.bytes + std::string(prefix.size() % 3, 'z');
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(valid_utf8(text), c.valid);
      EXPECT_EQ(valid_utf8_slow(text), c.valid);
    }
  }
}

TEST(Utf8, SequenceLengthAtAnOffset) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc3";
  EXPECT_EQ(utf8_sequence(text, 0), 1u);
  EXPECT_EQ(utf8_sequence(text, 1), 2u);
  EXPECT_EQ(utf8_sequence(text, 2), 0u);  // a continuation byte starts nothing
  EXPECT_EQ(utf8_sequence(text, 3), 3u);
  EXPECT_EQ(utf8_sequence(text, 6), 4u);
  EXPECT_EQ(utf8_sequence(text, 10), 0u);  // truncated by the end of the text
}

}  // namespace
}  // namespace tervak::core
