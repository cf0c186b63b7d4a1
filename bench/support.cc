/*
 * Times work on the steady clock, in this process or in a forked child, and builds the files,
 * policies and provisioned hosts that the benchmarks measure against. Child measurements go
 * through in_child, which turns wait4's accounting into a ChildRun; run_quiet and openssl_dgst
 * hand it work that replaces the child with another program. A failed setup step usually ends in
 * die, whereas a measured child's exit status is handed back for the caller to check.
 */
#include "support.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/signer.h"

namespace tervak::bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

std::string work_dir(int argc, char** argv, std::string_view name) {
  if (argc > 1) {
    std::filesystem::create_directories(argv[1]);
    return std::filesystem::absolute(argv[1]);
  }
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl then holds the real
  // name.
  std::string tmpl = std::string(name) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  return std::filesystem::absolute(tmpl);
}

// Parsing stops at the first non-digit: "12x" gives 12, and text without a leading number gives 0,
// not the fallback.
long long arg_or(int argc, char** argv, int i, long long fallback) {
  return argc > i ? std::strtoll(argv[i], nullptr, 10) : fallback;
}

// With an even count this is the lower middle sample, not an average: four samples give rank 2.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Ranks count from 1: five samples at p = 0.5 give ceil(2.5) = 3, the element at index 2. The
  // clamp keeps p = 0 from indexing before the start.
  const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

void put(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // A short write counts as a failure too.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    die("write " + path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string event_text(uint64_t n) {
  // Doubled braces are fmt's escape for literal ones. The path number is padded to six digits and
  // the pid stays within 10000 to 59999, so records keep the same length while ts tells them
  // apart.
  return fmt::format(
      R"({{"ts":{},"host_id":"7d1f0c2e-5b7a-4c1e-9a51-2f3e4d5c6b7a","kind":"exec","decision":"deny",)"
      R"("reason":"deny_rule","rule_id":"block-unsigned-tools","mode":"enforce","surface":"exec",)"
      R"("subject":{{"path":"/Users/operator/Downloads/tool-{:06}","sha256":)"
      R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","publisher":null,)"
      R"("pid":{},"ppid":1,"uid":501}},"policy_version":42,"agent_version":"0.0.2"}})",
      1700000000 + n, n % 1000000, 10000 + n % 50000);
}

double append_floor(const std::string& path, const std::string& line, int n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + path);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write");
    // Syncing inside the loop makes each line durable before the next is written; one sync at the
    // end would measure batching instead.
    if (::fdatasync(fd) != 0) die("fdatasync");
  }
  const double secs = seconds_since(t0);
  ::close(fd);
  std::filesystem::remove(path);
  return n / secs;
}

ChildRun in_child(const std::function<int()>& work) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  // _exit skips exit handlers and stdio flushing, so output buffered before the fork is not
  // written a second time by the child.
  if (pid == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this child alone, so earlier children cannot raise its peak.
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {seconds_since(t0), secs(usage.ru_utime) + secs(usage.ru_stime), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

ChildRun openssl_dgst(const std::vector<std::string>& files) {
  constexpr size_t kBatch = 2000;
  ChildRun total;
  // ChildRun starts at -1, which would look like a failure below; with no files the result is
  // status 0 and zero times.
  total.status = 0;
  // 4500 files run as batches of 2000, 2000 and 500, one after another, hence summed times but the
  // largest peak.
  for (size_t at = 0; at < files.size(); at += kBatch) {
    const ChildRun one = in_child([&] {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      std::vector<const char*> argv = {"openssl", "dgst", "-sha256"};
      for (size_t i = at; i < std::min(files.size(), at + kBatch); ++i) {
        argv.push_back(files[i].c_str());
      }
      argv.push_back(nullptr);
      ::execvp("openssl", const_cast<char* const*>(argv.data()));
      // Reached only if the exec fails; 127 is the shell's status for a command not found.
      return 127;
    });
    total.seconds += one.seconds;
    total.cpu_seconds += one.cpu_seconds;
    total.peak_kib = std::max(total.peak_kib, one.peak_kib);
    if (total.status == 0) total.status = one.status;
  }
  return total;
}

core::PolicyDoc allow_policy(core::Mode mode,
                             const std::vector<std::pair<std::string, core::Match>>& allows) {
  core::PolicyDoc policy;
  policy.policy_id = "bench";
  policy.version = 1;
  policy.mode = mode;
  policy.default_decision = core::Decision::kDeny;
  for (const auto& [id, match] : allows) {
    core::Rule rule;
    rule.id = id;
    rule.action = core::Decision::kAllow;
    rule.match = match;
    policy.rules.push_back(rule);
  }
  return policy;
}

Host provision_host(const std::string& root, const core::PolicyDoc& policy) {
  Host host{root + "/data", root + "/inbox"};
  std::filesystem::create_directories(host.data + "/trust");
  std::filesystem::create_directories(host.inbox);
  ::chmod(host.data.c_str(), 0700);
  ::chmod((host.data + "/trust").c_str(), 0700);
  // status_bench builds its trust anchor from the same signer number, so the two must change
  // together or its verification fails.
  const testing::TestSigner signer(7);
  put(host.data + "/trust/operator.pub",
      std::string(signer.public_key().begin(), signer.public_key().end()));
  const auto envelope = testing::signed_policy_envelope(policy, signer);
  put(host.inbox + "/policy.tvk", std::string(envelope.begin(), envelope.end()));
  return host;
}

std::string program(const char* env, const char* beside) {
  const char* given = std::getenv(env);
  // Resolving against the executable's own location keeps the default independent of the current
  // directory.
  std::string path =
      given != nullptr
          ? std::string(given)
          : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / beside).string();
  if (::access(path.c_str(), X_OK) != 0) die("no program at " + path);
  return path;
}

ChildRun run_quiet(const std::vector<std::string>& args) {
  return in_child([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    return 127;
  });
}

pid_t spawn(const std::string& path) {
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is what gets described. The caller has to
  // reap the child, as start_ms does.
  if (const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    die(fmt::format("posix_spawn {}: {}", path, std::strerror(rc)));
  }
  return pid;
}

double start_ms(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = spawn(path);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(path + " did not run to a clean exit");
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace tervak::bench
