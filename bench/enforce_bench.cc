// Program starts under `tervak-enforcer enforce --os-allow`, each next to the same loop with no
// agent running, in the same run, on a tmpfs this program mounts for itself and names in
// TERVAK_FANOTIFY_MOUNTS (nothing else on the machine is marked):
//   small    fork + exec + wait of a copy of /bin/true: p50 and p99, and what the agent adds,
//            next to one durable append plus hashing the program (what a judged exec must do);
//   large    the same of /bin/true padded with zeros to 64 MiB: first starts (a fresh copy
//            each time) and repeated starts of one copy; what the agent adds to each, and the
//            repeated-to-first ratio of the two additions;
//   storm    2 processes starting the small program at a combined rate for some seconds: execs
//            answered past the deadline (the exec waited the whole deadline), fail-opens (execs
//            recorded unjudged), and verdicts per second next to the durable-append floor of
//            the data directory's disk (write + fdatasync of record lines of the same size);
//   flood    starts per second of the small program, one after another, while 8 processes of
//            an ordinary account (uid 65534) keep starting a 64 GiB sparse file, next to the
//            same without the flood, with the agent; and the same flood without the agent, the
//            machine's own share for the program while 8 processes fork and exec flat out.
// The policy allows both programs by digest, so every exec is hashed, judged and recorded.
//
// Usage (as root): enforce_bench [dir] [small samples] [large samples] [storm seconds]
//                                [storm execs per second] [flood seconds]
// Defaults 1000, 10, 30, 1000 and 5. The data directory goes to `dir` (default: a new directory
// under the current one, which should be on the disk the agent's data would live on), removed
// at exit. The agent is TERVAK_ENFORCER, or ../src/agent/tervak-enforcer beside this program.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "exec/fanotify.h"
#include "support.h"
#include "support/spawn.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tervak::bench::die;
using tervak::bench::percentile;
using tervak::bench::spawn;
using tervak::bench::start_ms;
namespace fs = std::filesystem;

constexpr uint64_t kLargeBytes = 64ull << 20;
// A file changed this recently is not yet trusted by the agent's digest cache; the large copies
// are left this long before their first start, as an installed program would be.
constexpr auto kSettle = 3200ms;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// What is cleaned up however the program ends.
struct Cleanup {
  pid_t agent = -1;
  std::string mount;
  std::string root;
} g_cleanup;

void cleanup() {
  if (g_cleanup.agent > 0) {
    ::kill(g_cleanup.agent, SIGKILL);
    ::waitpid(g_cleanup.agent, nullptr, 0);
    g_cleanup.agent = -1;
  }
  if (!g_cleanup.mount.empty()) {
    ::umount2(g_cleanup.mount.c_str(), MNT_DETACH);
    g_cleanup.mount.clear();
  }
  if (!g_cleanup.root.empty()) {
    std::error_code ec;
    fs::remove_all(g_cleanup.root, ec);
  }
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) bytes.append(buf, in.gcount());
  return bytes;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t count_of(const std::vector<std::string>& lines, size_t from, const std::string& part) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(part) != std::string::npos;
  return n;
}

// Milliseconds to read and hash the file at `path` through one 64 KiB buffer, as the agent does.
double hash_ms(const std::string& path) {
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  tervak::core::Sha256Hasher hasher;
  std::vector<uint8_t> buf(1 << 16);
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    hasher.update(std::span(buf).first(static_cast<size_t>(n)));
  }
  ::close(fd);
  (void)hasher.finish();
  return ms_since(t0);
}

tervak::core::Sha256 sha_of(const std::string& bytes) {
  return tervak::core::sha256(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<double> starts_ms(const std::string& path, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(start_ms(path));
  return v;
}

std::vector<double> first_starts_ms(const std::vector<std::string>& copies) {
  std::vector<double> v;
  for (const auto& c : copies) v.push_back(start_ms(c));
  return v;
}

std::string enforcer_path() {
  if (const char* env = std::getenv("TERVAK_ENFORCER")) return env;
  return (fs::read_symlink("/proc/self/exe").parent_path() / "../src/agent/tervak-enforcer")
      .lexically_normal();
}

// Starts the agent and waits until it answers execs on the mount (an exec is recorded).
void start_agent(const std::string& enforcer, const tervak::bench::Host& host,
                 const std::string& mnt, const std::string& out, const std::string& probe) {
  const int rc = tervak::testing::spawn_with_output(
      enforcer, {enforcer, "enforce", "--os-allow", "--data", host.data, "--inbox", host.inbox},
      {"TERVAK_FANOTIFY_MOUNTS=" + mnt}, out, &g_cleanup.agent);
  if (rc != 0) die(fmt::format("cannot start {}: {}", enforcer, std::strerror(rc)));
  for (int i = 0; i < 400; ++i) {
    start_ms(probe);
    if (!lines_of(host.data + "/events.log").empty()) return;
    int status = 0;
    if (::waitpid(g_cleanup.agent, &status, WNOHANG) == g_cleanup.agent) {
      g_cleanup.agent = -1;
      die("the agent ended at start: " + read_all(out));
    }
    std::this_thread::sleep_for(50ms);
  }
  die("the agent never recorded an exec: " + read_all(out));
}

void stop_agent(const std::string& out) {
  ::kill(g_cleanup.agent, SIGTERM);
  int status = 0;
  ::waitpid(g_cleanup.agent, &status, 0);
  g_cleanup.agent = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("the agent did not stop cleanly: " + read_all(out));
}

struct StormTally {
  uint64_t execs = 0;
  uint64_t failed = 0;
  uint64_t past_deadline = 0;
  double max_ms = 0;
};

// Spawners per storm process. posix_spawn returns only once the exec has been answered, so
// one spawner offers at most one exec in flight; several keep the asked rate offered while
// execs wait for their verdicts.
constexpr int kSpawnersPerProcess = 4;

// One storm process: `kSpawnersPerProcess` threads, each starting `path` every
// `kSpawnersPerProcess * interval` (staggered, catching up without sleeping when behind, never
// past `end`); the children are reaped as they end and counted when they fail.
StormTally storm_worker(const std::string& path, std::chrono::nanoseconds interval,
                        Clock::time_point end) {
  const double deadline_ms = tervak::exec::kFanotifyDeadlineNs / 1e6;
  std::atomic<uint64_t> failed{0};
  const auto reap = [&](int flags) {
    int status = 0;
    while (::waitpid(-1, &status, flags) > 0) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed.fetch_add(1);
    }
  };
  std::vector<StormTally> tallies(kSpawnersPerProcess);
  std::vector<std::thread> spawners;
  const auto start = Clock::now();
  for (int i = 0; i < kSpawnersPerProcess; ++i) {
    spawners.emplace_back([&, i] {
      StormTally& t = tallies[static_cast<size_t>(i)];
      auto next = start + interval * i;
      while (next < end && Clock::now() < end) {
        std::this_thread::sleep_until(next);
        next += interval * kSpawnersPerProcess;
        const auto t0 = Clock::now();
        spawn(path);
        const double ms = ms_since(t0);
        ++t.execs;
        t.max_ms = std::max(t.max_ms, ms);
        if (ms >= deadline_ms) ++t.past_deadline;
        reap(WNOHANG);
      }
    });
  }
  for (auto& th : spawners) th.join();
  reap(0);
  StormTally all;
  for (const auto& t : tallies) {
    all.execs += t.execs;
    all.past_deadline += t.past_deadline;
    all.max_ms = std::max(all.max_ms, t.max_ms);
  }
  all.failed = failed.load();
  return all;
}

// The storm from `procs` processes at `rate` execs per second in all, for `seconds`.
StormTally storm(const std::string& path, int procs, double rate, double seconds) {
  const auto interval =
      std::chrono::nanoseconds(static_cast<int64_t>(1e9 * procs / std::max(rate, 1.0)));
  const auto end = Clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  std::vector<std::pair<pid_t, int>> workers;
  for (int i = 0; i < procs; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      const StormTally t = storm_worker(path, interval, end);
      const bool ok = ::write(fds[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
      ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    workers.emplace_back(pid, fds[0]);
  }
  StormTally all;
  for (auto [pid, fd] : workers) {
    StormTally t;
    if (::read(fd, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) die("a storm process failed");
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    all.execs += t.execs;
    all.failed += t.failed;
    all.past_deadline += t.past_deadline;
    all.max_ms = std::max(all.max_ms, t.max_ms);
  }
  return all;
}

// Processes flooding the host with execs in the flood phase.
constexpr int kFlooders = 8;

// Starts of `path` per second, one after another, for `seconds`.
double serial_starts_per_second(const std::string& path, double seconds) {
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  uint64_t n = 0;
  while (Clock::now() < end) {
    start_ms(path);
    ++n;
  }
  return n / (ms_since(t0) / 1000);
}

void print_latency(const char* what, const std::vector<double>& bare,
                   const std::vector<double>& agent) {
  const double b50 = percentile(bare, 0.5), b99 = percentile(bare, 0.99);
  const double a50 = percentile(agent, 0.5), a99 = percentile(agent, 0.99);
  fmt::print(
      "{:<24} no agent p50 {:8.3f} ms p99 {:8.3f} ms | agent p50 {:8.3f} ms p99 {:8.3f} ms"
      " | added p50 {:8.3f} ms p99 {:8.3f} ms\n",
      what, b50, b99, a50, a99, a50 - b50, a99 - b99);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) die("must run as root (it mounts a tmpfs and runs the agent)");
  const std::string root = tervak::bench::work_dir(argc, argv, "enforce-bench");
  g_cleanup.root = root;
  std::atexit(cleanup);
  const int small_n = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 1000));
  const int large_n = static_cast<int>(tervak::bench::arg_or(argc, argv, 3, 10));
  const double storm_secs = static_cast<double>(tervak::bench::arg_or(argc, argv, 4, 30));
  const double storm_rate = static_cast<double>(tervak::bench::arg_or(argc, argv, 5, 1000));
  const double flood_secs = static_cast<double>(tervak::bench::arg_or(argc, argv, 6, 5));
  const std::string enforcer = enforcer_path();
  if (::access(enforcer.c_str(), X_OK) != 0) die("no agent at " + enforcer + " (TERVAK_ENFORCER)");

  const std::string mnt = root + "/mnt";
  fs::create_directories(mnt);
  // The flood runs as an ordinary account, which must reach the programs on the mount.
  fs::permissions(root, fs::perms(0755));
  const std::string mount_opts = fmt::format("size={}m,mode=0755", 64 * (2 * large_n + 2) + 64);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, mount_opts.c_str()) != 0) {
    die(fmt::format("mount tmpfs on {}: {}", mnt, std::strerror(errno)));
  }
  g_cleanup.mount = mnt;

  // The programs: a copy of /bin/true, and the same padded with zeros to 64 MiB (the loader
  // ignores what follows the segments, so it still runs).
  const std::string small_bytes = read_all("/bin/true");
  std::string large_bytes = small_bytes;
  large_bytes.resize(kLargeBytes, '\0');
  const std::string small = mnt + "/small", large = mnt + "/large";
  tervak::bench::put(small, small_bytes, 0755);
  tervak::bench::put(large, large_bytes, 0755);
  // The flood's program: 64 GiB that occupy nothing, which no agent could hash in time.
  const std::string huge = mnt + "/huge";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    if (fd < 0 || ::ftruncate(fd, 64LL << 30) != 0) die("make the sparse file");
    ::close(fd);
  }
  std::vector<std::string> bare_copies, agent_copies;
  for (int i = 0; i < large_n; ++i) {
    bare_copies.push_back(fmt::format("{}/large-bare-{}", mnt, i));
    agent_copies.push_back(fmt::format("{}/large-agent-{}", mnt, i));
    tervak::bench::put(bare_copies.back(), large_bytes, 0755);
    tervak::bench::put(agent_copies.back(), large_bytes, 0755);
  }
  const auto written = Clock::now();

  const auto host = tervak::bench::provision_host(
      root + "/host",
      tervak::bench::allow_policy(tervak::core::Mode::kEnforce,
                                  {{"small", tervak::core::MatchHash{sha_of(small_bytes)}},
                                   {"large", tervak::core::MatchHash{sha_of(large_bytes)}}}));
  const std::string out = root + "/agent.out";
  const std::string log = host.data + "/events.log";

  // What a judged exec must do at least: hash the program, append its verdict durably.
  std::vector<double> hash_small, hash_large;
  for (int i = 0; i < 21; ++i) {
    hash_small.push_back(hash_ms(small));
    if (i < 5) hash_large.push_back(hash_ms(large));
  }

  fmt::print(
      "dir {}; agent {}\nsmall program {} bytes; large program {} MiB; {} small and {} "
      "large samples; storm {} s at {} execs/s from 2 processes\n",
      root, enforcer, small_bytes.size(), kLargeBytes >> 20, small_n, large_n, storm_secs,
      storm_rate);
  std::this_thread::sleep_until(written + kSettle);

  // No agent.
  start_ms(small);
  const auto bare_small = starts_ms(small, small_n);
  const auto bare_first = first_starts_ms(bare_copies);
  start_ms(large);
  const auto bare_repeat = starts_ms(large, large_n);
  for (const auto& c : bare_copies) fs::remove(c);
  // What this machine can start at all at the asked rate: the storm's own ceiling.
  const auto bare_storm_t0 = Clock::now();
  const StormTally bare_storm = storm(small, 2, storm_rate, storm_secs);
  const double bare_storm_wall = ms_since(bare_storm_t0) / 1000;
  const auto bare_flood = tervak::testing::start_flood(huge, 65534, kFlooders);
  std::this_thread::sleep_for(300ms);
  const double bare_flood_rate = serial_starts_per_second(small, flood_secs);
  tervak::testing::stop_flood(bare_flood);

  // The agent.
  start_agent(enforcer, host, mnt, out, small);
  const auto agent_small = starts_ms(small, small_n);
  const auto agent_first = first_starts_ms(agent_copies);
  start_ms(large);  // its first start under the agent
  const auto agent_repeat = starts_ms(large, large_n);
  for (const auto& c : agent_copies) fs::remove(c);

  const size_t before_storm = lines_of(log).size();
  const auto storm_t0 = Clock::now();
  const StormTally tally = storm(small, 2, storm_rate, storm_secs);
  const double storm_wall = ms_since(storm_t0) / 1000;
  const size_t after_storm = lines_of(log).size();

  const double calm_rate = serial_starts_per_second(small, flood_secs);
  const auto flood = tervak::testing::start_flood(huge, 65534, kFlooders);
  std::this_thread::sleep_for(300ms);
  const double flood_rate = serial_starts_per_second(small, flood_secs);
  tervak::testing::stop_flood(flood);
  stop_agent(out);  // its late records are written by then
  const auto records = lines_of(log);
  const size_t verdicts = after_storm - before_storm;
  const size_t fail_opens = count_of(records, before_storm, R"("unidentified":"queue_timeout")");
  const size_t huge_denials = count_of(records, after_storm, R"("unidentified":"hash_timeout")");
  const std::string agent_out = read_all(out);
  size_t unjudged_warnings = 0;
  for (size_t at = 0; (at = agent_out.find("exec allowed unjudged", at)) != std::string::npos;
       ++at) {
    ++unjudged_warnings;
  }

  // The durable-append floor on the data directory's disk, with lines of the records' size.
  const std::string line = records.back() + "\n";
  const double floor = tervak::bench::append_floor(root + "/floor", line, 2000);

  fmt::print("\n");
  print_latency("small program", bare_small, agent_small);
  print_latency("large program, first", bare_first, agent_first);
  print_latency("large program, repeated", bare_repeat, agent_repeat);
  const double fsync_ms = 1000 / floor;
  const double added_small = percentile(agent_small, 0.5) - percentile(bare_small, 0.5);
  fmt::print(
      "goal for small: added p50 {:.3f} ms <= one fdatasync {:.3f} ms + hash {:.3f} ms "
      "= {:.3f} ms: {}\n",
      added_small, fsync_ms, percentile(hash_small, 0.5), fsync_ms + percentile(hash_small, 0.5),
      added_small <= fsync_ms + percentile(hash_small, 0.5) ? "met" : "NOT met");
  const double added_first = percentile(agent_first, 0.5) - percentile(bare_first, 0.5);
  const double added_repeat = percentile(agent_repeat, 0.5) - percentile(bare_repeat, 0.5);
  fmt::print(
      "large program: hash {:.3f} ms; added by a first start {:.3f} ms, by a repeated "
      "start {:.3f} ms; repeated/first {:.3f} (goal <= 0.05)\n",
      percentile(hash_large, 0.5), added_first, added_repeat, added_repeat / added_first);
  fmt::print(
      "storm: {} execs in {:.1f} s ({:.0f}/s of {:.0f}/s asked), {} failed, slowest "
      "{:.1f} ms\n",
      tally.execs, storm_wall, tally.execs / storm_wall, storm_rate, tally.failed, tally.max_ms);
  fmt::print("storm without the agent: {} execs in {:.1f} s ({:.0f}/s), slowest {:.1f} ms\n",
             bare_storm.execs, bare_storm_wall, bare_storm.execs / bare_storm_wall,
             bare_storm.max_ms);
  fmt::print(
      "storm: answered past the deadline {} (goal 0); fail-opens recorded unjudged {} "
      "(agent warnings {})\n",
      tally.past_deadline, fail_opens, unjudged_warnings);
  fmt::print(
      "storm: verdicts {:8.0f}/s | durable-append floor {:8.0f} lines/s ({} bytes) | "
      "ratio {:.3f}\n",
      verdicts / storm_wall, floor, line.size(), verdicts / storm_wall / floor);
  fmt::print(
      "flood: small program {:.0f} starts/s under an unprivileged flood of 64 GiB execs, "
      "{:.0f}/s without: {:.2f}x (goal >= 0.5); the flood's execs denied as hash_timeout: {}\n",
      flood_rate, calm_rate, flood_rate / calm_rate, huge_denials);
  fmt::print(
      "flood without the agent: small program {:.0f} starts/s; with the agent {:.2f}x of "
      "that\n",
      bare_flood_rate, flood_rate / bare_flood_rate);
  return 0;
}
