// A kernel of another version, played over the running one for the fanotify client: the group,
// its marks and its events are real (on a tmpfs the test mounted), and what differs is scripted
// on top:
// - `old_kernel`: fanotify_init refuses FAN_REPORT_FD_ERROR with EINVAL, as kernels before it do;
// - `fail_opens_of`: the kernel cannot open one file for the agent (as a FUSE daemon refusing it
//   makes it), so it denies each exec of that file itself and reports the open's error: in the
//   event, with FAN_REPORT_FD_ERROR; otherwise as the error of the read, and only when the event
//   comes first in that read (the events before it are returned and the error is lost);
// - `fail_reads`: every read fails with an error, the group gone with it or still there;
// - `mark_only_under`: marks outside one directory are taken as made but never reach the kernel,
//   so a client that marks every file system it sees marks only the test's own.
//
// Header only: only the tests that link the exec layer include it.
#pragma once

#include <errno.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "exec/fanotify_calls.h"

namespace tervak::testing {

class ScriptedFanotify final : public exec::FanotifyCalls {
 public:
  bool old_kernel = false;

  void fail_opens_of(const std::string& path, int error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    std::lock_guard lock(mu_);
    doomed_ino_ = st.st_ino;
    doomed_error_ = error;
  }
  void fail_reads(int error, bool group_gone) {
    std::lock_guard lock(mu_);
    read_error_ = error;
    group_gone_ = group_gone;
  }
  // Opens refused so far.
  int refused_opens() {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // Answers the client wrote so far.
  int answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }

  void mark_only_under(std::string dir) {
    std::lock_guard lock(mu_);
    mark_under_ = std::move(dir);
  }
  // Waits until `point` has been marked `times` times in all; false after 30 seconds.
  bool wait_marked(const std::string& point, size_t times) {
    std::unique_lock lock(mu_);
    return marked_cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t n = 0;
      for (const auto& p : marked_) n += p == point;
      return n >= times;
    });
  }

  int mark(int group, unsigned int flags, uint64_t mask, int dirfd, const char* path) override {
    {
      std::lock_guard lock(mu_);
      if (path != nullptr && !mark_under_.empty()) {
        if (!std::string(path).starts_with(mark_under_ + "/")) return 0;
      }
    }
    const int r = FanotifyCalls::mark(group, flags, mask, dirfd, path);
    if (r == 0 && path != nullptr && (flags & FAN_MARK_ADD)) {
      std::lock_guard lock(mu_);
      marked_.push_back(path);
      marked_cv_.notify_all();
    }
    return r;
  }

  int init(unsigned int flags, unsigned int event_f_flags) override {
    if (old_kernel && (flags & exec::kFanReportFdError)) {
      errno = EINVAL;
      return -1;
    }
    const int fd = FanotifyCalls::init(flags, event_f_flags);
    std::lock_guard lock(mu_);
    fd_errors_ = (flags & exec::kFanReportFdError) != 0;
    return fd;
  }

  ssize_t read(int group, void* buf, size_t len) override {
    std::lock_guard lock(mu_);
    if (read_error_ != 0) {
      errno = read_error_;
      return -1;
    }
    // As the kernel does, one event at a time until the buffer is full or the queue empty.
    auto* out = static_cast<char*>(buf);
    size_t copied = 0;
    fanotify_event_metadata meta{};
    while (len - copied >= sizeof meta) {
      const ssize_t n = FanotifyCalls::read(group, &meta, sizeof meta);
      if (n < 0) {
        if (copied > 0) break;
        return -1;
      }
      if (meta.fd >= 0 && doomed(meta.fd)) {
        ++refused_;
        // The kernel denies the exec it could not open the file for, and keeps nothing.
        fanotify_response r{};
        r.fd = meta.fd;
        r.response = FAN_DENY;
        (void)!FanotifyCalls::write(group, &r, sizeof r);
        ::close(meta.fd);
        if (!fd_errors_) {
          if (copied > 0) break;  // lost: the events before it are what the read returns
          errno = doomed_error_;
          return -1;
        }
        meta.fd = -doomed_error_;
      }
      std::memcpy(out + copied, &meta, sizeof meta);
      copied += sizeof meta;
    }
    return static_cast<ssize_t>(copied);
  }

  ssize_t write(int group, const void* buf, size_t len) override {
    {
      std::lock_guard lock(mu_);
      ++answers_;
    }
    return FanotifyCalls::write(group, buf, len);
  }

  bool alive(int group) override {
    {
      std::lock_guard lock(mu_);
      if (group_gone_) return false;
    }
    return FanotifyCalls::alive(group);
  }

 private:
  bool doomed(int fd) {
    struct stat st {};
    return doomed_ino_ != 0 && ::fstat(fd, &st) == 0 && st.st_ino == doomed_ino_;
  }

  std::mutex mu_;
  bool fd_errors_ = false;
  ino_t doomed_ino_ = 0;
  int doomed_error_ = 0;
  int refused_ = 0;
  int answers_ = 0;
  int read_error_ = 0;
  std::string mark_under_;
  std::vector<std::string> marked_;
  std::condition_variable marked_cv_;
  bool group_gone_ = false;
};

}  // namespace tervak::testing
