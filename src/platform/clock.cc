#include "platform/clock.h"

#include <time.h>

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
