// `tervak-ctl fleet verify` and `fleet summary` over a collector's copies of many hosts' logs,
// next to `tervak-enforcer verify-log` over the same bytes (each host's own data directory,
// whose events.log the copy is byte for byte), all the built programs run as an operator runs
// them. Every one verifies every record; fleet verify also keeps each host's seqs to find gaps
// and duplicates, and fleet summary reads and counts each verdict besides. Goal: each at most
// 1.5 times verify-log over the same hosts. Warm files; rounds alternate the order.
//
// Usage: fleet_bench [dir] [hosts] [records per host] [rounds]
// Defaults: 100 hosts of 10000 verdicts each (about 460 MB), 3 rounds, in `dir` (default: a new
// directory under the current one), removed at exit. The programs are TERVAK_ENFORCER and
// TERVAK_CTL, or the builds beside this program.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/log_format.h"
#include "records/serialize.h"
#include "state/persist_state.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace tervak::eventlog;
using tervak::bench::ChildRun;
using tervak::bench::die;
using tervak::bench::median;

// A verdict of host `host` as the agent records one: some thousands of programs, a fifth of
// them denied (enforced on most hosts, only recorded on the observing tenth).
std::string verdict(uint64_t host, uint64_t n) {
  const uint64_t program = (n * n + n / 7 + host * 31) % 3000;
  const bool deny = program % 5 == 0;
  tervak::records::EnforcementEvent e;
  e.ts = 1700000000 + static_cast<int64_t>(n * 8);
  e.subject.path = deny ? fmt::format("/home/user{}/Downloads/tool-{:04}", host % 7, program)
                        : fmt::format("/usr/lib/vendor/bin/program-{:04}", program);
  e.subject.sha256_hex = fmt::format("{:064x}", program * 2654435761u);
  e.decision = deny ? tervak::core::Decision::kDeny : tervak::core::Decision::kAllow;
  e.enforced = deny && host % 10 != 0;
  e.reason = deny ? tervak::core::Reason::kDefaultDeny : tervak::core::Reason::kAllowRule;
  if (!deny) e.rule_id = "vendor-tools";
  e.mode = host % 10 == 0 ? tervak::core::Mode::kObserve : tervak::core::Mode::kEnforce;
  e.policy_version = 42;
  return tervak::records::to_compact_json(e);
}

// One host's data directory (its whole chain in the active segment, the state file recording
// its length) and the collector's copy of its log. Returns the bytes of the log.
uint64_t write_host(const std::string& data, const std::string& copy, uint64_t host,
                    uint64_t records) {
  fs::create_directories(data + "/state");
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(data + "/state", fs::perms::owner_all, fs::perm_options::replace);
  std::string text;
  Hash prev = kZeroHash;
  for (uint64_t seq = 0; seq < records; ++seq) {
    const std::string e = verdict(host, seq);
    const Hash h = chain(prev, seq, e);
    text += format_line(seq, prev, h, e);
    prev = h;
  }
  tervak::bench::put(active_path(data), text);
  tervak::bench::put(copy, text);
  tervak::state::PersistState state;
  state.format = 2;
  state.log_hwm = records;
  tervak::bench::put(data + "/state/replay.json", tervak::state::to_json(state));
  return text.size();
}

// verify-log over every host's data directory, one process each as an operator would run it;
// the times and CPU added up, the first failure kept.
ChildRun verify_each(const std::string& enforcer, const std::vector<std::string>& datas) {
  ChildRun total;
  total.status = 0;
  for (const std::string& d : datas) {
    const ChildRun r = tervak::bench::run_quiet({enforcer, "verify-log", "--data", d});
    total.seconds += r.seconds;
    total.cpu_seconds += r.cpu_seconds;
    total.peak_kib = std::max(total.peak_kib, r.peak_kib);
    if (r.status != 0 && total.status == 0) total.status = r.status;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tervak::bench::work_dir(argc, argv, "fleet-bench");
  const auto hosts = static_cast<uint64_t>(tervak::bench::arg_or(argc, argv, 2, 100));
  const auto records = static_cast<uint64_t>(tervak::bench::arg_or(argc, argv, 3, 10000));
  const int rounds = static_cast<int>(tervak::bench::arg_or(argc, argv, 4, 3));
  const std::string enforcer =
      tervak::bench::program("TERVAK_ENFORCER", "../src/agent/tervak-enforcer");
  const std::string ctl = tervak::bench::program("TERVAK_CTL", "../src/ctl/tervak-ctl");

  const std::string copies = root + "/copies";
  fs::create_directories(copies);
  std::vector<std::string> datas;
  uint64_t bytes = 0;
  for (uint64_t h = 0; h < hosts; ++h) {
    datas.push_back(fmt::format("{}/hosts/host-{:03}", root, h));
    bytes += write_host(datas.back(), fmt::format("{}/host-{:03}", copies, h), h, records);
  }
  const std::vector<std::string> verify = {ctl, "fleet", "verify", copies};
  const std::vector<std::string> summary = {ctl, "fleet", "summary", copies};
  fmt::print("dir {}\n{} hosts of {} records, {:.1f} MiB\n", root, hosts, records,
             bytes / 1048576.0);
  fmt::print("verify-log:    {} verify-log --data <host> for each host\n", enforcer);
  fmt::print("fleet verify:  {} fleet verify {}\nfleet summary: {} fleet summary {}\n", ctl, copies,
             ctl, copies);

  // Warm the page cache, and prove all succeed.
  if (verify_each(enforcer, datas).status != 0) die("verify-log failed");
  if (tervak::bench::run_quiet(verify).status != 0) die("fleet verify failed");
  if (tervak::bench::run_quiet(summary).status != 0) die("fleet summary failed");

  std::vector<double> base, ver, sum, ver_ratio, sum_ratio;
  for (int r = 0; r < rounds; ++r) {
    ChildRun b, v, s;
    if (r % 2 == 0) {
      b = verify_each(enforcer, datas);
      v = tervak::bench::run_quiet(verify);
      s = tervak::bench::run_quiet(summary);
    } else {
      s = tervak::bench::run_quiet(summary);
      v = tervak::bench::run_quiet(verify);
      b = verify_each(enforcer, datas);
    }
    if (b.status != 0 || v.status != 0 || s.status != 0) die("a round failed");
    base.push_back(b.seconds);
    ver.push_back(v.seconds);
    sum.push_back(s.seconds);
    ver_ratio.push_back(v.seconds / b.seconds);
    sum_ratio.push_back(s.seconds / b.seconds);
    fmt::print(
        "round {}: verify-log {:.3f} s (cpu {:.3f}, {} KiB)  fleet verify {:.3f} s (cpu {:.3f}, {} "
        "KiB)  fleet summary {:.3f} s (cpu {:.3f}, {} KiB)\n",
        r, b.seconds, b.cpu_seconds, b.peak_kib, v.seconds, v.cpu_seconds, v.peak_kib, s.seconds,
        s.cpu_seconds, s.peak_kib);
  }
  fmt::print("verify-log (every host)  median {:.3f} s\n", median(base));
  fmt::print("fleet verify             median {:.3f} s\n", median(ver));
  fmt::print("fleet summary            median {:.3f} s\n", median(sum));
  fmt::print("ratio fleet verify/verify-log   median {:.2f} (goal <= 1.5)\n", median(ver_ratio));
  fmt::print("ratio fleet summary/verify-log  median {:.2f} (goal <= 1.5)\n", median(sum_ratio));
  fs::remove_all(root);
  return 0;
}
