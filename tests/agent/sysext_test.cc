/*
 * Tests how the enforcer recognises a start as a system extension and how it then gets its command
 * line and output from files instead of a terminal. The detection and parsing tests pass plain
 * values and touch no files. LaunchTest drives launch() through a LaunchSeam holding the log path,
 * the argument file path and two output descriptors; a good run returns the parsed arguments and
 * leaves both descriptors on the log, while a refused one is compared by its error chain. Since
 * ownership is among the things checked, the LaunchTest cases are skipped unless run as root.
 */
#include "agent/sysext.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tervak::agent::sysext {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using Args = std::vector<std::string>;

// Both conditions must hold: argc is exactly 1 and the path contains
// .systemextension/Contents/MacOS/ in that case and with the final slash. Anything else, an
// unknown path or an argc of 0 included, counts as a command line.
TEST(DetectLaunchMode, NeedsProgramNameAloneAndBundlePath) {
  const std::string bundle =
      "/Library/SystemExtensions/X/com.t.es.systemextension/Contents/MacOS/tervak-enforcer";
  struct Case {
    const char* name;
    size_t argc;
    std::optional<std::string> path;
    LaunchMode want;
  } cases[] = {
      {"bundle, no arguments", 1, bundle, LaunchMode::kSystemExtension},
      {"bundle, an argument", 2, bundle, LaunchMode::kCommandLine},
      {"bundle, empty argv", 0, bundle, LaunchMode::kCommandLine},
      {"ordinary path", 1, "/usr/local/bin/tervak-enforcer", LaunchMode::kCommandLine},
      {"unknown path", 1, std::nullopt, LaunchMode::kCommandLine},
      {"marker anywhere", 1, "x.systemextension/Contents/MacOS/", LaunchMode::kSystemExtension},
      {"marker beside invalid UTF-8", 1, "/\xff\xfe.systemextension/Contents/MacOS/\xc0t",
       LaunchMode::kSystemExtension},
      {"marker incomplete", 1, "/a.systemextension/Contents/MacOS", LaunchMode::kCommandLine},
      {"marker in other case", 1, "/a.SystemExtension/Contents/MacOS/t", LaunchMode::kCommandLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_launch_mode(c.argc, c.path), c.want);
  }
}

TEST(CurrentExecutablePath, IsThisTestProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path.has_value());
  // Tied to the name of the test binary; building these tests under another name fails here.
  EXPECT_EQ(std::filesystem::path(*path).filename(), "agent_tests");
}

TEST(ParseArgs, OneArgumentPerLine) {
  struct Case {
    const char* name;
    // A std::string rather than a C string because one case holds a NUL, and is built with its
    // length of 12 for that reason. The Unicode case splits its literal before the 5, which the
    // hex escape would otherwise take in as a further digit.
    std::string text;
    Args want_tail;
  } cases[] = {
      {"comment, empty line, padded flag", "# comment\n\n  --os-allow  \n", {"--os-allow"}},
      {"empty file", "", {}},
      {"no final newline", "--observe", {"--observe"}},
      {"CRLF line ends", "--data\r\n/x\r\n", {"--data", "/x"}},
      {"no splitting at spaces", "--data /x\n", {"--data /x"}},
      {"no quoting", "--data=\"/a b\"\n", {"--data=\"/a b\""}},
      {"comment after padding", "   # --observe\n--os-allow", {"--os-allow"}},
      {"hash inside a line", "--reader-group=a#b", {"--reader-group=a#b"}},
      {"unicode white space",
       "\xc2\xa0--max\xe3\x80\x80\n\xe2\x80\xa8"
       "5",
       {"--max", "5"}},
      {"white-space-only lines", " \t\n\r\n\v\f\n", {}},
      {"NUL bytes kept", std::string("--data\n/a\0b\n", 12), {"--data", std::string("/a\0b", 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args want = {"tervak-enforcer", "enforce"};
    want.insert(want.end(), c.want_tail.begin(), c.want_tail.end());
    EXPECT_THAT(parse_args(c.text), ElementsAreArray(want));
  }
}

// The launch sequence against a private copy of its two paths. Standard output and error are
// stood in for by two scratch descriptors, so the test process keeps its own.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and chown the argument directory";
    seam_.log_path = tmp_ / "tervak-es.log";
    seam_.args_path = args_dir_ + "/enforce.args";
    ASSERT_EQ(::mkdir(args_dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(args_dir_.c_str(), 0755), 0);  // whatever the umask
    seam_.stdout_fd = scratch_fd();
    seam_.stderr_fd = scratch_fd();
  }
  void TearDown() override {
    for (int fd : {seam_.stdout_fd, seam_.stderr_fd}) {
      // TearDown runs even when SetUp skipped, with the seam's descriptors still at their
      // defaults. The lower bound keeps it from closing the process's own standard streams, or a
      // descriptor a test has set to -1.
      if (fd > 2) ::close(fd);
    }
  }

  static int scratch_fd() {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_GT(fd, 2);
    return fd;
  }

  void write_args(const std::string& text, int mode = 0600) {
    write_file(seam_.args_path, text, mode);
  }

  // The chain of a failed launch, outermost first.
  std::vector<std::string> failure() {
    auto r = launch(seam_);
    EXPECT_FALSE(r.has_value());
    // An unexpected success yields an empty chain, so that error() is not called on a value and
    // the caller's comparison fails as well.
    if (r) return {};
    return r.error().chain();
  }

  TempDir tmp_;
  std::string args_dir_ = tmp_ / "Tervak";
  LaunchSeam seam_;
};

TEST_F(LaunchTest, ReadsArgumentsAndMovesOutputToTheLog) {
  write_file(seam_.log_path, "earlier run\n");
  write_args("# managed by the installer\n--os-allow\n--data\n/var/db/tervak\n");
  auto args = launch(seam_);
  ASSERT_TRUE(args.has_value()) << args.error().report();
  EXPECT_THAT(*args,
              ElementsAre("tervak-enforcer", "enforce", "--os-allow", "--data", "/var/db/tervak"));
  // Both descriptors started on /dev/null, so text reaching the log shows that each was
  // redirected. It must follow the earlier run's text, which truncating the log would lose, and
  // the second write must not land over the first.
  ASSERT_EQ(::write(seam_.stdout_fd, "out\n", 4), 4);
  ASSERT_EQ(::write(seam_.stderr_fd, "err\n", 4), 4);
  EXPECT_EQ(read_file(seam_.log_path), "earlier run\nout\nerr\n");
}

TEST_F(LaunchTest, CreatesTheLogPrivate) {
  write_args("");
  ASSERT_TRUE(launch(seam_).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(seam_.log_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LaunchTest, RefusesALogThatIsASymbolicLink) {
  const std::string target = tmp_ / "elsewhere";
  write_file(target, "");
  // The target exists and is writable by root, so following the link would work; the refusal must
  // come from the link. 40 is Linux's number for ELOOP.
  ASSERT_EQ(::symlink(target.c_str(), seam_.log_path.c_str()), 0);
  write_args("");
  EXPECT_THAT(failure(), ElementsAre("open " + seam_.log_path,
                                     "Too many levels of symbolic links (os error 40)"));
  EXPECT_EQ(read_file(target), "");
}

TEST_F(LaunchTest, ReportsAFailedRedirection) {
  write_args("");
  ::close(seam_.stderr_fd);
  // An invalid target makes dup2 fail, and -1 also tells TearDown there is nothing left to close.
  seam_.stderr_fd = -1;
  EXPECT_THAT(failure(), ElementsAre("dup2 onto fd -1: Bad file descriptor (os error 9)"));
}

// A process started with standard output closed gets the log file on descriptor 1 itself; the
// redirection must leave it open there.
TEST_F(LaunchTest, KeepsTheLogWhenItLandsOnATargetDescriptor) {
  write_args("");
  ::close(seam_.stdout_fd);
  // The lowest free descriptor is the one just closed, so the log file opens there.
  const int expected_log_fd = seam_.stdout_fd;
  // dup2 of a descriptor onto itself does nothing, so a launch that closed its log descriptor
  // afterwards regardless would close the output with it, and the write below would fail.
  ASSERT_TRUE(launch(seam_).has_value());
  ASSERT_EQ(::write(expected_log_fd, "still open\n", 11), 11);
  EXPECT_EQ(read_file(seam_.log_path), "still open\n");
}

TEST_F(LaunchTest, RefusesAnArgumentDirectoryOthersCanWrite) {
  write_args("--os-allow\n");
  const std::string refused = args_dir_ + " must be root-owned and not group/other-writable";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
  } cases[] = {
      {"group-writable", 0775, 0},
      {"other-writable", 0757, 0},
      {"owned by another user", 0755, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Owner and mode are both set for each case, so one case's fault does not carry into the next.
    // The argument file is acceptable, which leaves the directory as the reason.
    ASSERT_EQ(::chown(args_dir_.c_str(), c.uid, 0), 0);
    ASSERT_EQ(::chmod(args_dir_.c_str(), c.mode), 0);
    EXPECT_THAT(failure(), ElementsAre(refused));
  }
}

TEST_F(LaunchTest, RefusesAMissingArgumentDirectory) {
  seam_.args_path = tmp_ / "absent/enforce.args";
  EXPECT_THAT(failure(), ElementsAre("refusing to start: " + (tmp_ / "absent"),
                                     "No such file or directory (os error 2)"));
}

TEST_F(LaunchTest, RefusesAPathWithoutParent) {
  seam_.args_path = "/";
  EXPECT_THAT(failure(), ElementsAre("args file has no parent"));
}

TEST_F(LaunchTest, RefusesAnArgumentFileThatCannotBeOpened) {
  const std::string unreadable = "refusing to start: " + seam_.args_path + " unreadable";
  EXPECT_THAT(failure(), ElementsAre(unreadable, "No such file or directory (os error 2)"));

  const std::string target = tmp_ / "real.args";
  write_file(target, "--os-allow\n");
  ASSERT_EQ(::symlink(target.c_str(), seam_.args_path.c_str()), 0);
  EXPECT_THAT(failure(),
              ElementsAre(unreadable, "Too many levels of symbolic links (os error 40)"));
}

TEST_F(LaunchTest, RefusesAnArgumentFileThatIsNotRegular) {
  const std::string not_regular = seam_.args_path + " is not a regular file";
  // A FIFO with no writer: opening must not wait for one.
  ASSERT_EQ(::mkfifo(seam_.args_path.c_str(), 0600), 0);
  EXPECT_THAT(failure(), ElementsAre(not_regular));
  ASSERT_EQ(::unlink(seam_.args_path.c_str()), 0);
  ASSERT_EQ(::mkdir(seam_.args_path.c_str(), 0700), 0);
  EXPECT_THAT(failure(), ElementsAre(not_regular));
}

TEST_F(LaunchTest, RefusesAnArgumentFileOthersCanWrite) {
  const std::string refused = seam_.args_path + " must be root-owned and not group/other-writable";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;
  } cases[] = {
      {"group-writable", 0620, 0},
      {"other-writable", 0602, 0},
      {"owned by another user", 0600, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_args("--os-allow\n", c.mode);
    ASSERT_EQ(::chown(seam_.args_path.c_str(), c.uid, 0), 0);
    EXPECT_THAT(failure(), ElementsAre(refused));
    // Removed so that the next write creates a new file, owned by root again and with its own
    // mode.
    ASSERT_EQ(::unlink(seam_.args_path.c_str()), 0);
  }
  // Readable by all is fine: only writing is refused.
  write_args("--os-allow\n", 0644);
  EXPECT_TRUE(launch(seam_).has_value());
}

TEST_F(LaunchTest, RefusesTextThatIsNotUtf8) {
  // Three ways to be invalid: a byte that UTF-8 does not use, an encoded surrogate (ED A0 80 is
  // U+D800) and an overlong form (C0 AF for a slash).
  for (const std::string text : {"--os-allow\n\xff\n", "--data=\xed\xa0\x80", "\xc0\xaf"}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    write_args(text);
    EXPECT_THAT(failure(), ElementsAre("stream did not contain valid UTF-8"));
  }
}

TEST_F(LaunchTest, ReadsALargeFileWhole) {
  // A comment of 16 MiB followed by a line of 1 MiB of NULs: a reader with a lower size limit
  // would cut off --observe at the end, and one treating NUL as the end of text would lose the
  // arguments from there on.
  std::string text = "# " + std::string(16 << 20, 'x') + "\n";
  text += std::string(1 << 20, '\0') + "\n--observe\n";
  write_args(text);
  auto args = launch(seam_);
  ASSERT_TRUE(args.has_value()) << args.error().report();
  ASSERT_EQ(args->size(), 4u);
  EXPECT_EQ((*args)[2], std::string(1 << 20, '\0'));
  EXPECT_EQ((*args)[3], "--observe");
}

}  // namespace
}  // namespace tervak::agent::sysext
