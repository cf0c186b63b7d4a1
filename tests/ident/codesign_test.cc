// The signing-tool runner through stand-in tools of the test's own, and the parser of its text.
#include "ident/codesign.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace tervak::ident {
namespace {

using tervak::testing::TempDir;
using tervak::testing::write_file;

// Any Authority line beats every TeamIdentifier line, wherever they stand. Among authorities the
// first counts, among teams the last whose value is not "not set". An Authority line with no value
// still wins and gives an empty string, which differs from nullopt, the result when no usable line
// is found.
TEST(MachOPublisher, ParsesTheToolsText) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"first authority wins", "Authority=First\nAuthority=Second\n", "First"},
      {"authority trimmed", "Executable=/x\nAuthority=  Spaced Name \t\r\n", "Spaced Name"},
      {"authority beats team", "TeamIdentifier=TEAM1\nAuthority=Dev\n", "Dev"},
      {"empty authority", "Authority=\nTeamIdentifier=T\n", ""},
      {"team when no authority", "TeamIdentifier=ABCDE12345\n", "ABCDE12345"},
      {"last team that is set", "TeamIdentifier=EARLY\nTeamIdentifier=LATE\nTeamIdentifier=not set",
       "LATE"},
      {"team not set only", "Identifier=x\nTeamIdentifier=not set\n", std::nullopt},
      {"indented authority is not a match", " Authority=x\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(macho_publisher(c.text), c.want);
  }
}

class Codesign : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_ / "target", "\xCF\xFA\xED\xFE"); }
  std::optional<std::string> run(const std::string& script, std::chrono::milliseconds deadline =
                                                                std::chrono::milliseconds(3000)) {
    // Each call overwrites the same tool file. Mode 0700 lets the runner execute it.
    write_file(dir_ / "tool", "#!/bin/sh\n" + script, 0700);
    return codesign(dir_ / "target", CodesignTool{dir_ / "tool", deadline});
  }
  TempDir dir_;
};

TEST_F(Codesign, ReturnsStandardErrorOnly) {
  // Each stream has a telltale: "out" would show captured stdout, and "stdin-had-data" an input
  // that is not empty. On the null device read meets end of file at once and fails, so the second
  // echo is skipped.
  auto text = run("echo out\necho \"$@\" >&2\nread x && echo stdin-had-data >&2\nexit 3\n");
  ASSERT_TRUE(text.has_value());
  // The final newline is echo's own and shows that the text comes back untrimmed.
  EXPECT_EQ(*text, "-dv --verbose=2 -- " + dir_ / "target" + "\n")
      << "arguments in order, stdout and stdin on the null device, exit status ignored";
}

TEST_F(Codesign, NothingOnFailure) {
  // The shell's printf turns these octal escapes into bytes FF and FE, which cannot occur in
  // UTF-8. The whole text is refused, not just the bad part.
  EXPECT_EQ(run("printf 'Authority=\\377\\376\\n' >&2\n"), std::nullopt) << "invalid UTF-8";
  // exec replaces the shell with sleep, so the process killed after 200 ms is the sleeper itself
  // and no child of the shell is left behind.
  EXPECT_EQ(run("exec sleep 30\n", std::chrono::milliseconds(200)), std::nullopt)
      << "killed at the deadline";
  EXPECT_EQ(codesign(dir_ / "target", CodesignTool{dir_ / "no-such-tool"}), std::nullopt);
  // This tool works, so the two empty results that follow come from the target path. The call with
  // the real target then confirms it.
  write_file(dir_ / "tool", "#!/bin/sh\necho Authority=x >&2\n", 0700);
  EXPECT_EQ(codesign(dir_.path(), CodesignTool{dir_ / "tool"}), std::nullopt) << "a directory";
  EXPECT_EQ(codesign(dir_ / "missing", CodesignTool{dir_ / "tool"}), std::nullopt);
  EXPECT_EQ(codesign(dir_ / "target", CodesignTool{dir_ / "tool"}), "Authority=x\n");
  EXPECT_EQ(codesign(dir_ / "target"), std::nullopt) << "the platform tool is absent here";
}

}  // namespace
}  // namespace tervak::ident
