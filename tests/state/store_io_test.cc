/*
 * Exercises atomic replacement and size-capped reading of state files, using real files in
 * temporary directories. Failures that are hard to provoke on a real disk come from file system
 * wrappers, which inject an error or a false size and forward the rest to the real system. The
 * write tests check both the order of the system calls and what remains on disk after a failure.
 * The read tests check which kinds of file are refused, with which error, and where the size limit
 * falls.
 */
#include "state/store_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tervak::state {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Records the calls write_atomic makes (by path) and fails the one it is told to.
class ScriptedFs final : public platform::ForwardingFs {
 public:
  ScriptedFs() : ForwardingFs(platform::real_fs()) {}

  // An empty optional lets the step go through. A set one fails every call of that kind, so the
  // first such call, on the temporary file, is the one that stops the write.
  std::optional<int> open_errno, write_errno, fsync_errno, rename_errno, close_errno;
  // Reports success with zero bytes taken, which a write loop must turn into an error or it would
  // never end.
  bool zero_write = false;
  std::vector<std::string> calls;

  // The call is logged before it can fail, and a scripted failure returns before the real open, so
  // no file is created.
  Result<int> sys_open(const std::string& p, int f, mode_t m) override {
    calls.push_back("open " + p);
    if (open_errno) return std::unexpected(Error::os(*open_errno));
    auto fd = ForwardingFs::sys_open(p, f, m);
    // Later calls carry only a descriptor, so its path is kept here. The system may reuse a closed
    // number, for instance for the directory after the temporary file, and this assignment then
    // replaces the old path.
    if (fd) paths_[*fd] = p;
    return fd;
  }
  Result<size_t> write(int fd, std::span<const std::byte> b) override {
    calls.push_back("write " + paths_[fd]);
    if (write_errno) return std::unexpected(Error::os(*write_errno));
    if (zero_write) return size_t{0};
    return base_.write(fd, b);
  }
  Result<void> fsync(int fd) override {
    calls.push_back("fsync " + paths_[fd]);
    if (fsync_errno) return std::unexpected(Error::os(*fsync_errno));
    return base_.fsync(fd);
  }
  Result<void> close(int fd) override {
    calls.push_back("close " + paths_[fd]);
    // The real close runs even when an error is scripted, so the descriptor isn't leaked in the
    // failing case.
    auto r = base_.close(fd);
    if (close_errno) return std::unexpected(Error::os(*close_errno));
    return r;
  }
  Result<void> sys_rename(const std::string& a, const std::string& b) override {
    calls.push_back("rename " + a + " " + b);
    if (rename_errno) return std::unexpected(Error::os(*rename_errno));
    return ForwardingFs::sys_rename(a, b);
  }

 private:
  std::map<int, std::string> paths_;
};

TEST(WriteAtomic, ReplacesTheFileDurablyInOrder) {
  TempDir dir;
  // The old file starts as 0644 so that the 0600 check below shows the mode comes from the new
  // file and isn't inherited.
  write_file(dir / "replay.json", "old", 0644);
  ScriptedFs fs;
  ASSERT_TRUE(write_atomic(dir.path(), "replay.json", std::string_view("new"), fs));

  EXPECT_EQ(read_file(dir / "replay.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "replay.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(::access((dir / ".replay.json.tmp").c_str(), F_OK), 0);

  const std::string tmp = dir / ".replay.json.tmp";
  // The file is flushed before it is renamed into place, and the directory after.
  const std::vector<std::string> want = {"open " + tmp,
                                         "write " + tmp,
                                         "fsync " + tmp,
                                         "close " + tmp,
                                         "rename " + tmp + " " + (dir / "replay.json"),
                                         "open " + dir.path(),
                                         "fsync " + dir.path(),
                                         "close " + dir.path()};
  // Comparing the full list makes an extra, missing or reordered call fail. It also expects the
  // three bytes to go out in a single write.
  EXPECT_EQ(fs.calls, want);
}

TEST(WriteAtomic, AFailedStepLeavesTheOldFileWhole) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer, so each row can set its own
    // failure on a fresh ScriptedFs.
    void (*arm)(ScriptedFs&);
    const char* want;  // substring of the error chain
  } cases[] = {
      {"open fails", [](ScriptedFs& f) { f.open_errno = EACCES; }, "open "},
      {"write fails", [](ScriptedFs& f) { f.write_errno = EIO; }, "Input/output error"},
      {"disk full", [](ScriptedFs& f) { f.write_errno = ENOSPC; }, "No space left on device"},
      {"write accepts nothing", [](ScriptedFs& f) { f.zero_write = true; },
       "failed to write whole buffer"},
      {"flush fails", [](ScriptedFs& f) { f.fsync_errno = EIO; }, "flush "},
      {"close reports a deferred error", [](ScriptedFs& f) { f.close_errno = EIO; }, "close "},
      {"rename fails", [](ScriptedFs& f) { f.rename_errno = EXDEV; }, "rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "replay.json", "old");
    ScriptedFs fs;
    c.arm(fs);
    auto r = write_atomic(dir.path(), "replay.json", std::string_view("new content"), fs);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().one_line().find(c.want), std::string::npos) << r.error().one_line();
    // In every row the error comes before the real rename, so the target must still hold its first
    // content.
    EXPECT_EQ(read_file(dir / "replay.json"), "old");
  }
}

TEST(WriteAtomic, NextWriteTruncatesALeftoverTemporaryFile) {
  TempDir dir;
  // The leftover is longer than the new content on purpose: without truncation, "short" would be
  // followed by 95 stale x characters.
  write_file(dir / ".replay.json.tmp", std::string(100, 'x'), 0644);
  ASSERT_TRUE(write_atomic(dir.path(), "replay.json", std::string_view("short")));
  EXPECT_EQ(read_file(dir / "replay.json"), "short");
}

TEST(WriteAtomic, RefusesToWriteThroughAPlantedTemporaryPath) {
  TempDir dir;
  write_file(dir / "victim", "precious");
  // Opening the temporary path without refusing symlinks would overwrite the victim through the
  // link.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / ".replay.json.tmp").c_str()), 0);
  EXPECT_FALSE(write_atomic(dir.path(), "replay.json", std::string_view("x")));
  EXPECT_EQ(read_file(dir / "victim"), "precious");
  // access follows links, so this would also notice the planted link having been renamed into
  // place.
  EXPECT_NE(::access((dir / "replay.json").c_str(), F_OK), 0);

  TempDir dir2;
  // Opening a FIFO for writing normally blocks until a reader appears, and none ever does here.
  ASSERT_EQ(::mkfifo((dir2 / ".replay.json.tmp").c_str(), 0600), 0);
  alarm(20);  // a blocking open would hang the test: die loudly instead
  EXPECT_FALSE(write_atomic(dir2.path(), "replay.json", std::string_view("x")));
  alarm(0);
}

TEST(ReadStateCapped, ReadsRegularFilesAndRefusesEverythingElse) {
  TempDir dir;
  write_file(dir / "plain", "{\"format\":2}");
  write_file(dir / "target", "{}");
  // The link points to a regular file that would be readable by itself, so the refusal can only be
  // due to the link.
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "subdir").c_str(), 0700), 0);

  auto got = read_state_capped(dir / "plain");
  ASSERT_TRUE(got.has_value()) << got.error().one_line();
  EXPECT_EQ(std::string(got->begin(), got->end()), "{\"format\":2}");

  auto missing = read_state_capped(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  // A missing file has its own kind, distinct from the kInvalidInput given for a path of the wrong
  // type.
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);

  auto link = read_state_capped(dir / "link");
  ASSERT_FALSE(link.has_value());
  // ELOOP is what open reports when told not to follow a final symlink.
  EXPECT_EQ(link.error().os_errno(), ELOOP);

  // Opening a FIFO for reading can block as well, so SIGALRM ends the process after 20 seconds
  // unless the alarm is cancelled below.
  alarm(20);
  for (const char* name : {"fifo", "subdir"}) {
    SCOPED_TRACE(name);
    auto r = read_state_capped(dir / name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), (dir / name) + " is not a regular file");
    EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidInput);
  }
  alarm(0);
}

TEST(ReadStateCapped, BoundsTheSize) {
  TempDir dir;
  const std::string at_cap = dir / "at_cap";
  const std::string over = dir / "over";
  // The two sizes sit on either side of the limit: exactly kStateCap bytes are accepted, one more
  // is refused.
  for (const auto& [path, size] : {std::pair{at_cap, kStateCap}, std::pair{over, kStateCap + 1}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse
    ::close(fd);
  }
  auto ok = read_state_capped(at_cap);
  ASSERT_TRUE(ok.has_value()) << ok.error().one_line();
  EXPECT_EQ(ok->size(), kStateCap);

  auto big = read_state_capped(over);
  ASSERT_FALSE(big.has_value());
  // The number is spelled out in the text, so changing kStateCap means updating this line too.
  EXPECT_EQ(big.error().message(), over + " is over the 16777216-byte state cap");
  EXPECT_EQ(big.error().kind(), ErrorKind::kInvalidData);
}

// A file that grows after its size was taken is still bounded by the read.
TEST(ReadStateCapped, AFileGrowingWhileReadIsStillBounded) {
  class GrowingFs final : public platform::ForwardingFs {
   public:
    GrowingFs() : ForwardingFs(platform::real_fs()) {}
    Result<struct stat> fstat(int fd) override {
      auto st = base_.fstat(fd);
      // The real file is kStateCap + 4096 bytes, but a reported 10 passes any check on the size.
      // Only a limit on the bytes actually read can refuse it.
      if (st) st->st_size = 10;  // what it was when looked at
      return st;
    }
  } fs;
  TempDir dir;
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kStateCap + 4096)), 0);
  ::close(fd);
  auto r = read_state_capped(dir / "f", fs);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("state cap"), std::string::npos);
}

TEST(JoinPath, UsesOneSlash) {
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  // A trailing slash on the directory isn't doubled.
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  // An empty directory yields a relative name; adding the slash anyway would point at the root.
  EXPECT_EQ(join_path("", "b"), "b");
}

}  // namespace
}  // namespace tervak::state
