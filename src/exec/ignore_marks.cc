#include "exec/ignore_marks.h"

#include <fcntl.h>
#include <sys/fanotify.h>

#include <cerrno>
#include <utility>

#include "exec/fanotify.h"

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
  // The group's marks go with it. What the witness still holds is checked in vain, never
  // wrongly: the files were vouched for when marked, and nothing asks about them any more.
}

Result<void> IgnoreMarks::set_enabled(bool enabled, IgnoreWitness* witness) {
  platform::MutexLock lock(mu_);
  if (enabled) {
    if (witness == nullptr) return fail("ignore marks need the hook that checks marked files");
    witness_ = witness;
    enabled_ = true;
    return {};
  }
  const bool was = std::exchange(enabled_, false);
  if (!was) return {};
  Result<void> flushed = flush_locked();
  // The witness goes with the hook; a mark the flush could not take back goes with the group.
  if (flushed) witness_ = nullptr;
  return flushed;
}

bool IgnoreMarks::enabled() const {
  platform::MutexLock lock(mu_);
  return enabled_;
}

Result<bool> IgnoreMarks::ignore(int fd, uint64_t judged_in) {
  platform::MutexLock lock(mu_);
  if (!enabled_ || kernel_ == nullptr || witness_ == nullptr || fd < 0) return false;
  // Read under the lock `flush` takes: an advance before this point is seen here, and one after
  // it is followed by a flush that waits for this mark and removes it.
  if (judged_in != generation_.current()) {
    ++counts_.stale;
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_os("status of a file to mark", errno);
  // The witness first: from the mark on, the kernel asks nobody else about this file.
  TERVAK_TRY_CTX(witness_->vouch(st), "vouch for a file to mark");
  witnessed_.insert({static_cast<int64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  witnessed_count_.store(witnessed_.size());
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
  if (auto flushed = drop_inode_marks(*kernel_, group_); !flushed) {
    // The witness keeps every file: some may still be marked.
    return fail(std::move(flushed).error().context("flush ignore marks"));
  }
  Result<void> first;
  for (auto it = witnessed_.begin(); it != witnessed_.end();) {
    const Key key = *it++;
    if (auto gone = unwitness_locked(key); !gone && first) first = std::move(gone);
  }
  return first;
}

Result<void> IgnoreMarks::unwitness_locked(const Key& key) {
  if (!witnessed_.contains(key)) return {};
  if (witness_ != nullptr) TERVAK_TRY(witness_->forget(key.first, key.second));
  witnessed_.erase(key);
  witnessed_count_.store(witnessed_.size());
  return {};
}

Result<void> IgnoreMarks::forget(int fd) {
  platform::MutexLock lock(mu_);
  if (kernel_ == nullptr || fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_os("status of a marked file", errno);
  if (kernel_->mark(group_, FAN_MARK_REMOVE | FAN_MARK_IGNORE, FAN_OPEN_EXEC_PERM, fd, nullptr) !=
          0 &&
      errno != ENOENT) {
    return fail_os("remove an ignore mark", errno);
  }
  return unwitness_locked({static_cast<int64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

Result<void> IgnoreMarks::asked(int64_t dev, uint64_t ino) {
  if (witnessed_count_.load() == 0) return {};
  platform::MutexLock lock(mu_);
  return unwitness_locked({dev, ino});
}

bool IgnoreMarks::witnessed(int64_t dev, uint64_t ino) const {
  if (witnessed_count_.load() == 0) return false;
  platform::MutexLock lock(mu_);
  return witnessed_.contains({dev, ino});
}

IgnoreMarks::Counts IgnoreMarks::counts() const {
  platform::MutexLock lock(mu_);
  return counts_;
}

}  // namespace tervak::exec
