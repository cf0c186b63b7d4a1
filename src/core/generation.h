// Says when any remembered judgement may have changed: a policy adopted, the package index
// rebuilt. Whoever remembers something decided under a generation (kernel-side state that follows
// the policy) installs it only while that generation is still current,
// checked under the same lock its flush takes, and the flush runs after `advance`. So what was
// decided under the old policy is either flushed or never installed.
//
// Thread-safe; no system calls.
#pragma once

#include <atomic>
#include <cstdint>

namespace tervak::core {

class Generation {
 public:
  uint64_t current() const { return value_.load(std::memory_order_seq_cst); }
  // Starts a new generation and returns it. The caller then flushes what it remembers.
  uint64_t advance() { return value_.fetch_add(1, std::memory_order_seq_cst) + 1; }

 private:
  std::atomic<uint64_t> value_{1};
};

}  // namespace tervak::core
