// Durable appends per second of the event log, next to the physical floor measured in the same
// run on the same disk: a plain loop of write + fdatasync of lines of the same size into an
// append-only file. Rounds of the two alternate so that a change in the disk's speed during the
// run touches both. Also times open_log on a log whose active segment is 8 MiB, and counts the
// bytes it reads (only the tail may be read).
//
// Usage: eventlog_bench [dir] [appends per round] [rounds]
// Files go to `dir` (default: a new directory under the current one), which is removed at exit.
// Run it from a directory on the disk the data directory would live on, not on tmpfs.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/event_log.h"
#include "eventlog/log_format.h"
#include "platform/fs.h"

namespace {

using tervak::eventlog::EventLog;
using Clock = std::chrono::steady_clock;

// An enforcement verdict about the size of a real one (~400 bytes), distinct per `n`.
std::string event_text(uint64_t n) {
  return fmt::format(
      R"({{"ts":{},"host_id":"7d1f0c2e-5b7a-4c1e-9a51-2f3e4d5c6b7a","kind":"exec","decision":"deny",)"
      R"("reason":"deny_rule","rule_id":"block-unsigned-tools","mode":"enforce","surface":"exec",)"
      R"("subject":{{"path":"/Users/operator/Downloads/tool-{:06}","sha256":)"
      R"("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","publisher":null,)"
      R"("pid":{},"ppid":1,"uid":501}},"policy_version":42,"agent_version":"0.0.2"}})",
      1700000000 + n, n % 1000000, 10000 + n % 50000);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "eventlog_bench: %s\n", what.c_str());
  std::exit(1);
}

// The floor: write + fdatasync of `line` into a fresh append-only file, `n` times.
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
  std::filesystem::remove(path);
  return n / secs;
}

// The log: `n` durable appends into a fresh data directory.
double log_rate(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> events;
  for (int i = 0; i < n; ++i) events.push_back(event_text(i));
  auto log = tervak::eventlog::open_log(dir, {}, 0);
  if (!log) die(log.error().one_line());
  const auto t0 = Clock::now();
  for (const auto& e : events) {
    if (auto r = log->append(e); !r) die(r.error().one_line());
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::filesystem::remove_all(dir);
  return n / secs;
}

// Counts the bytes read through it.
class CountingFs : public tervak::platform::ForwardingFs {
 public:
  CountingFs() : ForwardingFs(tervak::platform::real_fs()) {}
  tervak::Result<size_t> read(int fd, std::span<std::byte> b) override {
    auto n = ForwardingFs::read(fd, b);
    if (n) bytes += *n;
    return n;
  }
  tervak::Result<size_t> pread(int fd, std::span<std::byte> b, off_t o) override {
    auto n = ForwardingFs::pread(fd, b, o);
    if (n) bytes += *n;
    return n;
  }
  uint64_t bytes = 0;
};

// Writes a valid chain of about `size` bytes as the active segment of `dir`.
uint64_t write_big_log(const std::string& dir, uint64_t size) {
  using namespace tervak::eventlog;
  std::filesystem::create_directories(dir);
  std::string text;
  Hash prev = kZeroHash;
  uint64_t seq = 0;
  while (text.size() < size) {
    const std::string e = event_text(seq);
    const Hash h = chain(prev, seq, e);
    text += format_line(seq, prev, h, e);
    prev = h;
    ++seq;
  }
  const std::string path = active_path(dir);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd) != 0) {
    die("write " + path);
  }
  ::close(fd);
  return seq;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (argc > 1) {
    root = argv[1];
    std::filesystem::create_directories(root);
  } else {
    char tmpl[] = "eventlog-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
    root = std::filesystem::absolute(tmpl);
  }
  const int per_round = argc > 2 ? std::atoi(argv[2]) : 400;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 11;

  const std::string sample = event_text(0);
  const std::string line = tervak::eventlog::format_line(0, {}, {}, sample);
  fmt::print("dir {}\nevent {} bytes, record line {} bytes; {} rounds of {} appends\n", root,
             sample.size(), line.size(), rounds, per_round);

  // One unmeasured round of each: the first syncs of a run are much slower on some disks.
  floor_rate(root + "/floor", line, per_round / 4 + 1);
  log_rate(root + "/log", per_round / 4 + 1);

  std::vector<double> floor, log, ratio;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first so neither always meets a warmer disk.
    double f, l;
    if (r % 2 == 0) {
      f = floor_rate(root + "/floor", line, per_round);
      l = log_rate(root + "/log", per_round);
    } else {
      l = log_rate(root + "/log", per_round);
      f = floor_rate(root + "/floor", line, per_round);
    }
    floor.push_back(f);
    log.push_back(l);
    ratio.push_back(l / f);
    fmt::print("round {}: floor {:8.0f}/s  log {:8.0f}/s  ratio {:.3f}\n", r, f, l, l / f);
  }
  fmt::print("floor (write+fdatasync)     median {:8.0f} lines/s\n", median(floor));
  fmt::print("event log append (durable)  median {:8.0f} appends/s\n", median(log));
  fmt::print("ratio log/floor             median {:.3f} (goal >= 0.90)\n", median(ratio));

  const std::string big = root + "/big";
  const uint64_t records = write_big_log(big, 8 * 1024 * 1024);
  std::vector<double> open_us;
  uint64_t bytes_read = 0;
  for (int i = 0; i < 50; ++i) {
    CountingFs fs;
    const auto t0 = Clock::now();
    auto opened = tervak::eventlog::open_log(big, {}, records, fs);
    open_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!opened || opened->seq() != records) die("open of the 8 MiB log failed");
    bytes_read = fs.bytes;
  }
  fmt::print("open_log, 8 MiB active segment ({} records): median {:.0f} us, {} bytes read\n",
             records, median(open_us), bytes_read);
  std::filesystem::remove_all(root);
  return 0;
}
