// Observations per second of `watch --replay` over a replay of real programs (bootstrap, read and
// parse each line, identify and hash the file, judge, append the verdict durably), next to the
// sum of the floors it cannot beat, measured in the same run: hashing the same bytes with
// `openssl dgst -sha256` (the same files, as many times each) plus the durable-append floor
// (write + fdatasync of record lines of the same size, one per observation).
//
// Usage: watch_bench [dir] [observations] [distinct files]
// Files go to `dir` (default: a new directory under the current one), removed at exit. Run it
// from a directory on the disk the data directory would live on, not on tmpfs. The programs are
// the first regular files of /usr/bin and /usr/sbin up to 512 KiB, in name order.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agent/watch.h"
#include "eventlog/log_format.h"
#include "platform/diag.h"
#include "records/serialize.h"
#include "support/signer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace agent = tervak::agent;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "watch_bench: %s\n", what.c_str());
  std::exit(1);
}

void put(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    die("write " + path);
  }
  ::close(fd);
}

std::vector<std::string> programs(size_t count) {
  std::vector<std::string> all;
  for (const char* dir : {"/usr/bin", "/usr/sbin"}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (st.st_size == 0 || st.st_size > 512 * 1024 || ::access(e.path().c_str(), R_OK) != 0) {
        continue;
      }
      all.push_back(e.path());
    }
  }
  std::sort(all.begin(), all.end());
  if (all.size() > count) all.resize(count);
  if (all.empty()) die("no programs found");
  return all;
}

// A host with a signed audit policy (one path rule, default deny) and an empty log.
agent::Watch provision(const std::string& root) {
  agent::Watch cmd;
  cmd.common.data = root + "/data";
  cmd.common.inbox = root + "/inbox";
  fs::create_directories(cmd.common.data + "/trust");
  fs::create_directories(cmd.common.inbox);
  ::chmod(cmd.common.data.c_str(), 0700);
  ::chmod((cmd.common.data + "/trust").c_str(), 0700);
  const tervak::testing::TestSigner signer(7);
  put(cmd.common.data + "/trust/operator.pub",
      std::string(signer.public_key().begin(), signer.public_key().end()));
  tervak::core::PolicyDoc policy;
  policy.policy_id = "bench";
  policy.version = 1;
  policy.mode = tervak::core::Mode::kAudit;
  policy.default_decision = tervak::core::Decision::kDeny;
  tervak::core::Rule rule;
  rule.id = "usr-bin";
  rule.action = tervak::core::Decision::kAllow;
  rule.match = tervak::core::MatchPath{"/usr/bin/**"};
  policy.rules.push_back(rule);
  const auto envelope = tervak::testing::signed_policy_envelope(policy, signer);
  put(cmd.common.inbox + "/policy.tvk", std::string(envelope.begin(), envelope.end()));
  return cmd;
}

double floor_rate(const std::string& path, const std::string& line, int n) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + path);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("write");
    if (::fdatasync(fd) != 0) die("fdatasync");
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  fs::remove(path);
  return n / secs;
}

// Seconds for `openssl dgst -sha256` to hash the files of the replay, each as many times as the
// replay names it, in batches of at most 2000 arguments.
double openssl_seconds(const std::vector<std::string>& order) {
  const auto t0 = Clock::now();
  for (size_t at = 0; at < order.size(); at += 2000) {
    std::vector<const char*> argv = {"openssl", "dgst", "-sha256"};
    for (size_t i = at; i < std::min(order.size(), at + 2000); ++i)
      argv.push_back(order[i].c_str());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execvp("openssl", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      die("openssl dgst failed");
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (argc > 1) {
    root = argv[1];
    fs::create_directories(root);
  } else {
    char tmpl[] = "watch-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
    root = fs::absolute(tmpl);
  }
  const int n = argc > 2 ? std::atoi(argv[2]) : 100000;
  const size_t distinct = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 300;
  std::ostringstream quiet;
  tervak::diag::capture_for_test(quiet, "warn");

  const std::vector<std::string> files = programs(distinct);
  std::vector<std::string> order;
  uint64_t bytes = 0;
  std::string replay;
  for (int i = 0; i < n; ++i) {
    const std::string& f = files[static_cast<size_t>(i) % files.size()];
    order.push_back(f);
    bytes += fs::file_size(f);
    replay += fmt::format("{{\"pid\": {}, \"ppid\": 1, \"image_path\": \"{}\"}}\n", 1000 + i, f);
  }

  // A record line of the size `watch` writes for these observations.
  tervak::records::EnforcementEvent sample;
  sample.ts = 1800000000;
  sample.subject.path = files.front();
  sample.subject.sha256_hex = fmt::format("{:064x}", 0);
  sample.rule_id = "usr-bin";
  const std::string line =
      tervak::eventlog::format_line(0, {}, {}, tervak::records::to_compact_json(sample));

  agent::Watch cmd = provision(root + "/host");
  cmd.replay = root + "/replay.jsonl";
  put(*cmd.replay, replay);

  const double hash_secs = openssl_seconds(order);
  const double floor_before = floor_rate(root + "/floor", line, n / 5);
  std::ostringstream out;
  const auto t0 = Clock::now();
  if (auto r = agent::watch(cmd, out); !r) die(r.error().one_line());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double floor_after = floor_rate(root + "/floor", line, n / 5);
  const double append_rate = (floor_before + floor_after) / 2;
  const double floor_secs = hash_secs + n / append_rate;

  fmt::print(
      "dir {}; {} observations of {} distinct programs, {:.1f} MiB hashed; record line {} "
      "bytes\n",
      root, n, files.size(), bytes / 1048576.0, line.size());
  fmt::print("{}", out.str());
  fmt::print("openssl dgst -sha256, same bytes {:8.2f} s ({:.0f} MiB/s)\n", hash_secs,
             bytes / 1048576.0 / hash_secs);
  fmt::print("durable append (write+fdatasync) {:8.0f} lines/s (before {:.0f}, after {:.0f})\n",
             append_rate, floor_before, floor_after);
  fmt::print("sum of floors                    {:8.0f} observations/s ({:.2f} s)\n", n / floor_secs,
             floor_secs);
  fmt::print("watch --replay                   {:8.0f} observations/s ({:.2f} s)\n", n / secs,
             secs);
  fmt::print("ratio watch/floor                {:.3f}\n", floor_secs / secs);
  fs::remove_all(root);
  return 0;
}
