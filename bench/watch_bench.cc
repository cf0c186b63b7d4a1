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
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace agent = tervak::agent;
namespace fs = std::filesystem;
using tervak::bench::die;
using tervak::bench::put;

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
  const auto host = tervak::bench::provision_host(
      root, tervak::bench::allow_policy(tervak::core::Mode::kAudit,
                                        {{"usr-bin", tervak::core::MatchPath{"/usr/bin/**"}}}));
  agent::Watch cmd;
  cmd.common.data = host.data;
  cmd.common.inbox = host.inbox;
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tervak::bench::work_dir(argc, argv, "watch-bench");
  const int n = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 100000));
  const auto distinct = static_cast<size_t>(tervak::bench::arg_or(argc, argv, 3, 300));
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

  const auto hashed = tervak::bench::openssl_dgst(order);
  if (hashed.status != 0) die("openssl dgst failed");
  const double hash_secs = hashed.seconds;
  const double floor_before = tervak::bench::append_floor(root + "/floor", line, n / 5);
  std::ostringstream out;
  const auto t0 = Clock::now();
  if (auto r = agent::watch(cmd, out); !r) die(r.error().one_line());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double floor_after = tervak::bench::append_floor(root + "/floor", line, n / 5);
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
