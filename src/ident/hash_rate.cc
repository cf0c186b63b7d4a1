#include "ident/hash_rate.h"

namespace tervak::ident {

void HashRate::sample(int64_t bytes, uint64_t elapsed_ns) {
  if (bytes < kMinSampleBytes || elapsed_ns == 0) return;
  const double rate = static_cast<double>(bytes) / static_cast<double>(elapsed_ns);
  platform::MutexLock lock(mu_);
  // Weighted towards what was measured lately, so a machine that slows down is believed soon.
  bytes_per_ns_ = 0.75 * bytes_per_ns_ + 0.25 * rate;
}

uint64_t HashRate::expected_ns(int64_t bytes) const {
  if (bytes <= 0) return 0;
  platform::MutexLock lock(mu_);
  const double ns = static_cast<double>(bytes) / bytes_per_ns_;
  return ns >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(ns);
}

}  // namespace tervak::ident
