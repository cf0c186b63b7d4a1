#include "platform/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace tervak::platform {
namespace {

rlimit nofile() {
  rlimit lim{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  return lim;
}

// From a lowered soft limit and again from the hard one: the result is the hard limit, it is
// what getrlimit reports afterwards, and it is never below where the soft limit started.
TEST(RaiseNofileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit lowered = nofile();
  const rlim_t start = lowered.rlim_cur;
  lowered.rlim_cur = std::min<rlim_t>(lowered.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  for (const char* from : {"lowered", "already at the hard limit"}) {
    SCOPED_TRACE(from);
    auto raised = raise_nofile_limit();
    ASSERT_TRUE(raised.has_value()) << raised.error().one_line();
    const rlimit after = nofile();
    EXPECT_EQ(*raised, after.rlim_cur);
    EXPECT_EQ(after.rlim_cur, after.rlim_max);
    EXPECT_GE(*raised, start);
  }
}

}  // namespace
}  // namespace tervak::platform
