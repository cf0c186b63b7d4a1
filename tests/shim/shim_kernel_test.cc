// The shim's C interface on the real kernel, marking only a tmpfs the test mounts for itself.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "shim/tervak_shim.h"
#include "support/tmpfs_mount.h"

namespace {

using tervak::testing::run_program;

std::atomic<int> g_calls{0};
std::atomic<int> g_fd_mismatch{0};

// Denies the file named deny_me; checks that the descriptor offered is the file described.
int decide(const tervak_exec_t* r) {
  g_calls.fetch_add(1);
  int fd = tervak_es_exec_fd(r);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_ino != r->ino ||
      static_cast<int64_t>(st.st_dev) != r->dev) {
    g_fd_mismatch.fetch_add(1);
  }
  return std::string(r->path).ends_with("/deny_me") ? 0 : 1;
}

TEST(ShimKernel, DeniesByCallbackOnAMountOfItsOwn) {
  tervak::testing::TmpfsMount mnt;
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs of our own";
  tervak::testing::copy_file("/bin/true", mnt / "deny_me");
  tervak::testing::copy_file("/bin/true", mnt / "allow_me");
  ASSERT_EQ(::setenv("TERVAK_FANOTIFY_MOUNTS", mnt.path().c_str(), 1), 0);
  int rc = tervak_es_start(&decide, 0);
  ::unsetenv("TERVAK_FANOTIFY_MOUNTS");
  if (rc == TERVAK_ES_ERR_NOT_PRIVILEGED || rc == TERVAK_ES_ERR_INVALID_ARGUMENT) {
    GTEST_SKIP() << "no fanotify permission events here (" << rc << ")";
  }
  ASSERT_EQ(rc, TERVAK_ES_OK);

  EXPECT_EQ(run_program(mnt / "deny_me").exec_errno, EPERM);
  EXPECT_EQ(run_program(mnt / "allow_me").exit_status, 0);
  EXPECT_EQ(run_program(mnt / "allow_me").exit_status, 0);  // asked again: nothing is cached
  EXPECT_EQ(g_calls.load(), 3);
  EXPECT_EQ(g_fd_mismatch.load(), 0);

  tervak_es_stop();
  // Stopped and unsubscribed: nothing is asked any more.
  EXPECT_EQ(run_program(mnt / "deny_me").exit_status, 0);
  EXPECT_EQ(g_calls.load(), 3);
}

}  // namespace
