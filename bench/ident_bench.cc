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

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ident_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
  const std::string cmd = "openssl dgst -sha256 '" + path + "' >/dev/null";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("openssl dgst failed");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (argc > 1) {
    root = argv[1];
    std::filesystem::create_directories(root);
  } else {
    char tmpl[] = "ident-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
    root = std::filesystem::absolute(tmpl);
  }
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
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
