// Chain verification of a large log next to its reference measured in the same run: hashing the
// same files with `openssl dgst -sha256`, which reads every byte once and hashes it, the floor
// for any check that looks at every byte. Both run over warm files; rounds alternate which goes
// first. Each verification runs in a child process, whose peak resident size is reported, for
// the full log and for a tenth of it: the verifier holds one line, so the two must match.
//
// Usage: verify_bench [dir] [records] [rounds]
// The log (default 1000000 records of about 580 bytes, in 8 MiB archives plus an active
// segment) goes to `dir` (default: a new directory under the current one), removed at exit.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/log_format.h"
#include "eventlog/verify.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tervak::eventlog;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
  std::exit(1);
}

// An enforcement verdict about the size of a real one, distinct per `n`.
std::string event_text(uint64_t n) {
  return fmt::format(
      R"({{"ts":{},"host_id":"7d1f0c2e-5b7a-4c1e-9a51-2f3e4d5c6b7a","kind":"exec","decision":"deny",)"
      R"("reason":"deny_rule","rule_id":"block-unsigned-tools","mode":"enforce","surface":"exec",)"
      R"("subject":{{"path":"/Users/operator/Downloads/tool-{:06}","sha256":)"
      R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","publisher":null,)"
      R"("pid":{},"ppid":1,"uid":501}},"policy_version":42,"agent_version":"0.0.2"}})",
      1700000000 + n, n % 1000000, 10000 + n % 50000);
}

// Writes a valid chain of `records` records into `dir`, sealed every 8 MiB as the writer would.
// Returns the files written.
std::vector<std::string> write_log(const std::string& dir, uint64_t records) {
  std::filesystem::create_directories(dir);
  const std::string active = active_path(dir);
  std::vector<std::string> files;
  std::string text;
  Hash prev = kZeroHash;
  const auto flush = [&](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      die("write " + path);
    }
    ::close(fd);
    files.push_back(path);
    text.clear();
  };
  for (uint64_t seq = 0; seq < records; ++seq) {
    const std::string e = event_text(seq);
    const Hash h = chain(prev, seq, e);
    const std::string line = format_line(seq, prev, h, e);
    if (!text.empty() && text.size() + line.size() > kDefaultMaxLogBytes) {
      flush(*archive_path(active, seq));
    }
    text += line;
    prev = h;
  }
  flush(active);
  return files;
}

struct ChildRun {
  double seconds;
  double cpu_seconds;  // user and system time of the child
  long peak_kib;
  int status;
};

// Runs `work` in a child and reports its wall time, peak resident size and exit status.
template <typename F>
ChildRun in_child(F work) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) _exit(work());
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {std::chrono::duration<double>(Clock::now() - t0).count(),
          secs(usage.ru_utime) + secs(usage.ru_stime), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

ChildRun verify(const std::string& dir, uint64_t records) {
  return in_child([&] {
    auto r = verify_chain(active_path(dir));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().one_line().c_str());
      return 1;
    }
    return r->next_seq == records ? 0 : 2;
  });
}

ChildRun openssl(const std::vector<std::string>& files) {
  return in_child([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv = {const_cast<char*>("openssl"), const_cast<char*>("dgst"),
                               const_cast<char*>("-sha256")};
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    ::execvp("openssl", argv.data());
    return 127;
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (argc > 1) {
    root = argv[1];
    std::filesystem::create_directories(root);
  } else {
    char tmpl[] = "verify-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
    root = std::filesystem::absolute(tmpl);
  }
  const uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  const std::string full = root + "/full", tenth = root + "/tenth";
  const std::vector<std::string> files = write_log(full, records);
  write_log(tenth, records / 10);
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += std::filesystem::file_size(f);
  fmt::print("dir {}\n{} records, {} files, {:.1f} MiB\n", root, records, files.size(),
             bytes / 1048576.0);

  // Warm the page cache for both.
  if (openssl(files).status != 0) die("openssl dgst failed");
  if (verify(full, records).status != 0) die("verification failed");

  std::vector<double> ref, ver, ratio;
  long peak_full = 0;
  for (int r = 0; r < rounds; ++r) {
    ChildRun o, v;
    if (r % 2 == 0) {
      o = openssl(files);
      v = verify(full, records);
    } else {
      v = verify(full, records);
      o = openssl(files);
    }
    if (o.status != 0 || v.status != 0) die("a round failed");
    ref.push_back(o.seconds);
    ver.push_back(v.seconds);
    ratio.push_back(v.seconds / o.seconds);
    peak_full = std::max(peak_full, v.peak_kib);
    fmt::print(
        "round {}: openssl {:.3f} s (cpu {:.3f})  verify {:.3f} s (cpu {:.3f})  ratio {:.2f}\n", r,
        o.seconds, o.cpu_seconds, v.seconds, v.cpu_seconds, v.seconds / o.seconds);
  }
  const ChildRun small = verify(tenth, records / 10);
  if (small.status != 0) die("verification of the tenth failed");
  fmt::print("openssl dgst -sha256   median {:.3f} s ({:.0f} MiB/s)\n", median(ref),
             bytes / 1048576.0 / median(ref));
  fmt::print("verify_chain           median {:.3f} s ({:.0f} MiB/s)\n", median(ver),
             bytes / 1048576.0 / median(ver));
  fmt::print("ratio verify/openssl   median {:.2f} (goal <= 2)\n", median(ratio));
  fmt::print("peak RSS of the verifier: {} KiB for {} records, {} KiB for {}\n", peak_full, records,
             small.peak_kib, records / 10);
  std::filesystem::remove_all(root);
  return 0;
}
