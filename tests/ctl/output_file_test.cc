/*
 * Checks that writing an output file either succeeds with the requested mode and content or fails
 * with a complete error chain and no stray names. The tests work in a real temporary directory and
 * list it afterwards, so a leftover staging file shows up as an extra entry. Plain cases use the
 * real file system, while failure cases put FaultyFs in front of it, which passes calls through
 * except for the one chosen to fail.
 */
#include "ctl/output_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace tervak::ctl {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::names_in;
using testing::mode_of;
using testing::write_file;

// Fails the chosen call with an OS error; the directory flush is told apart from the file's.
class FaultyFs : public platform::ForwardingFs {
 public:
  enum class Fail { kNone, kFchmod, kWrite, kFsync, kClose, kRename, kDirFsync };
  explicit FaultyFs(Fail f) : ForwardingFs(platform::real_fs()), fail_(f) {}

  // A successful open with O_DIRECTORY marks its descriptor as the directory's, which is how fsync
  // and close later tell the two kinds apart.
  Result<int> sys_open(const std::string& p, int flags, mode_t m) override {
    auto fd = ForwardingFs::sys_open(p, flags, m);
    if (fd && (flags & O_DIRECTORY)) dir_fd_ = *fd;
    return fd;
  }
  Result<void> fchmod(int fd, mode_t m) override {
    if (fail_ == Fail::kFchmod) return std::unexpected(Error::os(EPERM));
    return base_.fchmod(fd, m);
  }
  Result<size_t> write(int fd, std::span<const std::byte> b) override {
    if (fail_ == Fail::kWrite) return std::unexpected(Error::os(ENOSPC));
    return base_.write(fd, b);
  }
  Result<void> fsync(int fd) override {
    if (fail_ == Fail::kFsync && fd != dir_fd_) return std::unexpected(Error::os(EIO));
    if (fail_ == Fail::kDirFsync && fd == dir_fd_) return std::unexpected(Error::os(EIO));
    return base_.fsync(fd);
  }
  Result<void> close(int fd) override {
    // The real close runs before the error is injected, so a simulated failure does not leak the
    // descriptor.
    auto r = base_.close(fd);
    if (fail_ == Fail::kClose && fd != dir_fd_) return std::unexpected(Error::os(EIO));
    return r;
  }
  Result<void> sys_rename(const std::string& a, const std::string& b) override {
    if (fail_ == Fail::kRename) return std::unexpected(Error::os(EXDEV));
    return ForwardingFs::sys_rename(a, b);
  }

 private:
  Fail fail_;
  // Until a directory is opened, -1 matches no valid descriptor and fsync and close treat what
  // they get as the file's. The number is kept after the directory is closed, so give each write
  // its own FaultyFs.
  int dir_fd_ = -1;
};

TEST(OutputFile, WritesWithTheExactModeWhateverTheUmask) {
  TempDir dir;
  // Under 0077 a mode passed to open alone would shrink from 0644 to 0600; the later umask of 0
  // would expose a file created with bits beyond 0600.
  const mode_t old = ::umask(0077);
  ASSERT_TRUE(write_output(platform::real_fs(), dir / "a.pub", "public", 0644, Replace::kNever));
  ::umask(0);
  ASSERT_TRUE(write_output(platform::real_fs(), dir / "a.key", "secret", 0600, Replace::kNever));
  ::umask(old);
  EXPECT_EQ(mode_of(dir / "a.pub"), 0644u);
  EXPECT_EQ(mode_of(dir / "a.key"), 0600u);
  EXPECT_EQ(read_file(dir / "a.key"), "secret");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.key", "a.pub"}));
}

TEST(OutputFile, NeverReplacesWhenAskedNotTo) {
  TempDir dir;
  write_file(dir / "a.key", "old", 0600);
  auto r = write_output(platform::real_fs(), dir / "a.key", "new", 0600, Replace::kNever);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir / "a.key" + " exists; refusing to overwrite it");
  EXPECT_EQ(r.error().kind(), ErrorKind::kAlreadyExists);
  EXPECT_EQ(read_file(dir / "a.key"), "old");
  // A dangling link counts as existing, and is not written through.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "b.key").c_str()), 0);
  // Following the link would create "elsewhere", which the listing below would reveal.
  EXPECT_FALSE(write_output(platform::real_fs(), dir / "b.key", "new", 0600, Replace::kNever));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.key", "b.key"}));

  ASSERT_TRUE(write_output(platform::real_fs(), dir / "a.key", "new", 0600, Replace::kAllowed));
  EXPECT_EQ(read_file(dir / "a.key"), "new");
}

TEST(OutputFile, AFailureAtAnyStepLeavesNothingBehind) {
  using Fail = FaultyFs::Fail;
  const struct {
    Fail fail;
    std::vector<std::string> tail;  // the error chain after "write {path}"
  } cases[] = {
      {Fail::kFchmod, {"Operation not permitted (os error 1)"}},
      {Fail::kWrite, {"No space left on device (os error 28)"}},
      {Fail::kFsync, {"Input/output error (os error 5)"}},
      {Fail::kClose, {"Input/output error (os error 5)"}},
      {Fail::kRename, {"rename into {target}", "Invalid cross-device link (os error 18)"}},
  };
  // Both replace modes must fail alike, including with the rename error, so neither may bypass
  // sys_rename. kDirFsync is absent because it strikes once the target is already in place.
  for (const Replace replace : {Replace::kAllowed, Replace::kNever}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.fail));
      TempDir dir;
      const std::string target = dir / "policy.tvk";
      FaultyFs fs(c.fail);
      auto r = write_output(fs, target, "bundle", 0644, replace);
      ASSERT_FALSE(r);
      std::vector<std::string> chain = {"write " + target};
      // Taken by value because the placeholder is swapped for the real path, which differs for
      // each TempDir.
      for (std::string t : c.tail) {
        if (t == "rename into {target}") t = "rename into " + target;
        chain.push_back(t);
      }
      EXPECT_EQ(r.error().chain(), chain);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
    }
  }
}

TEST(OutputFile, AnUnflushedDirectoryIsReportedButTheCompleteFileStays) {
  TempDir dir;
  FaultyFs fs(FaultyFs::Fail::kDirFsync);
  auto r = write_output(fs, dir / "policy.tvk", "bundle", 0644, Replace::kAllowed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"write " + dir / "policy.tvk", "flush " + dir.path(),
                                      "Input/output error (os error 5)"}));
  // The directory flush comes after the rename, so an error from write_output does not prove that
  // the target is unchanged.
  EXPECT_EQ(read_file(dir / "policy.tvk"), "bundle");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"policy.tvk"});
}

TEST(OutputFile, StagedButUncommittedFilesAreRemoved) {
  TempDir dir;
  {
    auto staged =
        StagedFile::stage(platform::real_fs(), dir / "x", std::span<const uint8_t>(), 0600);
    ASSERT_TRUE(staged);
    // An empty span still creates a file. Its staging name is left open here, so just the count is
    // checked; leaving the scope destroys the uncommitted object and must remove the file.
    EXPECT_EQ(names_in(dir.path()).size(), 1u);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(dir_of("a/b/c"), "a/b");
  EXPECT_EQ(dir_of("c"), ".");
  EXPECT_EQ(dir_of("/c"), "/");
  EXPECT_EQ(base_of("a/b/c"), "c");
}

}  // namespace
}  // namespace tervak::ctl
