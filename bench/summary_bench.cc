// `tervak-ctl events --summary` over a large log next to `tervak-enforcer verify-log` over the
// same log, both the built programs run as an operator runs them. Both verify every record; the
// summary also reads each verdict and counts it, which must cost at most half as much again
// (goal: summary / verify-log <= 1.5). Both run over warm files; rounds alternate which goes
// first.
//
// Usage: summary_bench [dir] [records] [rounds]
// The data directory (default 1000000 verdicts on 5000 programs, one a second, in 8 MiB
// archives plus an active segment) goes to `dir` (default: a new directory under the current
// one), removed at exit. The programs are TERVAK_ENFORCER and TERVAK_CTL, or the builds beside
// this program (../src/agent/tervak-enforcer, ../src/ctl/tervak-ctl).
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

// A verdict as the agent records one: a few thousand programs, some run far more often than
// others, a fifth of them denied.
std::string verdict(uint64_t n) {
  const uint64_t program = (n * n + n / 7) % 5000;
  const bool deny = program % 5 == 0;
  tervak::records::EnforcementEvent e;
  e.ts = 1700000000 + static_cast<int64_t>(n);
  e.subject.path = deny ? fmt::format("/home/user/Downloads/tool-{:04}", program)
                        : fmt::format("/usr/lib/vendor/bin/program-{:04}", program);
  e.subject.sha256_hex = fmt::format("{:064x}", program * 2654435761u);
  e.decision = deny ? tervak::core::Decision::kDeny : tervak::core::Decision::kAllow;
  e.enforced = deny;
  e.reason = deny ? tervak::core::Reason::kDefaultDeny : tervak::core::Reason::kAllowRule;
  if (!deny) e.rule_id = "vendor-tools";
  e.mode = tervak::core::Mode::kEnforce;
  e.policy_version = 42;
  return tervak::records::to_compact_json(e);
}

// A data directory whose chain of `records` verdicts is sealed every 8 MiB as the writer would,
// with the state file recording its length.
void write_data(const std::string& dir, uint64_t records) {
  fs::create_directories(dir + "/state");
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir + "/state", fs::perms::owner_all, fs::perm_options::replace);
  const std::string active = active_path(dir);
  std::string text;
  Hash prev = kZeroHash;
  for (uint64_t seq = 0; seq < records; ++seq) {
    const std::string e = verdict(seq);
    const Hash h = chain(prev, seq, e);
    const std::string line = format_line(seq, prev, h, e);
    if (!text.empty() && text.size() + line.size() > kDefaultMaxLogBytes) {
      tervak::bench::put(*archive_path(active, seq), text);
      text.clear();
    }
    text += line;
    prev = h;
  }
  tervak::bench::put(active, text);
  tervak::state::PersistState state;
  state.format = 2;
  state.log_hwm = records;
  tervak::bench::put(dir + "/state/replay.json", tervak::state::to_json(state));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tervak::bench::work_dir(argc, argv, "summary-bench");
  const auto records = static_cast<uint64_t>(tervak::bench::arg_or(argc, argv, 2, 1000000));
  const int rounds = static_cast<int>(tervak::bench::arg_or(argc, argv, 3, 5));
  const std::string enforcer =
      tervak::bench::program("TERVAK_ENFORCER", "../src/agent/tervak-enforcer");
  const std::string ctl = tervak::bench::program("TERVAK_CTL", "../src/ctl/tervak-ctl");

  const std::string data = root + "/data";
  write_data(data, records);
  uint64_t bytes = 0;
  for (const auto& f : fs::directory_iterator(data)) {
    if (f.is_regular_file()) bytes += f.file_size();
  }
  const std::vector<std::string> verify = {enforcer, "verify-log", "--data", data};
  const std::vector<std::string> summary = {ctl, "events", "--summary", "--data", data};
  fmt::print("dir {}\n{} records, {:.1f} MiB\n", root, records, bytes / 1048576.0);
  fmt::print("verify:  {} verify-log --data {}\nsummary: {} events --summary --data {}\n", enforcer,
             data, ctl, data);

  // Warm the page cache, and prove both succeed.
  if (tervak::bench::run_quiet(verify).status != 0) die("verify-log failed");
  if (tervak::bench::run_quiet(summary).status != 0) die("events --summary failed");

  std::vector<double> ver, sum, ratio;
  for (int r = 0; r < rounds; ++r) {
    ChildRun v, s;
    if (r % 2 == 0) {
      v = tervak::bench::run_quiet(verify);
      s = tervak::bench::run_quiet(summary);
    } else {
      s = tervak::bench::run_quiet(summary);
      v = tervak::bench::run_quiet(verify);
    }
    if (v.status != 0 || s.status != 0) die("a round failed");
    ver.push_back(v.seconds);
    sum.push_back(s.seconds);
    ratio.push_back(s.seconds / v.seconds);
    fmt::print(
        "round {}: verify-log {:.3f} s (cpu {:.3f}, {} KiB)  summary {:.3f} s (cpu {:.3f}, {} "
        "KiB)  ratio {:.2f}\n",
        r, v.seconds, v.cpu_seconds, v.peak_kib, s.seconds, s.cpu_seconds, s.peak_kib,
        s.seconds / v.seconds);
  }
  fmt::print("verify-log             median {:.3f} s\n", median(ver));
  fmt::print("events --summary       median {:.3f} s\n", median(sum));
  fmt::print("ratio summary/verify   median {:.2f} (goal <= 1.5)\n", median(ratio));
  fs::remove_all(root);
  return 0;
}
