// A fake of the kernel hook's maps (hook/maps.h): what the agent put in them, and reports queued
// for the next poll. Not thread-safe but for the files the exec listener no longer asks about:
// read the rest once the agent's thread is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "hook/maps.h"

namespace tervak::testing {

class FakeMaps final : public hook::NativeCodeMaps {
 public:
  Result<void> set_enforcing(bool enforcing) override {
    enforcing_ = enforcing;
    return {};
  }
  Result<void> mark(uint64_t dev, hook::Superblock what) override {
    superblocks[dev] = what;
    return {};
  }
  Result<void> unmark(uint64_t dev) override {
    superblocks.erase(dev);
    return {};
  }
  Result<void> allow(const hook::FileKey& file, const hook::Stamp& stamp) override {
    allowed[file] = stamp;
    return {};
  }
  Result<void> forget(const hook::FileKey& file) override {
    allowed.erase(file);
    ++forgotten;
    return {};
  }
  Result<void> vouch_unasked(const hook::FileKey& file, const hook::Stamp& stamp) override {
    std::lock_guard lock(unasked_mu);
    unasked[file] = stamp;
    return {};
  }
  Result<void> forget_unasked(const hook::FileKey& file) override {
    std::lock_guard lock(unasked_mu);
    unasked.erase(file);
    return {};
  }
  Result<size_t> poll(int, const std::function<void(const hook::Report&)>& sink) override {
    for (const hook::Report& r : queued) sink(r);
    const size_t n = queued.size();
    queued.clear();
    return n;
  }
  uint64_t lost() override { return 0; }

  std::optional<bool> enforcing_;
  std::map<uint64_t, hook::Superblock> superblocks;
  std::map<hook::FileKey, hook::Stamp> allowed;
  std::vector<hook::Report> queued;
  int forgotten = 0;
  // Any thread writes these.
  std::mutex unasked_mu;
  std::map<hook::FileKey, hook::Stamp> unasked;
};

}  // namespace tervak::testing
