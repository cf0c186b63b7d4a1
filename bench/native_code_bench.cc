// The kernel hook of native code, next to no hook, in the same run: the cost of one executable
// mapping (mmap with PROT_EXEC, then munmap) of a file its owner vouches for (root's, on a
// vouched file system) and of one the agent judged allowed (a user's, in the allowed map); and
// open, read and close of 3000 small files, which the hook does not look at.
//
// The hook is scoped to a cgroup the benchmark makes, and the loops run in a child moved into it,
// so nothing else on the host is judged. Without a hook (no BPF LSM, a build without it, a
// kernel that refuses it) only the reference is measured, and the reason is printed.
//
// Usage (as root): native_code_bench [dir] [mappings]
// Defaults: a new directory under the current one; 20000 mappings of each file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hook/bpf_hook.h"
#include "hook/maps.h"
#include "support.h"
#include "support/test_cgroup.h"

namespace {

using Clock = std::chrono::steady_clock;
using tervak::bench::die;
namespace fs = std::filesystem;

constexpr int kSmallFiles = 3000;

// Nanoseconds per mapping of `path`, measured in a child moved into `cgroup` (-1 on failure).
double ns_per_mapping(const tervak::testing::TestCgroup& cgroup, const std::string& path, int n) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (!cgroup.enter_from_child()) ::_exit(1);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) ::_exit(3);
      ::munmap(p, 4096);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
    if (::write(pipe_fds[1], &ns, sizeof(ns)) != sizeof(ns)) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  double ns = -1;
  if (::read(pipe_fds[0], &ns, sizeof(ns)) != sizeof(ns)) ns = -1;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ns : -1;
}

// Seconds to open, read and close every file of `files`, in a child moved into `cgroup`.
double open_read_close(const tervak::testing::TestCgroup& cgroup,
                       const std::vector<std::string>& files) {
  const tervak::bench::ChildRun run = tervak::bench::in_child([&] {
    if (!cgroup.enter_from_child()) return 1;
    char buf[4096];
    for (const std::string& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 2;
      while (::read(fd, buf, sizeof(buf)) > 0) {
      }
      ::close(fd);
    }
    return 0;
  });
  return run.status == 0 ? run.seconds : -1;
}

struct Figures {
  double vouched_ns = 0;
  double judged_ns = 0;
  double opens_s = 0;
};

Figures measure(const tervak::testing::TestCgroup& cgroup, const std::string& vouched,
                const std::string& judged, const std::vector<std::string>& small, int n) {
  Figures f;
  f.vouched_ns = ns_per_mapping(cgroup, vouched, n);
  f.judged_ns = ns_per_mapping(cgroup, judged, n);
  f.opens_s = open_read_close(cgroup, small);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) die("run as root: the hook is loaded and scoped to a cgroup");
  const std::string dir = tervak::bench::work_dir(argc, argv, "native-code-bench");
  const int n = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 20000));
  tervak::testing::TestCgroup cgroup;
  if (!cgroup.made()) die(cgroup.why());

  const std::string vouched = dir + "/vouched.so";
  const std::string judged = dir + "/judged.so";
  fs::copy_file("/bin/true", vouched, fs::copy_options::overwrite_existing);
  fs::copy_file("/bin/true", judged, fs::copy_options::overwrite_existing);
  ::chmod(vouched.c_str(), 0755);
  ::chmod(judged.c_str(), 0755);
  if (::chown(judged.c_str(), 65534, 65534) != 0) die("chown " + judged);
  std::vector<std::string> small;
  fs::create_directories(dir + "/small");
  for (int i = 0; i < kSmallFiles; ++i) {
    small.push_back(fmt::format("{}/small/f{}", dir, i));
    tervak::bench::put(small.back(), fmt::format("small file {}\n", i));
  }

  const Figures without = measure(cgroup, vouched, judged, small, n);
  fmt::print(
      "no hook      : mapping {:.0f} ns (root's file), {:.0f} ns (a user's); "
      "{} opens {:.3f} s\n",
      without.vouched_ns, without.judged_ns, kSmallFiles, without.opens_s);

  auto hook = tervak::hook::load_hook({.cgroup = cgroup.path()}, /*enforcing=*/true);
  if (!hook) {
    fmt::print("with the hook: not measured: {}\n", hook.error().one_line());
    return 0;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) die("stat " + dir);
  (void)(*hook)->mark(tervak::hook::kernel_dev(st.st_dev), tervak::hook::Superblock::kVouched);
  for (const char* sys : {"/", "/usr", "/lib", "/lib64"}) {
    struct stat s {};
    if (::stat(sys, &s) == 0) {
      (void)(*hook)->mark(tervak::hook::kernel_dev(s.st_dev), tervak::hook::Superblock::kVouched);
    }
  }
  if (::stat(judged.c_str(), &st) != 0) die("stat " + judged);
  (void)(*hook)->allow(tervak::hook::key_of(st), tervak::hook::stamp_of(st));
  const Figures with = measure(cgroup, vouched, judged, small, n);
  hook->reset();
  fmt::print(
      "with the hook: mapping {:.0f} ns (+{:.0f}), {:.0f} ns (+{:.0f}); "
      "{} opens {:.3f} s ({:+.1f}%)\n",
      with.vouched_ns, with.vouched_ns - without.vouched_ns, with.judged_ns,
      with.judged_ns - without.judged_ns, kSmallFiles, with.opens_s,
      100.0 * (with.opens_s - without.opens_s) / without.opens_s);
  return 0;
}
