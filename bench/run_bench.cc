// Requests per second of `run` over a spool of 100000 lines (bootstrap, read and parse the
// spool, judge each request, append each verdict durably, spool the report), next to the
// durable-append floor measured in the same run on the same disk: a plain loop of write +
// fdatasync of record lines of the same size. Every judged request costs one durable append, so
// the floor bounds what `run` can reach.
//
// Usage: run_bench [dir] [requests] [floor lines]
// Files go to `dir` (default: a new directory under the current one), removed at exit. Run it
// from a directory on the disk the data directory would live on, not on tmpfs.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "agent/bootstrap.h"
#include "agent/request_spool.h"
#include "eventlog/log_format.h"
#include "platform/diag.h"
#include "records/serialize.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace agent = tervak::agent;
using tervak::bench::die;
using tervak::bench::put;

std::string request(int i) {
  return fmt::format(R"({{"surface":"exec","path":"/opt/apps/tool-{:06}","sha256_hex":"{:064x}"}})",
                     i, i);
}

// A host with a signed audit policy, a spool of `n` requests, and an empty log.
agent::Common provision(const std::string& root, int n) {
  const auto host = tervak::bench::provision_host(
      root, tervak::bench::allow_policy(tervak::core::Mode::kAudit,
                                        {{"tools", tervak::core::MatchPath{"/opt/apps/tool-1*"}}}));
  agent::Common common;
  common.data = host.data;
  common.inbox = host.inbox;
  std::string spool;
  for (int i = 0; i < n; ++i) spool += request(i) + "\n";
  put(agent::request_spool_path(common.inbox), spool);
  return common;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tervak::bench::work_dir(argc, argv, "run-bench");
  const int n = static_cast<int>(tervak::bench::arg_or(argc, argv, 2, 100000));
  const int floor_lines = static_cast<int>(tervak::bench::arg_or(argc, argv, 3, 20000));
  std::ostringstream quiet;
  tervak::diag::capture_for_test(quiet, "warn");

  // A record line of the size `run` writes for these requests.
  tervak::records::EnforcementEvent sample;
  sample.ts = 1800000000;
  sample.subject.path = "/opt/apps/tool-000000";
  sample.subject.sha256_hex = fmt::format("{:064x}", 0);
  sample.rule_id = "tools";
  const std::string line =
      tervak::eventlog::format_line(0, {}, {}, tervak::records::to_compact_json(sample));

  const double before = tervak::bench::append_floor(root + "/floor", line, floor_lines);
  const agent::Common common = provision(root + "/host", n);
  const auto t0 = Clock::now();
  auto ctx = agent::bootstrap(common);
  if (!ctx) die(ctx.error().one_line());
  std::ostringstream out;
  if (auto r = agent::process_request_spool(*ctx, common, out); !r) die(r.error().one_line());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double after = tervak::bench::append_floor(root + "/floor", line, floor_lines);
  const double floor = (before + after) / 2;

  fmt::print("dir {}; record line {} bytes; {} requests; floor {} lines before and after\n", root,
             line.size(), n, floor_lines);
  fmt::print("{}", out.str());
  fmt::print("floor (write+fdatasync)     {:8.0f} lines/s (before {:.0f}, after {:.0f})\n", floor,
             before, after);
  fmt::print("run over the spool          {:8.0f} requests/s ({:.2f} s)\n", n / secs, secs);
  fmt::print("ratio run/floor             {:.3f}\n", n / secs / floor);
  std::filesystem::remove_all(root);
  return 0;
}
