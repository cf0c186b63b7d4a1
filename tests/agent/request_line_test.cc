// Spool lines: both forms of a request, what is ignored, and each rejection with its reason.
#include "agent/request_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

using ::testing::HasSubstr;

// Object members are matched by name in either order, array elements by position: surface, path,
// sha256_hex, publisher. A null and an absent optional both become nullopt. The text is kept as
// given: "WRITE" and the two-digit hash "AB" pass here, since checking their values is not the
// parser's job.
TEST(RequestLine, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    RequestLine want;
  } cases[] = {
      {R"({"surface":"exec","path":"/usr/local/bin/tool","publisher":"Example Signer"})",
       {"exec", "/usr/local/bin/tool", std::nullopt, "Example Signer"}},
      {R"({"path":"/p","surface":"WRITE","sha256_hex":"AB","publisher":null,"extra":{"x":[1,{}]}})",
       {"WRITE", "/p", "AB", std::nullopt}},
      {R"({"surface":"exec","path":"/p","sha256_hex":null} )", {"exec", "/p", {}, {}}},
      {R"(["exec","/bin/ls"])", {"exec", "/bin/ls", {}, {}}},
      {R"(["exec","/bin/ls",null,"Pub"])", {"exec", "/bin/ls", {}, "Pub"}},
      {R"(["exec","/bin/ls","ff"])", {"exec", "/bin/ls", "ff", {}}},
      {R"({"surface":"\u00e9","path":"a\nb"})", {"\xc3\xa9", "a\nb", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_request_line(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().one_line();
    EXPECT_EQ(*got, c.want);
  }
}

// A member counts as seen even when its value was null, so a null publisher followed by "x" is a
// duplicate. The array form needs two to four elements. Text after the closing bracket is an
// error, though a trailing space is accepted in the test above.
TEST(RequestLine, Rejections) {
  struct Case {
    const char* text;
    const char* message_part;
  } cases[] = {
      {R"({"surface":"exec","path":"/a","path":"/b"})", "duplicate field `path`"},
      {R"({"surface":"exec","publisher":null,"publisher":"x","path":"/a"})",
       "duplicate field `publisher`"},
      {R"({"path":"/a"})", "missing field `surface`"},
      {R"({"surface":"exec"})", "missing field `path`"},
      {R"({"surface":"exec","path":null})", "invalid type: null, expected a string"},
      {R"({"surface":1,"path":"/a"})", "invalid type"},
      {R"({"surface":"exec","path":"/a","sha256_hex":[]})", "invalid type"},
      {R"({"surface":"exec","path":"/a"} x)", "parse error"},
      {R"({"surface":"exec","path":"/a"}{})", "parse error"},
      {R"(["exec"])", "invalid length 1"},
      {R"([])", "invalid length 0"},
      {R"(["exec","/a",null,null,"fifth"])", "invalid length"},
      {R"(["exec",{"path":"/a"}])", "invalid type"},
      {R"("exec")", "invalid type"},
      {R"({"surface":"exec","path":"/a")", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_request_line(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().one_line(), HasSubstr(c.message_part));
  }
}

TEST(RequestLine, DeepNestingInAnIgnoredMember) {
  // A parser that recursed once per bracket could exhaust the stack at 30000 levels, even though
  // the member is ignored. The line is 34 + 60000 + 1 = 60035 bytes, below the spool's 65536-byte
  // line cap, so a spool can deliver one like it.
  const std::string deep = R"({"surface":"exec","path":"/a","x":)" + std::string(30000, '[') +
                           std::string(30000, ']') + "}";
  EXPECT_TRUE(parse_request_line(deep).has_value());
}

TEST(RequestLine, FuzzSeedsParse) {
  // Counted so that an empty corpus directory fails the test instead of passing with nothing
  // checked.
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TERVAK_SOURCE_DIR) +
                                                               "/fuzz/corpus/request_line")) {
    SCOPED_TRACE(entry.path().string());
    // The whole file is parsed as one line, so a seed added to this directory must be a valid
    // request.
    EXPECT_TRUE(parse_request_line(testing::read_file(entry.path())).has_value());
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

}  // namespace
}  // namespace tervak::agent
