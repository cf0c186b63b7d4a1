/*
 * Makes a per-process cgroup v2 directory in the constructor, lets forked children join it, and
 * removes it in the destructor; a failed setup leaves only a reason behind.
 */
#include "support/test_cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

namespace tervak::testing {

namespace {

bool is_cgroup2(const char* dir) {
  struct statfs fs {};
  return ::statfs(dir, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == CGROUP2_SUPER_MAGIC;
}

}  // namespace

TestCgroup::TestCgroup() {
  const char* root = is_cgroup2("/sys/fs/cgroup/unified") ? "/sys/fs/cgroup/unified"
                     : is_cgroup2("/sys/fs/cgroup")       ? "/sys/fs/cgroup"
                                                          : nullptr;
  if (root == nullptr) {
    why_ = "no cgroup v2 hierarchy is mounted";
    return;
  }
  const std::string path = std::string(root) + "/tervak-test-" + std::to_string(::getpid());
  if (::mkdir(path.c_str(), 0755) != 0) {
    why_ = "cannot make a cgroup: " + std::string(std::strerror(errno));
    return;
  }
  // Set only once mkdir has succeeded, so the destructor never removes a directory this object did
  // not make, such as one that gave EEXIST.
  path_ = path;
  procs_ = path + "/cgroup.procs";
}

TestCgroup::~TestCgroup() {
  if (!path_.empty()) ::rmdir(path_.c_str());
}

bool TestCgroup::enter_from_child() const {
  const int fd = ::open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel reads pid 0 as the writing process, so the child need not format its own pid.
  const bool ok = ::write(fd, "0", 1) == 1;
  ::close(fd);
  return ok;
}

}  // namespace tervak::testing
