// What the digest cache saves on a repeated start of a large program, next to the full hash it
// replaces, in the same run:
//   digest/hash/<MiB>    open, fstat, read and hash the whole file, fstat again: every start
//                        without the cache, and the first start with it.
//   digest/cached/<MiB>  open, fstat, the cache's key and lookup, fstat again: a repeated start
//                        of an unchanged file.
// The file is written once and left to settle past the cache's window before the runs, with
// the real system calls and clock. After the runs the ratio hash / cached is printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "fastest_reporter.h"
#include "ident/digest_cache.h"
#include "support.h"

namespace tervak::ident {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kSizes[] = {1, 64};

std::string& bench_dir() {
  static std::string dir = bench::work_dir(0, nullptr, "/tmp/tervak-digest-bench");
  return dir;
}

std::string file_of(size_t mib) { return bench_dir() + "/prog" + std::to_string(mib); }

void write_files() {
  std::vector<char> chunk(kMiB);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  for (size_t mib : kSizes) {
    const int fd = ::open(file_of(mib).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t i = 0; i < mib; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        std::abort();
      }
    }
    ::close(fd);
  }
  // Let every file's times settle past the window in which the cache will not trust them.
  std::this_thread::sleep_for(std::chrono::nanoseconds(DigestCache::kUnsettledNs) +
                              std::chrono::milliseconds(100));
}

core::Sha256 hash_fd(int fd) {
  static std::vector<uint8_t> buffer(kMiB);
  core::Sha256Hasher hasher;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    hasher.update(std::span(buffer.data(), static_cast<size_t>(n)));
  }
  return hasher.finish();
}

// One start's identification: open, fstat, the digest (from the cache when given one), fstat.
core::Sha256 identify(const std::string& path, DigestCache* cache, bool* hit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat before;
  ::fstat(fd, &before);
  std::optional<DigestKey> key;
  std::optional<core::Sha256> digest;
  if (cache != nullptr) {
    key = cache->key_for(fd, before);
    if (key) digest = cache->find(*key);
  }
  *hit = digest.has_value();
  if (!digest) digest = hash_fd(fd);
  struct stat after;
  ::fstat(fd, &after);
  if (key && !*hit) cache->remember(*key, *digest, after);
  ::close(fd);
  return *digest;
}

void register_benchmarks() {
  for (size_t mib : kSizes) {
    const std::string path = file_of(mib);
    benchmark::RegisterBenchmark(("digest/hash/" + std::to_string(mib)).c_str(),
                                 [path](benchmark::State& s) {
                                   bool hit = false;
                                   for (auto _ : s) {
                                     auto d = identify(path, nullptr, &hit);
                                     benchmark::DoNotOptimize(d);
                                   }
                                 })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("digest/cached/" + std::to_string(mib)).c_str(),
                                 [path](benchmark::State& s) {
                                   DigestCache cache;
                                   bool hit = false;
                                   const core::Sha256 want = identify(path, &cache, &hit);
                                   identify(path, &cache, &hit);
                                   if (!hit) s.SkipWithError("the file was not cached");
                                   for (auto _ : s) {
                                     auto d = identify(path, &cache, &hit);
                                     if (d != want) s.SkipWithError("wrong digest");
                                     benchmark::DoNotOptimize(d);
                                   }
                                 })
        ->Unit(benchmark::kMicrosecond);
  }
}

class RatioReporter : public bench::FastestReporter {
 public:
  RatioReporter() : FastestReporter(Time::kReal) {}

  void print_ratios() const {
    std::printf("\nratios of real time (fastest repetition):\n");
    for (size_t mib : kSizes) {
      const std::string m = std::to_string(mib);
      if (auto r = ratio("digest/hash/" + m, "digest/cached/" + m)) {
        std::printf("  %3s MiB: hash / cached  %12.1f\n", m.c_str(), *r);
      }
    }
  }
};

}  // namespace
}  // namespace tervak::ident

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tervak::ident::write_files();
  tervak::ident::register_benchmarks();
  tervak::ident::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  for (size_t mib : tervak::ident::kSizes) ::unlink(tervak::ident::file_of(mib).c_str());
  ::rmdir(tervak::ident::bench_dir().c_str());
  return 0;
}
