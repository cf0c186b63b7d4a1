// Digest-cache helpers for tests over real files: a cache clock moved ahead so that files the
// test has just written count as settled (the kernel's handles and times stay real), and a
// rewrite in place that keeps the size and puts the old times back, so that only the
// status-change time can tell.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ident/digest_cache.h"

namespace tervak::testing {

class SettledClockSys : public ident::DigestCacheSys {
 public:
  Result<struct statfs> fstatfs(int fd) override {
    return ident::real_digest_cache_sys().fstatfs(fd);
  }
  Result<Handle> handle_of(int fd) override { return ident::real_digest_cache_sys().handle_of(fd); }
  int64_t now_ns() override { return ident::real_digest_cache_sys().now_ns() + kAheadNs; }
  static constexpr int64_t kAheadNs = 60'000'000'000;
};

// Whether the file system of `path` (an existing file) gives handles, without which nothing is
// ever cached there.
inline bool gives_handles(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ident::real_digest_cache_sys().handle_of(fd).has_value();
  ::close(fd);
  return ok;
}

// Overwrites `path` in place with `contents` of the same size, then puts its access and
// modification times back. Waits first until the kernel's coarse clock has passed the file's
// status-change time, so the write is bound to stamp a new one (what the cache's settling
// window guarantees outside the tests).
inline void rewrite_in_place(const std::string& path, const std::string& contents) {
  struct stat old_st {};
  ASSERT_EQ(::stat(path.c_str(), &old_st), 0) << path;
  ASSERT_EQ(static_cast<size_t>(old_st.st_size), contents.size());
  const int64_t old_ctime = old_st.st_ctim.tv_sec * 1'000'000'000LL + old_st.st_ctim.tv_nsec;
  for (;;) {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    if (t.tv_sec * 1'000'000'000LL + t.tv_nsec > old_ctime) break;
    ::usleep(1000);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, contents.data(), contents.size(), 0),
            static_cast<ssize_t>(contents.size()));
  ::close(fd);
  const struct timespec times[2] = {old_st.st_atim, old_st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat new_st {};
  ASSERT_EQ(::stat(path.c_str(), &new_st), 0);
  ASSERT_EQ(new_st.st_size, old_st.st_size);
  ASSERT_EQ(new_st.st_mtim.tv_sec, old_st.st_mtim.tv_sec);
  ASSERT_EQ(new_st.st_mtim.tv_nsec, old_st.st_mtim.tv_nsec);
}

}  // namespace tervak::testing
