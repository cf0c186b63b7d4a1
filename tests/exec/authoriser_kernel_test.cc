// The authoriser over the real kernel's fanotify source, marking only a tmpfs the test mounts for
// itself.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <string>

#include "exec/authoriser.h"
#include "exec/fanotify.h"
#include "support/tmpfs_mount.h"

namespace tervak::exec {
namespace {

using testing::run_program;

// Denies the file named deny_me; checks that the descriptor offered is the file described.
class DenyByName final : public ExecDecider {
 public:
  AuthResult decide(ExecRequest& req) override {
    calls.fetch_add(1);
    struct stat st {};
    const ExecFile* f = req.file;
    if (f == nullptr || f->fd < 0 || ::fstat(f->fd, &st) != 0 || st.st_ino != f->status.ino ||
        static_cast<int64_t>(st.st_dev) != f->status.dev) {
      fd_mismatch.fetch_add(1);
    }
    return f != nullptr && f->path.ends_with("/deny_me") ? AuthResult::kDeny : AuthResult::kAllow;
  }
  std::atomic<int> calls{0};
  std::atomic<int> fd_mismatch{0};
};

TEST(AuthoriserKernel, DeniesByDeciderOnAMountOfItsOwn) {
  testing::TmpfsMount mnt;
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs of our own";
  testing::copy_file("/bin/true", mnt / "deny_me");
  testing::copy_file("/bin/true", mnt / "allow_me");
  DenyByName decider;
  Authoriser authoriser(decider);
  FanotifyOptions options;
  options.mounts = std::vector<std::string>{mnt.path()};
  auto started = authoriser.start([&](ExecAuthClient::Handler handler) {
    return new_fanotify_client(std::move(handler), options);
  });
  if (!started && (started.error() == StartFailure::kNotPrivileged ||
                   started.error() == StartFailure::kInvalidArgument)) {
    GTEST_SKIP() << "no fanotify permission events here (" << static_cast<int>(started.error())
                 << ")";
  }
  ASSERT_TRUE(started);

  EXPECT_EQ(run_program(mnt / "deny_me").exec_errno, EPERM);
  EXPECT_EQ(run_program(mnt / "allow_me").exit_status, 0);
  EXPECT_EQ(run_program(mnt / "allow_me").exit_status, 0);  // asked again: nothing is cached
  EXPECT_EQ(decider.calls.load(), 3);
  EXPECT_EQ(decider.fd_mismatch.load(), 0);

  EXPECT_TRUE(authoriser.stop());
  // Stopped and unsubscribed: nothing is asked any more.
  EXPECT_EQ(run_program(mnt / "deny_me").exit_status, 0);
  EXPECT_EQ(decider.calls.load(), 3);
}

}  // namespace
}  // namespace tervak::exec
