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
#include "support.h"

namespace {

using namespace tervak::eventlog;
using tervak::bench::ChildRun;
using tervak::bench::die;
using tervak::bench::event_text;
using tervak::bench::in_child;
using tervak::bench::median;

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

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tervak::bench::work_dir(argc, argv, "verify-bench");
  const auto records = static_cast<uint64_t>(tervak::bench::arg_or(argc, argv, 2, 1000000));
  const int rounds = static_cast<int>(tervak::bench::arg_or(argc, argv, 3, 5));

  const std::string full = root + "/full", tenth = root + "/tenth";
  const std::vector<std::string> files = write_log(full, records);
  write_log(tenth, records / 10);
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += std::filesystem::file_size(f);
  fmt::print("dir {}\n{} records, {} files, {:.1f} MiB\n", root, records, files.size(),
             bytes / 1048576.0);

  // Warm the page cache for both.
  if (tervak::bench::openssl_dgst(files).status != 0) die("openssl dgst failed");
  if (verify(full, records).status != 0) die("verification failed");

  std::vector<double> ref, ver, ratio;
  long peak_full = 0;
  for (int r = 0; r < rounds; ++r) {
    ChildRun o, v;
    if (r % 2 == 0) {
      o = tervak::bench::openssl_dgst(files);
      v = verify(full, records);
    } else {
      v = verify(full, records);
      o = tervak::bench::openssl_dgst(files);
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
