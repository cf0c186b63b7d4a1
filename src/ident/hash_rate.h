// What the agent has measured of its own hashing speed, so that contents it could not hash within
// an exec's budget are answered at once instead of tying up a worker until the deadline.
//
// Thread-safe: the exec workers share one.
#pragma once

#include <cstdint>

#include "platform/mutex.h"

namespace tervak::ident {

class HashRate {
 public:
  // Until something large enough was hashed, this rate is assumed (bytes per second).
  static constexpr double kAssumedBytesPerSecond = 1024.0 * 1024 * 1024;
  // Hashes shorter than this say more about the call's overhead than about the rate.
  static constexpr int64_t kMinSampleBytes = 4 * 1024 * 1024;

  void sample(int64_t bytes, uint64_t elapsed_ns);
  // Nanoseconds hashing `bytes` is expected to take.
  uint64_t expected_ns(int64_t bytes) const;

 private:
  mutable platform::Mutex mu_;
  double bytes_per_ns_ TERVAK_GUARDED_BY(mu_) = kAssumedBytesPerSecond / 1e9;
};

}  // namespace tervak::ident
