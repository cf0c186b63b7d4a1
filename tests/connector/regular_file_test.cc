/*
 * Checks the open and capped read of a file that must be regular. The calls go through CountingFs,
 * which passes them to the real file system while it counts descriptors and reads and can make
 * fstat or read fail. The tests follow the steps in order: open, status check, then read, each
 * with its own error context. A failure at any of these steps must leave no descriptor open, which
 * the balance in open_fds shows.
 */
#include "connector/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include "support/temp_dir.h"

namespace tervak::connector {
namespace {

using testing::TempDir;
using testing::write_file;

// Counts what passes through, and fails the calls a test asks to fail.
class CountingFs : public platform::ForwardingFs {
 public:
  CountingFs() : ForwardingFs(platform::real_fs()) {}

  // Only a successful open counts, as a failed one leaves nothing to close.
  Result<int> sys_open(const std::string& p, int f, mode_t m) override {
    auto r = ForwardingFs::sys_open(p, f, m);
    if (r) ++open_fds;
    return r;
  }
  Result<void> close(int fd) override {
    --open_fds;
    return base_.close(fd);
  }
  // The attempt is counted before the injected failure, so a count of zero proves that read was
  // not even tried. bytes_read grows by what was really delivered.
  Result<size_t> read(int fd, std::span<std::byte> b) override {
    ++reads;
    if (read_errno != 0) return std::unexpected(Error::os(read_errno));
    auto n = base_.read(fd, b);
    if (n) bytes_read += *n;
    return n;
  }
  Result<struct stat> fstat(int fd) override {
    if (fstat_errno != 0) return std::unexpected(Error::os(fstat_errno));
    return base_.fstat(fd);
  }

  // Opens minus closes: above zero is a leaked descriptor, below zero a close too many.
  int open_fds = 0;
  int reads = 0;
  size_t bytes_read = 0;
  // Zero means no fault, here and in fstat_errno; another value is returned as the error of each
  // such call.
  int read_errno = 0;
  int fstat_errno = 0;
};

TEST(OpenRegular, AbsentFileIsNotAnError) {
  TempDir dir;
  CountingFs fs;
  auto opened = open_regular(fs, dir / "policy.tvk");
  ASSERT_TRUE(opened) << opened.error().one_line();
  EXPECT_FALSE(*opened);
  auto read = read_regular_capped(fs, dir / "policy.tvk");
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_FALSE(*read);
}

TEST(OpenRegular, RefusesSymbolicLinkWithOpenContext) {
  TempDir dir;
  write_file(dir / "real.tvk", "bundle");
  ASSERT_EQ(::symlink((dir / "real.tvk").c_str(), (dir / "policy.tvk").c_str()), 0);
  CountingFs fs;
  auto r = read_regular_capped(fs, dir / "policy.tvk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (dir / "policy.tvk"));
  // The message names only the path, yet the system's error number can still be read through the
  // context.
  EXPECT_EQ(r.error().os_errno(), ELOOP);
  EXPECT_EQ(fs.reads, 0);
}

TEST(OpenRegular, MissingDirectoryComponentIsAnError) {
  TempDir dir;
  // A regular file stands where a directory is needed, so the open fails with ENOTDIR. That must
  // not be taken for the plain absence of the bundle.
  write_file(dir / "file", "x");
  CountingFs fs;
  auto r = open_regular(fs, dir / "file/policy.tvk");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (dir / "file/policy.tvk"));
}

// The kind of file is known only once it is open, so a refusal has to close the descriptor again,
// and has to come before the first read.
TEST(OpenRegular, RefusesEveryNonRegularFileAndClosesIt) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string paths[] = {dir / "dir", dir / "fifo", "/dev/null"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    CountingFs fs;
    // A FIFO without a writer would block a plain open forever: run it aside and give up on
    // it (releasing it with a writer) rather than hang the test.
    auto pending = std::async(std::launch::async, [&] { return read_regular_capped(fs, path); });
    if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      // Opening the write end lets a reader stuck in open go on. Without that the test would hang
      // even after giving up, because the future from std::async waits for its thread when
      // destroyed. O_NONBLOCK makes this open fail at once if no reader is there.
      int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      pending.wait();
      if (w >= 0) ::close(w);
      FAIL() << "open blocked";
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), path + " is not a regular file");
    // A single entry: the refusal is the reader's own decision, with no system error beneath it.
    EXPECT_EQ(r.error().chain().size(), 1u);
    EXPECT_EQ(fs.reads, 0);
    EXPECT_EQ(fs.open_fds, 0);
  }
}

// A file of exactly 4194304 bytes passes. Telling it from a longer one takes one more byte, so up
// to 4194305 may be read, even from the last case's 12582912.
TEST(ReadRegularCapped, ReadsUpToTheCapAndRefusesOneByteMore) {
  struct Case {
    const char* name;
    size_t size;
    bool ok;
  } cases[] = {
      {"empty", 0, true},
      {"small", 100, true},
      {"exactly the cap", kBundleCapBytes, true},
      {"one byte over", kBundleCapBytes + 1, false},
      {"far over", 3 * kBundleCapBytes, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "update.tvk";
    std::string content(c.size, '\0');
    // Byte i is i * 7 modulo 256, so byte 37 holds 259 - 256 = 3. Neighbouring bytes differ, and
    // content shifted by a few bytes would not compare equal.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write_file(path, content);
    CountingFs fs;
    auto r = read_regular_capped(fs, path);
    // Never more than the cap and one byte, whatever the file holds.
    EXPECT_LE(fs.bytes_read, kBundleCapBytes + 1);
    EXPECT_EQ(fs.open_fds, 0);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().one_line();
      ASSERT_TRUE(*r);
      // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of content.
      EXPECT_TRUE(**r == content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), path + " is over the 4194304-byte cap");
    }
  }
}

TEST(ReadRegularCapped, SystemCallFailuresCarryTheirContext) {
  TempDir dir;
  const std::string path = dir / "policy.tvk";
  write_file(path, "bundle");
  {
    CountingFs fs;
    // The open has already succeeded when this fails, so the descriptor must be closed on the
    // error path.
    fs.fstat_errno = EIO;
    auto r = read_regular_capped(fs, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"stat " + path, "Input/output error (os error 5)"}));
    EXPECT_EQ(fs.open_fds, 0);
  }
  {
    CountingFs fs;
    fs.read_errno = EIO;
    auto r = read_regular_capped(fs, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"read " + path, "Input/output error (os error 5)"}));
    EXPECT_EQ(fs.open_fds, 0);
  }
}

TEST(ReadCapped, UsesTheGivenCap) {
  TempDir dir;
  const std::string path = dir / "requests.jsonl";
  write_file(path, "0123456789");
  // The file holds ten bytes: a cap of 10 just fits, a cap of 9 is one short.
  for (size_t cap : {10u, 9u}) {
    SCOPED_TRACE(cap);
    // Opened anew for each cap, since the first read leaves the offset at the end of the file. The
    // test closes the descriptor itself.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto r = read_capped(platform::real_fs(), fd, path, cap);
    ::close(fd);
    if (cap == 10) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "0123456789");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), path + " is over the 9-byte cap");
    }
  }
}

}  // namespace
}  // namespace tervak::connector
