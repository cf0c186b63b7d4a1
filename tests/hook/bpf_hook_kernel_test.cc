// The kernel hook on the real kernel, scoped to a cgroup the test makes, over a tmpfs the test
// mounts. Every refusal is checked in a forked child moved into that cgroup; a child left outside
// it shows the hook touches nothing else. Skips where the kernel has no BPF LSM active or refuses
// the program, without root, or without a cgroup v2 hierarchy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hook/bpf_hook.h"
#include "support/test_cgroup.h"
#include "support/tmpfs_mount.h"

namespace tervak::hook {
namespace {

using testing::TestCgroup;
using testing::TmpfsMount;

constexpr uid_t kNobody = 65534;

// Where the child runs.
enum class Where { kInCgroup, kOutside };

// What a child tries: map `path` executable (or map it readable, then make it executable), as
// uid 65534 once the file is open. Returns 0 on success, the errno of the refusal otherwise, 200+
// for a failure of the test's own set-up.
int try_in_child(Where where, const TestCgroup& cgroup, const std::string& path, bool mprotect) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (where == Where::kInCgroup && !cgroup.enter_from_child()) ::_exit(201);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(202);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(203);
    void* p =
        ::mmap(nullptr, 4096, mprotect ? PROT_READ : PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) ::_exit(errno);
    if (mprotect && ::mprotect(p, 4096, PROT_READ | PROT_EXEC) != 0) ::_exit(errno);
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 250;
  return WEXITSTATUS(status);
}

// A child in the cgroup, as uid 65534, makes a user namespace and a tmpfs of its own, and execs
// a copy of `program` from it (`unshare -Urm sh -c 'mount -t tmpfs x /mnt && cp p /mnt/y &&
// /mnt/y'`). Returns 0 when the exec ran, its errno when refused, 200+ for set-up failures (204:
// no user namespace for an ordinary account here).
constexpr int kNoUserns = 204;
int exec_from_own_userns(const TestCgroup& cgroup, const std::string& program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!cgroup.enter_from_child()) ::_exit(201);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(203);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoUserns);
    const std::pair<const char*, const char*> maps[] = {{"/proc/self/setgroups", "deny"},
                                                        {"/proc/self/uid_map", "0 65534 1"},
                                                        {"/proc/self/gid_map", "0 65534 1"}};
    for (const auto& [file, text] : maps) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const ssize_t len = static_cast<ssize_t>(std::strlen(text));
      if (fd < 0 || ::write(fd, text, static_cast<size_t>(len)) != len) ::_exit(209);
      ::close(fd);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(205);
    if (::mount("x", "/mnt", "tmpfs", 0, nullptr) != 0) ::_exit(206);
    const int in = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open("/mnt/y", O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    if (in < 0 || out < 0) ::_exit(207);
    char buf[65536];
    for (ssize_t n; (n = ::read(in, buf, sizeof(buf))) > 0;) {
      if (::write(out, buf, static_cast<size_t>(n)) != n) ::_exit(208);
    }
    ::close(out);
    char* const argv[] = {const_cast<char*>("y"), nullptr};
    ::execv("/mnt/y", argv);
    ::_exit(errno);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 250;
  return WEXITSTATUS(status);
}

class BpfHookKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!hook_built()) GTEST_SKIP() << "this build has no kernel hook";
    if (!cgroup_.made()) GTEST_SKIP() << cgroup_.why();
    if (!tmpfs_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs";
    auto loaded = load_hook(HookScope{.cgroup = cgroup_.path()}, /*enforcing=*/true);
    if (!loaded) GTEST_SKIP() << "the kernel refused the hook: " << loaded.error().one_line();
    hook_ = std::move(*loaded);
    // The system's own file systems are vouched for, as the agent vouches for what it marks.
    for (const char* dir : {"/", "/usr", "/lib", "/lib64", "/bin"}) {
      struct stat st {};
      if (::stat(dir, &st) == 0) {
        ASSERT_TRUE(hook_->mark(kernel_dev(st.st_dev), Superblock::kVouched));
      }
    }
    mine_ = tmpfs_ / "mine.so";
    root_lib_ = tmpfs_ / "root.so";
    testing::copy_file("/bin/true", mine_, 0755);
    testing::copy_file("/bin/true", root_lib_, 0755);
    ASSERT_EQ(::chown(mine_.c_str(), kNobody, kNobody), 0);
    tmpfs_dev_ = kernel_dev(stat_of(mine_).st_dev);
    ASSERT_TRUE(hook_->mark(tmpfs_dev_, Superblock::kVouched));
  }

  static struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::vector<Report> drain() {
    std::vector<Report> out;
    auto polled = hook_->poll(0, [&](const Report& r) { out.push_back(r); });
    EXPECT_TRUE(polled) << polled.error().one_line();
    return out;
  }

  TestCgroup cgroup_;
  TmpfsMount tmpfs_;
  std::unique_ptr<NativeCodeMaps> hook_;
  std::string mine_;
  std::string root_lib_;
  uint64_t tmpfs_dev_ = 0;
};

TEST_F(BpfHookKernelTest, RefusesUnvouchedMappingsInItsCgroupOnly) {
  struct Case {
    const char* name;
    Where where;
    const std::string* file;
    bool mprotect;
    int want;
  };
  const Case cases[] = {
      {"user's object mapped executable", Where::kInCgroup, &mine_, false, EPERM},
      {"user's object made executable", Where::kInCgroup, &mine_, true, EPERM},
      {"root's object on a vouched file system", Where::kInCgroup, &root_lib_, false, 0},
      {"user's object outside the cgroup", Where::kOutside, &mine_, false, 0},
      {"user's object made executable outside", Where::kOutside, &mine_, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(try_in_child(c.where, cgroup_, *c.file, c.mprotect), c.want);
  }
  const std::vector<Report> reports = drain();
  ASSERT_EQ(reports.size(), 2u);
  const struct stat st = stat_of(mine_);
  EXPECT_EQ(reports[0].file, key_of(st));
  EXPECT_EQ(reports[0].stamp, stamp_of(st));
  EXPECT_EQ(reports[0].kind, ReportKind::kMmap);
  EXPECT_EQ(reports[1].kind, ReportKind::kMprotect);
  EXPECT_EQ(reports[0].why, ReportWhy::kUnjudged);
  EXPECT_TRUE(reports[0].refused);
  EXPECT_EQ(reports[0].uid, kNobody);
  EXPECT_EQ(reports[0].path, mine_);
}

TEST_F(BpfHookKernelTest, AJudgedFileRunsUntilItIsRewritten) {
  const struct stat st = stat_of(mine_);
  ASSERT_TRUE(hook_->allow(key_of(st), stamp_of(st)));
  EXPECT_EQ(try_in_child(Where::kInCgroup, cgroup_, mine_, false), 0);
  {
    const int fd = ::open(mine_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  EXPECT_EQ(try_in_child(Where::kInCgroup, cgroup_, mine_, false), EPERM);
  ASSERT_TRUE(hook_->forget(key_of(st)));
  const std::vector<Report> reports = drain();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].stamp, stamp_of(stat_of(mine_)));
}

TEST_F(BpfHookKernelTest, AnUnmarkedFileSystemRunsNothing) {
  ASSERT_TRUE(hook_->unmark(tmpfs_dev_));
  EXPECT_EQ(try_in_child(Where::kInCgroup, cgroup_, root_lib_, false), EPERM);
  const std::vector<Report> reports = drain();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].why, ReportWhy::kUnmarked);

  const int userns_exec = exec_from_own_userns(cgroup_, "/bin/true");
  if (userns_exec == kNoUserns) GTEST_SKIP() << "ordinary accounts may not make user namespaces";
  EXPECT_EQ(userns_exec, EPERM);
  const std::vector<Report> exec_reports = drain();
  ASSERT_EQ(exec_reports.size(), 1u);
  EXPECT_EQ(exec_reports[0].kind, ReportKind::kExec);
  EXPECT_EQ(exec_reports[0].why, ReportWhy::kUnmarked);
}

TEST_F(BpfHookKernelTest, WhileNotEnforcingItRefusesNothingAndReports) {
  ASSERT_TRUE(hook_->set_enforcing(false));
  EXPECT_EQ(try_in_child(Where::kInCgroup, cgroup_, mine_, false), 0);
  const std::vector<Report> reports = drain();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].refused);
}

}  // namespace
}  // namespace tervak::hook
