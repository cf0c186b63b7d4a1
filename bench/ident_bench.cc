// Throughput of identify (open, classify, SHA-256 through one 64 KiB buffer) on a 512 MiB file,
// next to the reference measured in the same run on the same file: `openssl dgst -sha256`.
// Rounds of the two alternate, and both read the file from the page cache after a warm-up
// read, so the figure compares hashing and I/O loops rather than the disk. Goal: identify
// reaches at least 0.9 of the reference's throughput.
//
// Usage: ident_bench [dir] [MiB] [rounds]
// The file goes to `dir` (default: a new directory under the current one), removed at exit.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ident/identify.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
using tervak::bench::die;
using tervak::bench::median;

// A file of `mib` MiB of pseudo-random bytes (so nothing is sparse or compressible), ELF magic.
void write_file(const std::string& path, uint64_t mib) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + path);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t m = 0; m < mib; ++m) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (m == 0)
      std::memcpy(block.data(),
                  "\x7F"
                  "ELF",
                  4);
    const auto* p = reinterpret_cast<const char*>(block.data());
    if (::write(fd, p, block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) die("write");
  }
  ::close(fd);
}

double identify_secs(const std::string& path) {
  const auto t0 = Clock::now();
  auto id = tervak::ident::identify(path);
  if (!id) die(id.error().one_line());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double openssl_secs(const std::string& path) {
  const auto run = tervak::bench::openssl_dgst({path});
  if (run.status != 0) die("openssl dgst failed");
  return run.seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = tervak::bench::work_dir(argc, argv, "ident-bench");
  const auto mib = static_cast<uint64_t>(tervak::bench::arg_or(argc, argv, 2, 512));
  const int rounds = static_cast<int>(tervak::bench::arg_or(argc, argv, 3, 7));
  const std::string path = root + "/program";
  write_file(path, mib);
  fmt::print("file {} ({} MiB); {} rounds\n", path, mib, rounds);

  identify_secs(path);  // warm the page cache
  openssl_secs(path);
  std::vector<double> ours, ref, ratio;
  const double bytes = static_cast<double>(mib) * 1024 * 1024;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2 == 0) {
      a = identify_secs(path);
      b = openssl_secs(path);
    } else {
      b = openssl_secs(path);
      a = identify_secs(path);
    }
    const double mine = bytes / a / 1e6, theirs = bytes / b / 1e6;
    ours.push_back(mine);
    ref.push_back(theirs);
    ratio.push_back(mine / theirs);
    fmt::print("round {}: identify {:7.0f} MB/s  openssl dgst {:7.0f} MB/s  ratio {:.3f}\n", r,
               mine, theirs, mine / theirs);
  }
  fmt::print("identify                    median {:7.0f} MB/s\n", median(ours));
  fmt::print("openssl dgst -sha256        median {:7.0f} MB/s\n", median(ref));
  fmt::print("ratio identify/openssl      median {:.3f} (goal >= 0.90)\n", median(ratio));
  std::filesystem::remove_all(root);
  return 0;
}
