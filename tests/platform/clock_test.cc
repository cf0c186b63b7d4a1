#include "platform/clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tervak::platform {
namespace {

void on_signal(int) {}

// A signal interrupts the sleep without SA_RESTART; the sleep resumes and still lasts the whole
// interval, so a caller that polls a stop flag after it does not spin early.
TEST(RealClock, SleepsTheWholeIntervalThroughSignals) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  constexpr uint64_t kInterval = 60'000'000;  // 60 ms
  const pthread_t sleeper = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done.load()) {
      ::pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Clock& clock = real_clock();
  const uint64_t start = clock.monotonic_ns();
  clock.sleep_ns(kInterval);
  const uint64_t slept = clock.monotonic_ns() - start;
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, kInterval);
}

// A fake sleep passes at once and moves the monotonic time by the interval; the wall time stays
// what the test set.
TEST(FixedClock, SleepMovesTheMonotonicTimeOnly) {
  FixedClock clock(1700000000);
  const uint64_t before = clock.monotonic_ns();
  clock.sleep_ns(30'000'000'000);
  EXPECT_GE(clock.monotonic_ns() - before, 30'000'000'000u);
  EXPECT_EQ(clock.unix_now(), 1700000000);
}

}  // namespace
}  // namespace tervak::platform
