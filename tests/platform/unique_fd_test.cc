#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "platform/fs.h"

namespace tervak::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// With an Fs and without one, a descriptor is closed once, by its last owner, and not by one it
// was moved out of or released from.
TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  struct Case {
    const char* name;
    UniqueFd (*own)(int);
  } cases[] = {
      {"through real_fs()", [](int fd) { return UniqueFd(real_fs(), fd); }},
      {"without an Fs", [](int fd) { return UniqueFd::without_fs(fd); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
      UniqueFd last;
      {
        UniqueFd first = c.own(fd);
        last = std::move(first);
        EXPECT_FALSE(first.valid());
      }
      EXPECT_TRUE(is_open(fd));
      EXPECT_EQ(last.get(), fd);
    }
    EXPECT_FALSE(is_open(fd));

    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);
    EXPECT_EQ(c.own(kept).release(), kept);
    EXPECT_TRUE(is_open(kept));
    UniqueFd closing = c.own(kept);
    EXPECT_TRUE(closing.close());
    EXPECT_FALSE(is_open(kept));
    EXPECT_TRUE(closing.close());  // nothing left to close
  }
}

}  // namespace
}  // namespace tervak::platform
