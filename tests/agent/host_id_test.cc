/*
 * Checks the identifier that host_id takes from the file `host_id` in a data directory: letters,
 * digits and `-._` are kept, up to 64 of them, and `standalone` stands in when nothing usable is
 * left or the file can't be read.
 */
#include "agent/host_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(HostId, KeepsOnlyIdentifierCharacters) {
  // 100 characters, so the cut at 64 falls inside the second run and leaves 60 a's and 4 b's.
  const std::string hundred = std::string(60, 'a') + std::string(40, 'b');
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"trimmed, symbols dropped", " my host!\n", "myhost"},
      {"allowed punctuation", "host-01.example_org", "host-01.example_org"},
      {"empty", "", "standalone"},
      {"only dropped characters", " !@#$ \n\t", "standalone"},
      {"first 64 kept", hundred, hundred.substr(0, 64)},
      {"dropped characters do not count", std::string(70, '*') + "abc", "abc"},
      {"dropping does not stop", "a b/c\\d", "abcd"},
      {"non-ASCII dropped", "h\xc3\xa9llo", "hllo"},
      {"NUL dropped", std::string("ab\0cd", 5), "abcd"},
      {"not UTF-8 counts as empty", "host\xff", "standalone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    write_file(data / "host_id", c.content);
    EXPECT_EQ(host_id(data.path()), c.want);
  }
}

TEST(HostId, UnreadableFileIsStandalone) {
  TempDir data;
  EXPECT_EQ(host_id(data.path()), "standalone");  // absent
  // A directory fails to read even for root, which a file with its permissions removed would not.
  ASSERT_EQ(::mkdir((data / "host_id").c_str(), 0700), 0);
  EXPECT_EQ(host_id(data.path()), "standalone");  // a directory: opens, but read fails
  EXPECT_EQ(host_id(data / "missing"), "standalone");
}

}  // namespace
}  // namespace tervak::agent
