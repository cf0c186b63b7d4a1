/*
 * Holds glob_match to tables of hand-written answers, then compares it with a reference matcher on
 * random input. check_globs puts each table row to both matchers, so the reference answers for the
 * same rules that the random tests later take its word on. Those tests draw from a generator with
 * a fixed seed, often shape the path after the pattern, and count matches so that a one-sided run
 * fails.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "support/glob_reference.h"

namespace tervak::core {
namespace {

struct GlobCase {
  std::string_view pattern;
  std::string_view path;
  bool match;
};

// EXPECT lets the loop go on after a bad row, and the trace, which lasts for one turn of the loop,
// names the row at fault.
void check_globs(const GlobCase* begin, const GlobCase* end) {
  for (const GlobCase* c = begin; c != end; ++c) {
    SCOPED_TRACE("pattern '" + std::string(c->pattern) + "' path '" + std::string(c->path) + "'");
    EXPECT_EQ(glob_match(c->pattern, c->path), c->match);
    // The reference must agree, or the differential test below checks against a wrong oracle.
    EXPECT_EQ(testing::reference_glob_match(c->pattern, c->path), c->match);
  }
}

TEST(GlobMatch, Wildcards) {
  static constexpr GlobCase cases[] = {
      {"/tmp/*", "/tmp/x", true},
      {"/tmp/*", "/tmp/a/b", false},
      {"/tmp/*", "/tmp/", true},
      {"/tmp/**", "/tmp/x", true},
      {"/tmp/**", "/tmp/a/b", true},
      {"/tmp/**", "/tmp/", true},
      {"/usr/bin/?s", "/usr/bin/ls", true},
      {"/usr/bin/?s", "/usr/bin/s", false},
      {"/usr/bin/?s", "/usr/bin//s", false},
      {"/Applications/*.app/**", "/Applications/Foo.app/Contents/MacOS/Foo", true},
      {"/Applications/*.app/**", "/applications/Foo.app/x", false},
      {"/Applications/*.app/**", "/Applications/A/B.app/x", false},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/a//b", true},
      {"/a/**/b", "/a/b", false},
      {"**/ls", "/usr/bin/ls", true},
      {"/usr/**", "/usr/", true},
      {"*a*b*", "xaybz", true},
      {"*a*b*", "xa/bz", false},
      {"**a**b**", "xa/bz", true},
      {"*a**b*", "xa/bz", true},
      {"*a**b*", "xa/b/z", false},
      {"ab*ba", "aba", false},  // prefix and suffix may not overlap
      {"ab*ba", "abba", true},
      {"a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"**a**a**a**b**", "aaaaaaaaaaaaaaaaaaaaaaaaab", true},
  };
  check_globs(std::begin(cases), std::end(cases));
}

TEST(GlobMatch, StarRunsAtTheEdges) {
  // Runs longer than two act like a double star, as "***" on "a/b" shows.
  static constexpr GlobCase cases[] = {
      {"*", "abc", true},      {"*", "a/b", false},     {"*", R"(a\b)", false},
      {"**", "a/b", true},     {"***", "a/b", true},    {"*a", "ba", true},
      {"*a", "b/a", false},    {"**a", "b/a", true},    {"a*", "a/", false},
      {"a**", "a/b", true},    {"*/*", "a/b", true},    {"*/*", "a/b/c", false},
      {"**/*", "a/b/c", true}, {"*/**", "a/b/c", true}, {"*", "", true},
      {"**", "", true},
  };
  check_globs(std::begin(cases), std::end(cases));
}

TEST(GlobMatch, QuestionMarkNeverMatchesASeparator) {
  // In "**?**" on "/x/" the question mark takes the x and the runs take the slashes; "*?*" on "/"
  // has no element that may take the slash.
  static constexpr GlobCase cases[] = {
      {"a?b", "acb", true}, {"a?b", "a/b", false},    {"a?b", R"(a\b)", false},
      {"?", "\xC3", true},  {"?", "\xC3\xA9", false},  // one byte, not one character
      {"*?", "", false},    {"*?*", "/", false},      {"**?**", "/x/", true},
  };
  check_globs(std::begin(cases), std::end(cases));
}

TEST(GlobMatch, SeparatorsAreInterchangeable) {
  // A backslash in a pattern is a separator and does not quote what follows: the last star of
  // "*a\*" is still a wildcard and takes the y.
  static constexpr GlobCase cases[] = {
      {"/usr/*/ls", R"(\usr\bin\ls)", true}, {R"(a\b)", "a/b", true},   {"a/b", R"(a\b)", true},
      {R"(**\x)", "/a/b/x", true},           {R"(*a\*)", "xa/y", true},
  };
  check_globs(std::begin(cases), std::end(cases));
}

TEST(GlobMatch, WindowsModeComesFromThePath) {
  // In the last row the bytes 0x89 and 0xA9 differ by 0x20, just as the two cases of an ASCII
  // letter do, so a fold that ignored that bit without checking for a letter would wrongly match
  // them.
  static constexpr GlobCase cases[] = {
      {R"(C:\Program Files\*.exe)", "c:/program files/APP.EXE", true},
      {R"(C:\X)", R"(c:\x)", true},
      {R"(c:\x)", R"(C:\X)", true},
      {R"(C:\**\*.EXE)", R"(c:\Program Files\App\app.exe)", true},
      {R"(\\srv\share\*)", R"(\\SRV\Share\File)", true},
      {R"(C:\*)", R"(C:\a\b)", false},
      {R"(C:\*)", R"(C:\a/b)", false},
      {R"(C:\T*ls\A.EXE)", R"(c:\tools\a.exe)", true},
      {R"(C:\Tools\a.exe)", R"(c:/tools/A.EXE)", true},
      // Not Windows paths, so case counts: too short, drive-relative, forward-slash "UNC",
      // and a pattern that only looks like a Windows path.
      {"c:", "C:", false},
      {"c:X", "C:x", false},
      {"//SRV/share", "//srv/share", false},
      {"/USR/x", "/usr/x", false},
      // Only ASCII letters fold.
      {"C:\\\xC3\x89", "C:\\\xC3\xA9", false},
  };
  check_globs(std::begin(cases), std::end(cases));
}

TEST(GlobMatch, LiteralAndEmptyPatterns) {
  static constexpr GlobCase cases[] = {
      {"/usr/bin/ls", "/usr/bin/ls", true},
      {"/usr/bin/ls", "/usr/bin/LS", false},
      {"/usr/bin/ls", "/usr/bin/ls2", false},
      {"/usr/bin/ls", "/usr/bin/l", false},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"?", "", false},
  };
  check_globs(std::begin(cases), std::end(cases));
}

TEST(GlobMatch, MiddlesLongerThanOneWord) {
  const std::string body(40, 'a');
  std::string ab;
  for (int i = 0; i < 40; ++i) ab += "ab";  // 80 elements
  EXPECT_TRUE(glob_match("*" + ab + "*", "x" + ab + "y"));
  std::string broken = ab;
  // Index 70 lies past the first 64 elements, so the change goes unnoticed if matching stops at
  // the first word.
  broken[70] = 'c';
  EXPECT_FALSE(glob_match("*" + ab + "*", "x" + broken + "y"));
  // A star near the far end of a multi-word state set.
  EXPECT_TRUE(glob_match("**" + ab + "*b**", "/" + ab + "xb/q"));
  EXPECT_FALSE(glob_match("**" + ab + "*b**", "/" + ab + "x/b/q"));
  // Middles of 64, 65, 66 and 1024 elements: word boundaries and the largest validated size.
  for (size_t n : {62u, 63u, 64u, 1022u}) {
    SCOPED_TRACE(n);
    const std::string mid(n, '?');
    EXPECT_TRUE(glob_match("*" + mid + "*", std::string(n, 'z')));
    EXPECT_FALSE(glob_match("*" + mid + "*", std::string(n - 1, 'z')));
    // The n bytes after the slash would be enough by themselves, but the leading star cannot cross
    // the slash to reach them.
    EXPECT_FALSE(glob_match("*" + mid + "*", std::string(n / 2, 'z') + "/" + std::string(n, 'z')));
  }
}

TEST(GlobMatch, PatternsBeyondTheValidatedLimitStillMatchExactly) {
  // Validation caps patterns at 1024 bytes; a longer one must still be judged correctly.
  const std::string mid(1500, 'a');
  EXPECT_TRUE(glob_match("**" + mid + "**", "/x/" + std::string(1600, 'a') + "/y"));
  EXPECT_FALSE(glob_match("**" + mid + "b**", "/x/" + std::string(1600, 'a') + "/y"));
  EXPECT_FALSE(glob_match("**" + mid + "**", std::string(1499, 'a')));
}

// Random patterns and paths over a small alphabet, checked against the reference matcher. The
// paths are often built from the pattern (so that matches are common) and then damaged.
class GlobDifferential : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so both tests start from this same
  // seed. An added or removed draw changes all the inputs after it.
  std::mt19937_64 rng_{20240611};

  // Yields 0 to n - 1. n must be at least 1, since n - 1 wraps around for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  char any_of(std::string_view chars) { return chars[pick(chars.size())]; }

  std::string random_text(std::string_view chars, size_t max_len) {
    std::string s(pick(max_len + 1), ' ');
    for (char& c : s) c = any_of(chars);
    return s;
  }

  // A path the pattern would match, but for liberties taken once in `one_in` elements with
  // separators and case, and a damaged byte in one path of three.
  std::string instantiate(std::string_view pattern, size_t one_in) {
    std::string path;
    for (size_t i = 0; i < pattern.size();) {
      if (pattern[i] == '*') {
        size_t run = 0;
        while (i < pattern.size() && pattern[i] == '*') ++i, ++run;
        // A run of two or more may be filled with separators and still match. A single star gets
        // them once in `one_in`, which usually breaks the match.
        const std::string_view fill = run >= 2 || pick(one_in) == 0 ? R"(ab/\A)" : "abA";
        path += random_text(fill, 4);
        continue;
      }
      const char c = pattern[i++];
      if (c == '?') {
        // The slash is one of two choices here, so with `one_in` at 4 a question mark becomes a
        // slash one time in eight.
        path += any_of(pick(one_in) == 0 ? "a/" : "abA");
      } else if (c == '/' || c == '\\') {
        path += any_of(R"(/\)");
      } else if (c == 'a' && pick(one_in) == 0) {
        // The changed case still matches if the path is in Windows mode and fails otherwise, so
        // both modes are put to the test.
        path += 'A';
      } else {
        path += c;
      }
    }
    // The draw may repeat the byte already there, so a damaged path can still match. The check for
    // an empty path keeps pick() from being called with 0.
    if (!path.empty() && pick(3) == 0) path[pick(path.size())] = any_of(R"(ab/\A)");
    return path;
  }

  void compare(const std::string& pattern, const std::string& path) {
    ASSERT_EQ(glob_match(pattern, path), testing::reference_glob_match(pattern, path))
        << "pattern '" << pattern << "' path '" << path << "'";
  }
};

TEST_F(GlobDifferential, ShortPatternsAgreeWithTheReference) {
  static constexpr std::string_view kDrives[] = {"", "", "C:\\", "c:/", "\\\\", "/"};
  size_t matches = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string pattern = std::string(kDrives[pick(6)]) + random_text(R"(ab/\*?A)", 10);
    std::string path = pick(2) == 0 ? instantiate(pattern, 4)
                                    : std::string(kDrives[pick(6)]) + random_text(R"(ab/\A)", 12);
    matches += glob_match(pattern, path);
    compare(pattern, path);
    // The ASSERT in compare() leaves that helper alone, so the loop has to stop itself or it would
    // go on after a mismatch.
    if (HasFatalFailure()) return;
  }
  // Guard against a generator that stops producing one of the two outcomes.
  EXPECT_GT(matches, 20000u);
  // The limits are 10% and 90% of the 200000 rounds.
  EXPECT_LT(matches, 180000u);
}

TEST_F(GlobDifferential, LongMiddlesAgreeWithTheReference) {
  size_t matches = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string pattern = pick(3) == 0 ? "C:/" : "";
    pattern += random_text("ab", 3);
    pattern += pick(2) == 0 ? "*" : "**";
    const size_t body = 60 + pick(200);  // spans one to five words
    // pick(body) stays below body, so the value body means no inner star: the loop never reaches
    // it. About one pattern in three gets a star.
    const size_t inner_star = pick(3) == 0 ? pick(body) : body;
    for (size_t k = 0; k < body; ++k) {
      // The star goes in front of element k. At k = 0 it joins the opening star, so "*" and "*"
      // become a double star.
      if (k == inner_star) pattern += pick(2) == 0 ? "*" : "**";
      pattern += any_of(R"(aab/?A\)");
    }
    pattern += pick(2) == 0 ? "*" : "**";
    pattern += random_text("ab", 3);
    // At the rate of 4 used for short patterns, a middle of 60 or more elements would hardly ever
    // survive; 100 keeps matches common.
    const std::string path = instantiate(pattern, 100);
    matches += glob_match(pattern, path);
    compare(pattern, path);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(matches, 600u);
  EXPECT_LT(matches, 2700u);
}

}  // namespace
}  // namespace tervak::core
