// Helpers for tests against the real kernel's exec authorisation: a tmpfs the test mounts for
// itself (the only file system such a test may ever mark), copies of programs onto it, and a
// way to run a program and see how its exec ended.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace tervak::testing {

// A tmpfs mounted on a fresh directory inside a temporary directory, unmounted when the object
// goes. `mounted()` is false when the mount failed (not root, no mount permission): skip then.
class TmpfsMount {
 public:
  TmpfsMount();
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  TempDir dir_;
  std::string path_;
  bool mounted_ = false;
};

// Copies a file byte for byte and gives the copy `mode`; aborts the test on failure.
void copy_file(const std::string& from, const std::string& to, int mode = 0755);

// How running a program ended: its exit status, or the errno of a failed exec.
struct RunOutcome {
  int exit_status = -1;  // -1 when the exec failed or the program did not exit normally
  int exec_errno = 0;
  bool timed_out = false;  // still running after the wait; it was killed
};

// Forks, execs `path` with `arg` as its only argument (none when empty), and waits at most
// `timeout_s` seconds.
RunOutcome run_program(const std::string& path, const std::string& arg = "", int timeout_s = 30);

}  // namespace tervak::testing
