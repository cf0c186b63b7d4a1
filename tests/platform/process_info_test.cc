// Who a process is: the ids read from /proc/<pid>/status, and this process read as the agent
// reads the process of an exec.
#include "platform/process_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace tervak::platform {
namespace {

// Both ids must be found or there is no result at all, so a text with one of them missing or
// unreadable gives nullopt. The two lines may come in either order, and a parent of 0 is a value,
// not an absence. A key counts at the start of a line: the name "Uid: 7" is passed over and the
// uid is 5.
TEST(ProcessInfo, IdsFromTheStatusText) {
  struct Case {
    const char* name;
    const char* status;
    std::optional<std::pair<uint32_t, int64_t>> want;
  } cases[] = {
      {"real uid first", "Name:\tsh\nPPid:\t41\nUid:\t1000\t0\t0\t0\n", std::pair{1000u, 41L}},
      {"no parent", "Uid:\t0\t0\t0\t0\nPPid:\t0\n", std::pair{0u, 0L}},
      {"a name that looks like a key", "Name:\tUid: 7\nUid:\t5\t5\t5\t5\nPPid:\t1\n",
       std::pair{5u, 1L}},
      {"no uid", "PPid:\t1\n", std::nullopt},
      {"no parent line", "Uid:\t1\t1\t1\t1\n", std::nullopt},
      {"garbage", "Uid:\tx\nPPid:\t1\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_status_ids(c.status), c.want);
  }
}

// The parent is the second field after the last ')', since the name may itself hold one: "42 (a)
// b) (c) R 7 42" gives the state R, then 7.
TEST(ProcessInfo, ParentFromTheStatText) {
  struct Case {
    const char* stat;
    std::optional<int64_t> want;
  } cases[] = {
      {"42 (sh) S 41 42 41 0 -1", 41},
      {"42 (a) b) (c) R 7 42", 7},  // a command name with parentheses and spaces
      {"42 (sh)", std::nullopt},
      {"42 sh S 41", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(parse_stat_ppid(c.stat), c.want);
  }
}

TEST(ProcessInfo, ReadsThisProcessAndItsParent) {
  auto info = real_process_reader().read(::getpid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uid, ::getuid());
  // The parent is optional even in a successful read, so it is checked before it is dereferenced.
  ASSERT_TRUE(info->ppid);
  EXPECT_EQ(*info->ppid, ::getppid());
  if (::geteuid() == 0) {
    EXPECT_TRUE(info->parent_exe) << "root reads any parent's link";
  }
  // INT_MAX lies above the highest pid Linux can give out.
  EXPECT_FALSE(real_process_reader().read(INT_MAX).has_value()) << "no such process";
}

}  // namespace
}  // namespace tervak::platform
