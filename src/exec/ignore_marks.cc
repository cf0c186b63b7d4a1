#include "exec/ignore_marks.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cerrno>
#include <utility>

namespace tervak::exec {

void IgnoreMarks::attach(FanotifyCalls& kernel, int group) {
  platform::MutexLock lock(mu_);
  kernel_ = &kernel;
  group_ = group;
}

void IgnoreMarks::detach() {
  platform::MutexLock lock(mu_);
  kernel_ = nullptr;
  group_ = -1;
}

Result<void> IgnoreMarks::set_enabled(bool enabled) {
  platform::MutexLock lock(mu_);
  const bool was = std::exchange(enabled_, enabled);
  if (was && !enabled) return flush_locked();
  return {};
}

bool IgnoreMarks::enabled() const {
  platform::MutexLock lock(mu_);
  return enabled_;
}

Result<bool> IgnoreMarks::ignore(int fd, uint64_t judged_in) {
  platform::MutexLock lock(mu_);
  if (!enabled_ || kernel_ == nullptr || fd < 0) return false;
  // Read under the lock `flush` takes: an advance before this point is seen here, and one after
  // it is followed by a flush that waits for this mark and removes it.
  if (judged_in != generation_.current()) {
    ++counts_.stale;
    return false;
  }
  if (kernel_->mark(group_, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_EVICTABLE, FAN_OPEN_EXEC_PERM,
                    fd, nullptr) != 0) {
    const int err = errno;
    // A kernel before FAN_MARK_IGNORE (6.0) refuses the flags themselves: asking again at every
    // start would only cost a system call each.
    if (err == EINVAL) enabled_ = false;
    return fail_os("ignore mark", err);
  }
  ++counts_.made;
  return true;
}

Result<void> IgnoreMarks::flush() {
  platform::MutexLock lock(mu_);
  return flush_locked();
}

Result<void> IgnoreMarks::flush_locked() {
  if (kernel_ == nullptr) return {};
  ++counts_.flushes;
  if (kernel_->mark(group_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr) != 0) {
    return fail_os("flush ignore marks", errno);
  }
  return {};
}

Result<void> IgnoreMarks::forget(int fd) {
  platform::MutexLock lock(mu_);
  if (kernel_ == nullptr || fd < 0) return {};
  if (kernel_->mark(group_, FAN_MARK_REMOVE | FAN_MARK_IGNORE, FAN_OPEN_EXEC_PERM, fd, nullptr) !=
          0 &&
      errno != ENOENT) {
    return fail_os("remove an ignore mark", errno);
  }
  return {};
}

IgnoreMarks::Counts IgnoreMarks::counts() const {
  platform::MutexLock lock(mu_);
  return counts_;
}

}  // namespace tervak::exec
