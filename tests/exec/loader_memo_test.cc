#include "exec/loader_memo.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tervak::exec {
namespace {

constexpr FileId kLoader{7, 555};
constexpr FileId kOther{7, 556};

TEST(LoaderMemo, OneMemoAProcessConsumedByItsLoaderOnly) {
  LoaderMemo memo;
  EXPECT_FALSE(memo.armed(100));
  memo.expect(100, kOther, 1000, 0);
  memo.expect(100, kLoader, 1000, 0);  // the process's next start replaces its memo
  EXPECT_TRUE(memo.armed(100));
  EXPECT_FALSE(memo.take(200, kLoader, 10));  // another process
  EXPECT_FALSE(memo.take(100, kOther, 10));   // another file: the memo stays
  EXPECT_TRUE(memo.take(100, kLoader, 10));
  EXPECT_FALSE(memo.take(100, kLoader, 10));  // once only
  EXPECT_FALSE(memo.armed(100));
}

TEST(LoaderMemo, AMemoPastItsTimeIsNeverTaken) {
  LoaderMemo memo;
  memo.expect(100, kLoader, 1000, 0);
  EXPECT_FALSE(memo.take(100, kLoader, 1001));
  EXPECT_FALSE(memo.armed(100));
}

// Loaders opened through no marked file system leave their memos behind: the table never fills
// up for good, and the newest memos are the ones kept.
TEST(LoaderMemo, UnconsumedMemosGiveWayOldestFirst) {
  LoaderMemo memo;
  const pid_t n = static_cast<pid_t>(2 * LoaderMemo::kSlots);
  for (pid_t pid = 1; pid <= n; ++pid) memo.expect(pid, kLoader, 1000 + pid, 0);
  EXPECT_FALSE(memo.take(1, kLoader, 0));
  EXPECT_TRUE(memo.take(n, kLoader, 0));
  EXPECT_TRUE(memo.take(n - static_cast<pid_t>(LoaderMemo::kSlots) + 1, kLoader, 0));
  // Past their time, slots are free again without eviction.
  memo.expect(1, kLoader, 5000, 4000);
  EXPECT_TRUE(memo.take(1, kLoader, 4500));
}

// Workers arm while the delivery thread takes: every memo armed is taken exactly once.
TEST(LoaderMemo, ArmedAndTakenFromManyThreads) {
  LoaderMemo memo;
  constexpr int kThreads = 8, kPerThread = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const pid_t pid = t * kPerThread + i + 1;
        memo.expect(pid, kLoader, 1000, 0);
        taken += memo.take(pid, kLoader, 0) ? 1 : 0;
        if (memo.take(pid, kLoader, 0)) taken += 1000000;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(taken.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace tervak::exec
