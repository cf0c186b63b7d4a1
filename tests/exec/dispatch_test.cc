#include "exec/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tervak::exec {
namespace {

using namespace std::chrono_literals;

TEST(DispatchConcurrent, SerialQueueRunsInOrderOneAtATime) {
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    SerialQueue q("org.test.serial");
    EXPECT_EQ(q.label(), "org.test.serial");
    for (int i = 0; i < 200; ++i) {
      q.async([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
  }  // destruction runs everything queued
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

TEST(DispatchConcurrent, ConcurrentQueueRunsTasksAtTheSameTime) {
  // Eight tasks that each wait for all eight to have started: only a queue that runs them at
  // once gets past the barrier.
  constexpr int kTasks = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> passed{0};
  ConcurrentQueue q("org.test.concurrent");
  for (int i = 0; i < kTasks; ++i) {
    q.async([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 30s, [&] { return arrived == kTasks; })) passed.fetch_add(1);
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return arrived == kTasks; }));
  }
  while (passed.load() < kTasks) std::this_thread::yield();
  // Idle threads are reused rather than multiplied: a queue that started one thread per task
  // would hold 4 * kTasks threads after these rounds. How many extra threads a round starts
  // depends on whether the last round's threads were back to idle yet, which a loaded machine
  // decides, so the bound is "fewer than one per task", not an exact count.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> done{0};
    for (int i = 0; i < kTasks; ++i) q.async([&] { done.fetch_add(1); });
    while (done.load() < kTasks) std::this_thread::yield();
  }
  EXPECT_LT(q.threads(), static_cast<size_t>(4 * kTasks));
}

TEST(DispatchConcurrent, SemaphoreTimedWait) {
  Semaphore sem(1);
  EXPECT_TRUE(sem.wait_for(0ns));   // takes the one unit
  EXPECT_FALSE(sem.wait_for(0ns));  // a zero wait only tries
  EXPECT_FALSE(sem.wait_for(20ms));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    sem.signal();
  });
  EXPECT_TRUE(sem.wait_for(30s));
  t.join();
  sem.signal();
  sem.wait();
  EXPECT_FALSE(sem.wait_for(-1s));
}

TEST(DispatchConcurrent, GroupWaitsForEveryLeave) {
  Group g;
  EXPECT_TRUE(g.wait_for(0ns));
  g.enter();
  g.enter();
  EXPECT_FALSE(g.wait_for(10ms));
  SerialQueue q("org.test.group");
  q.async([&] { g.leave(); });
  q.async([&] {
    std::this_thread::sleep_for(5ms);
    g.leave();
  });
  EXPECT_TRUE(g.wait_for(30s));
}

}  // namespace
}  // namespace tervak::exec
