// learn --data over a large event log next to its reference, `tervak-enforcer verify-log` over
// the same log, both run as the built programs. learn verifies the chain exactly as verify-log
// does and on top reads every verdict and merges it, so verify-log is the floor it is set
// against. The agent adopts the provisioned policy first (via `status`), so learn drafts from a
// policy in force as it would on a host.
//
// Usage: learn_bench [dir] [records] [rounds] [files]
// The data directory (default 1000000 verdicts over 1000 files, in 8 MiB archives plus an active
// segment) goes to `dir` (default: a new directory under the current one). `files` sets how many
// distinct files the verdicts name, in turn; 0 names a different file in every verdict, so no
// two records share anything but their form and learn merges, judges and lists every one.
#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlog/log_format.h"
#include "records/serialize.h"
#include "support.h"

namespace {

using namespace tervak;
using bench::die;

// A verdict as the agent logs it: an observe-mode would-deny of the `n % files`th file.
std::string verdict(uint64_t n, uint64_t files) {
  const uint64_t file = n % files;
  records::EnforcementEvent e;
  e.ts = 1700000000 + static_cast<int64_t>(n);
  e.subject.path = fmt::format("/opt/vendor/bin/tool-{:04}", file);
  e.subject.sha256_hex = fmt::format("{:064x}", file);
  e.decision = core::Decision::kDeny;
  e.reason = core::Reason::kDefaultDeny;
  e.mode = core::Mode::kObserve;
  e.policy_version = 1;
  return records::to_compact_json(e);
}

void write_log(const std::string& data, uint64_t records, uint64_t files) {
  const std::string active = eventlog::active_path(data);
  std::string text;
  eventlog::Hash prev = eventlog::kZeroHash;
  const auto flush = [&](const std::string& path) {
    bench::put(path, text);
    text.clear();
  };
  for (uint64_t seq = 0; seq < records; ++seq) {
    const std::string e = verdict(seq, files);
    const eventlog::Hash h = eventlog::chain(prev, seq, e);
    const std::string line = eventlog::format_line(seq, prev, h, e);
    if (!text.empty() && text.size() + line.size() > eventlog::kDefaultMaxLogBytes) {
      flush(*eventlog::archive_path(active, seq));
    }
    text += line;
    prev = h;
  }
  flush(active);
}

// The files the verdicts name do not exist here, so learn drafts nothing and ends with status 1
// after all its work ("nothing new to allow"); any other status is a failure.
double timed(const std::string& command, int allowed_status) {
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  if (status != 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == allowed_status)) {
    die("failed: " + command);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = bench::work_dir(argc, argv, "learn_bench");
  const auto records = static_cast<uint64_t>(bench::arg_or(argc, argv, 2, 1000000));
  const int rounds = static_cast<int>(bench::arg_or(argc, argv, 3, 3));
  const long long files_arg = bench::arg_or(argc, argv, 4, 1000);
  if (files_arg < 0) die("files: 0 (all distinct) or more");
  const uint64_t files =
      files_arg == 0 ? std::max<uint64_t>(records, 1) : static_cast<uint64_t>(files_arg);
  const bench::Host host =
      bench::provision_host(dir, bench::allow_policy(core::Mode::kObserve, {}));
  const std::string bin = TERVAK_BINARY_DIR;
  if (std::system((fmt::format("{}/src/agent/tervak-enforcer status --data {} --inbox {} "
                               ">/dev/null",
                               bin, host.data, host.inbox))
                      .c_str()) != 0) {
    die("status");
  }
  write_log(host.data, records, files);
  // verify-log checks the log against the high-water count; the agent's own open sets it.
  const std::string verify =
      fmt::format("{}/src/agent/tervak-enforcer verify-log --data {} --inbox {} >/dev/null", bin,
                  host.data, host.inbox);
  const std::string learn = fmt::format(
      "{}/src/ctl/tervak-ctl learn --data {} --out {}/draft.json --summary {}/summary.txt "
      ">/dev/null 2>&1",
      bin, host.data, dir, dir);
  std::vector<double> v, l;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      v.push_back(timed(verify, 0));
      l.push_back(timed(learn, 1));
    } else {
      l.push_back(timed(learn, 1));
      v.push_back(timed(verify, 0));
    }
  }
  const double vm = bench::median(v), lm = bench::median(l);
  std::printf(
      "records %llu over %llu file(s): verify-log %.3f s, learn --data %.3f s (median of %d), "
      "ratio %.2f\n",
      static_cast<unsigned long long>(records),
      static_cast<unsigned long long>(std::min(files, records)), vm, lm, rounds, lm / vm);
  std::printf("  %s\n  %s\n", verify.c_str(), learn.c_str());
  return 0;
}
