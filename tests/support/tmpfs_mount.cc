/*
 * Mounts a private tmpfs for a test and runs programs under a deadline, telling a failed exec from
 * a program's own exit. The mount lives inside a temporary directory and counts only once its
 * device number differs from its parent's. Running a program needs no mount: it forks, polls the
 * child and then reads a pipe for an exec error.
 */
#include "support/tmpfs_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tervak::testing {

TmpfsMount::TmpfsMount() : path_(dir_ / "mnt") {
  if (::mkdir(path_.c_str(), 0755) != 0) return;
  if (::mount("tervak-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0755") !=
      0) {
    return;
  }
  // Only a file system of our own may ever be marked: make sure this is one.
  struct stat self {
  }, parent{};
  if (::stat(path_.c_str(), &self) != 0 || ::stat(dir_.path().c_str(), &parent) != 0 ||
      self.st_dev == parent.st_dev) {
    ::umount2(path_.c_str(), MNT_DETACH);
    return;
  }
  // Set last, so after any early return the destructor has nothing to unmount.
  mounted_ = true;
}

// This body runs before dir_ is destroyed, so the tmpfs is detached before the directory tree is
// removed.
TmpfsMount::~TmpfsMount() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void copy_file(const std::string& from, const std::string& to, int mode) {
  write_file(to, read_file(from), mode);
}

RunOutcome run_program(const std::string& path, const std::string& arg, int timeout_s) {
  int fds[2];
  // Close-on-exec makes a successful exec shut the child's write end, so the parent reads end of
  // file; a failed exec sends its errno instead.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    if (arg.empty()) argv[1] = nullptr;
    ::execv(path.c_str(), argv);
    int err = errno;
    (void)!::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  RunOutcome out;
  int status = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    // WNOHANG returns 0 while the child runs, which lets the loop check the deadline between 5 ms
    // sleeps.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > give_up) {
      out.timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int err = 0;
  if (::read(fds[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err)) out.exec_errno = err;
  ::close(fds[0]);
  // A program exiting with 3 gives 3; one killed by a signal keeps -1, as does a failed exec,
  // whose 127 is not reported.
  if (!out.timed_out && out.exec_errno == 0 && WIFEXITED(status)) {
    out.exit_status = WEXITSTATUS(status);
  }
  return out;
}

}  // namespace tervak::testing
