// The man pages made at build time, as `man` shows them at 80 columns: every page has the
// sections an administrator looks for, and no line is wider than the terminal (a line of help
// text copied whole, or a word broken with a hyphen outside ASCII, would be).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/process_support.h"

namespace tervak::testing {
namespace {

struct Page {
  const char* file;  // under the build's man/
  std::vector<std::string> sections;
  const char* mentions;  // text the page must hold: the page is its program's
};

const std::vector<std::string> kProgramSections = {"NAME",  "SYNOPSIS",    "DESCRIPTION", "OPTIONS",
                                                   "FILES", "EXIT STATUS", "EXAMPLES"};

TEST(ManPages, HaveTheirSectionsAndFitEightyColumns) {
  if (::access("/usr/bin/man", X_OK) != 0) GTEST_SKIP() << "man is not installed";
  const Page pages[] = {
      {"man8/tervak-enforcer.8.gz", kProgramSections, "tervak-enforcer enforce [OPTIONS]"},
      {"man1/tervak-ctl.1.gz", kProgramSections, "--summary"},
      {"man5/tervak-policy.5.gz",
       {"NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXAMPLES"},
       "default_decision"},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.file);
    const std::string path = std::string(TERVAK_BINARY_DIR "/man/") + page.file;
    ASSERT_EQ(::access(path.c_str(), R_OK), 0) << "not built";
    // Both as a UTF-8 terminal and as a plain one: the width test counts bytes, as `awk` does.
    for (const char* lang : {"LANG=C.UTF-8", "LANG=C"}) {
      SCOPED_TRACE(lang);
      const ProcessResult r =
          run_process("/usr/bin/man", {"man", "-l", path}, {"MANWIDTH=80", lang, "MANPAGER=cat"});
      ASSERT_EQ(r.exit_status, 0) << r.err;
      std::vector<std::string> headings;
      std::istringstream in(r.out);
      for (std::string line; std::getline(in, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        if (!line.empty() && line[0] != ' ' && line.find('(') == std::string::npos) {
          headings.push_back(line);
        }
      }
      for (const std::string& s : page.sections) {
        EXPECT_THAT(headings, ::testing::Contains(s));
      }
      EXPECT_THAT(r.out, ::testing::HasSubstr(page.mentions));
    }
  }
}

}  // namespace
}  // namespace tervak::testing
