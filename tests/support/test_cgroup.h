// A cgroup v2 group the test makes for itself under /sys/fs/cgroup/unified (or /sys/fs/cgroup
// where that is the unified hierarchy), removed when the object goes. Only the test's own child
// processes are ever moved into it; a kernel hook that refuses anything is scoped to it.
#pragma once

#include <sys/types.h>

#include <string>

namespace tervak::testing {

class TestCgroup {
 public:
  TestCgroup();
  // Removes the group; its processes must have ended (the test waits for its children).
  ~TestCgroup();
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  // False when no cgroup v2 hierarchy could be used (not root, none mounted): skip then.
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // Why it was not made.
  const std::string& why() const { return why_; }

  // Moves the calling process into the group. For a forked child only: async-signal-safe.
  bool enter_from_child() const;

 private:
  std::string path_;
  std::string procs_;  // path_/cgroup.procs, made before any fork
  std::string why_;
};

}  // namespace tervak::testing
