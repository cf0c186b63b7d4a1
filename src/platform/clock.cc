#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <limits>

namespace tervak::platform {

namespace {

class RealClock final : public Clock {
 public:
  int64_t unix_now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec < 0 ? 0 : ts.tv_sec;
  }
  uint64_t unix_nanos() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  uint64_t monotonic_ns() override { return monotonic_now_ns(); }
  void sleep_ns(uint64_t ns) override {
    // To a deadline rather than for an interval, so a signal only interrupts a step and the
    // rest of the wait is not stretched by the time taken to resume.
    const uint64_t now = monotonic_now_ns();
    const uint64_t until = ns > std::numeric_limits<uint64_t>::max() - now
                               ? std::numeric_limits<uint64_t>::max()
                               : now + ns;
    timespec deadline{};
    deadline.tv_sec = static_cast<time_t>(until / 1000000000u);
    deadline.tv_nsec = static_cast<long>(until % 1000000000u);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
  }
};

}  // namespace

uint64_t monotonic_now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

Clock& real_clock() noexcept {
  static RealClock clock;
  return clock;
}

}  // namespace tervak::platform
