// The path text rules and records use: kept when it is UTF-8, lossy and unusable when not,
// unusable when it names no file; a stated path taken as written.
#include "judge/rule_path.h"

#include <gtest/gtest.h>

#include <string>

namespace tervak::judge {
namespace {

TEST(RulePath, UsableAndLossyForms) {
  struct Case {
    std::string raw;
    std::string text;
    bool usable;
  } cases[] = {
      {"/usr/bin/true", "/usr/bin/true", true},
      {"", "", true},
      {"<unknown>", "<unknown>", false},
      {"\\\\?\\GLOBALROOT\\Device\\x", "\\\\?\\GLOBALROOT\\Device\\x", false},
      {"\\\\?\\GLOBALROOT", "\\\\?\\GLOBALROOT", true},
      {"/a/\xff/b", "/a/\xEF\xBF\xBD/b", false},
      {"/a\xE2\x82", "/a\xEF\xBF\xBD", false},  // a truncated sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const RulePath got = rule_path(c.raw);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.usable, c.usable);
  }
}

TEST(StatedPath, TakenAsWritten) {
  for (const char* text : {"<unknown>", "/opt/./x", "relative"}) {
    SCOPED_TRACE(text);
    const RulePath got = stated_path(text);
    EXPECT_EQ(got.text, text);
    EXPECT_TRUE(got.usable) << "a stated path stays subject to path rules and the canonical test";
  }
}

}  // namespace
}  // namespace tervak::judge
