// A fanotify group that is not there, as far as its inode ignore marks go: every mark asked of it
// is taken (or failed with a chosen error), and what the kernel would then hold is kept, so a test
// asks which inodes the kernel no longer asks about rather than which calls were made. And the
// witness of those marks, likewise.
//
// Header only: only the tests that link the exec layer include it.
#pragma once

#include <errno.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "exec/fanotify_calls.h"
#include "exec/ignore_marks.h"

namespace tervak::testing {

class FanotifyMarksModel final : public exec::FanotifyCalls {
 public:
  // A group number no descriptor of this process has.
  static constexpr int kGroup = 1 << 20;

  int mark(int group, unsigned int flags, uint64_t mask, int dirfd, const char* path) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (group != kGroup) return fail(EBADF);
    if (error_ != 0) return fail(error_);
    if (flags & FAN_MARK_FLUSH) {
      // Without a mount or file-system flag, the inode marks only.
      if ((flags & (FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM)) == 0) ignored_.clear();
      ++flushes_;
      return 0;
    }
    if (path != nullptr || (flags & FAN_MARK_IGNORE) == 0 || mask != FAN_OPEN_EXEC_PERM) {
      return fail(EINVAL);
    }
    struct stat st {};
    if (::fstat(dirfd, &st) != 0) return fail(EBADF);
    if (flags & FAN_MARK_ADD) {
      if ((flags & FAN_MARK_EVICTABLE) == 0) return fail(EINVAL);  // this agent pins no inode
      ignored_.insert(st.st_ino);
      return 0;
    }
    if (flags & FAN_MARK_REMOVE) return ignored_.erase(st.st_ino) != 0 ? 0 : fail(ENOENT);
    return fail(EINVAL);
  }

  bool ignored(ino_t ino) {
    std::lock_guard lock(mu_);
    return ignored_.contains(ino);
  }
  size_t ignored_count() {
    std::lock_guard lock(mu_);
    return ignored_.size();
  }
  int flushes() {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Every later mark fails with `error` (0: none do).
  void fail_with(int error) {
    std::lock_guard lock(mu_);
    error_ = error;
  }

 private:
  static int fail(int error) {
    errno = error;
    return -1;
  }
  std::mutex mu_;
  std::set<ino_t> ignored_;
  int flushes_ = 0;
  int calls_ = 0;
  int error_ = 0;
};

// The witness of the marks (the native-code hook's map of files it checks at each start), kept
// as a set of (device, inode).
class WitnessModel final : public exec::IgnoreWitness {
 public:
  Result<void> vouch(const struct stat& st) override {
    std::lock_guard lock(mu_);
    if (fail_) return fail("the hook's map is full");
    held_.insert({static_cast<int64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    return {};
  }
  Result<void> forget(int64_t dev, uint64_t ino) override {
    std::lock_guard lock(mu_);
    held_.erase({dev, ino});
    return {};
  }
  bool holds(ino_t ino) {
    std::lock_guard lock(mu_);
    for (const auto& [dev, i] : held_) {
      if (i == ino) return true;
    }
    return false;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void fail_vouching(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::set<std::pair<int64_t, uint64_t>> held_;
  bool fail_ = false;
};

}  // namespace tervak::testing
