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
#include "support.h"

namespace {

using tervak::eventlog::EventLog;
using Clock = std::chrono::steady_clock;
using tervak::bench::die;
using tervak::bench::event_text;
using tervak::bench::median;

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
  const std::string root = tervak::bench::work_dir(argc, argv, "eventlog-bench");
  const int per_round = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 400));
  const int rounds = static_cast<int>(tervak::bench::arg_or(argc, argv, 3, 11));

  const std::string sample = event_text(0);
  const std::string line = tervak::eventlog::format_line(0, {}, {}, sample);
  fmt::print("dir {}\nevent {} bytes, record line {} bytes; {} rounds of {} appends\n", root,
             sample.size(), line.size(), rounds, per_round);

  // One unmeasured round of each: the first syncs of a run are much slower on some disks.
  tervak::bench::append_floor(root + "/floor", line, per_round / 4 + 1);
  log_rate(root + "/log", per_round / 4 + 1);

  std::vector<double> floor, log, ratio;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which goes first so neither always meets a warmer disk.
    double f, l;
    if (r % 2 == 0) {
      f = tervak::bench::append_floor(root + "/floor", line, per_round);
      l = log_rate(root + "/log", per_round);
    } else {
      l = log_rate(root + "/log", per_round);
      f = tervak::bench::append_floor(root + "/floor", line, per_round);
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
