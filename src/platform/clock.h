// Clocks at the edge. Decisions that depend on time take it as an argument; the code that
// reads it, or waits for it to pass, goes through `Clock`, so tests can set the clock back, stop
// it, or let a wait pass at once.
#pragma once

#include <cstdint>

namespace tervak::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds since the Unix epoch; 0 for any time before 1970.
  virtual int64_t unix_now() = 0;
  // Wall-clock nanoseconds since the Unix epoch (0 before 1970), for unique file names.
  virtual uint64_t unix_nanos() = 0;
  // A monotonic count of nanoseconds from an arbitrary origin.
  virtual uint64_t monotonic_ns() = 0;
  // Returns once `ns` nanoseconds have passed on the monotonic clock; a signal does not cut the
  // wait short, so a caller polling a stop flag sees it on return. A fake clock moves its own
  // monotonic time forward instead of waiting.
  virtual void sleep_ns(uint64_t ns) = 0;
};

Clock& real_clock() noexcept;

// The system's monotonic clock (CLOCK_MONOTONIC) in nanoseconds, what `real_clock()` reads. A
// plain function with no object behind it, for threads that may outlive static objects (the
// exec authoriser's, which run until the process ends) and for deadlines shared with
// the kernel's clock.
uint64_t monotonic_now_ns() noexcept;

// A clock that returns what the test sets. A sleep moves its monotonic time only: the wall
// time stays what the test set.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(int64_t now = 0) : now_(now) {}
  void set(int64_t now) { now_ = now; }
  int64_t unix_now() override { return now_; }
  uint64_t unix_nanos() override {
    return now_ < 0 ? 0 : static_cast<uint64_t>(now_) * 1000000000u;
  }
  uint64_t monotonic_ns() override { return mono_ += 1000; }
  void sleep_ns(uint64_t ns) override { mono_ += ns; }

 private:
  int64_t now_;
  uint64_t mono_ = 0;
};

}  // namespace tervak::platform
