// What package trust costs, each figure next to a reference measured in the same run:
//   package/index/build         the index of this machine's real dpkg database (/var/lib/dpkg):
//                               status, pending updates and every info/*.md5sums read and parsed;
//   package/index/rebuild       the same with the previous index at hand and nothing changed (what
//                               the supervision loop does after dpkg touched one package);
//   package/reference/read-db   the reference: open and read every one of those files, no parsing.
//   package/first/<kind>/<KiB>     one exec's examination without a remembered digest: open,
//                                  fstat, hash (SHA-256, plus MD5 for "trusted"), the index's
//                                  verdict, fstat;
//   package/repeated/<kind>/<KiB>  the same with the digest cache holding the file: no read.
// "trusted" is a root-owned file outside the prefixes that a fake database (in the work
// directory) names; "plain" the same file judged without package trust, the reference.
//
// Usage (as root, so the files are root's): package_bench [google benchmark flags]
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "fastest_reporter.h"
#include "ident/digest_cache.h"
#include "ident/identify.h"
#include "ident/package_index.h"
#include "support.h"
#include "support/package_db.h"

namespace tervak::ident {
namespace {

constexpr size_t kSizesKiB[] = {64, 4096};

std::string& bench_dir() {
  static std::string dir = bench::work_dir(0, nullptr, "/tmp/tervak-package-bench");
  return dir;
}
std::string file_of(size_t kib) { return bench_dir() + "/prog" + std::to_string(kib); }
std::string fake_root() { return bench_dir() + "/root"; }

std::shared_ptr<const PackageIndex>& fake_index() {
  static std::shared_ptr<const PackageIndex> index;
  return index;
}

void write_files() {
  // A database naming the files, as dpkg writes one.
  std::string md5sums;
  for (size_t kib : kSizesKiB) {
    std::string body(kib * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + 7);
    bench::put(file_of(kib), body, 0755);
    md5sums += testing::md5_hex(body) + "  " + file_of(kib).substr(1) + "\n";
  }
  std::string dir = fake_root();
  for (const char* sub : {"", "/var", "/lib", "/dpkg", "/info"}) {
    dir += sub;
    if (::mkdir(dir.c_str(), 0755) != 0) bench::die("cannot create " + dir);
  }
  bench::put(dir + "/bench.md5sums", md5sums, 0644);
  bench::put(fake_root() + "/var/lib/dpkg/status", "", 0644);
  fake_index() = build_package_index(platform::real_fs(), fake_root());
  // Past the window in which the digest cache does not trust a file's times yet.
  std::this_thread::sleep_for(std::chrono::nanoseconds(DigestCache::kUnsettledNs) +
                              std::chrono::milliseconds(100));
}

// The decision path's examination of one exec of `path`.
bool examine(const std::string& path, DigestCache* cache, const PackageIndex* index) {
  platform::Fs& fs = platform::real_fs();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat before;
  ::fstat(fd, &before);
  const bool want_md5 = index && index->wants(path, before.st_uid, before.st_mode);
  std::optional<DigestCache::Digests> known;
  std::optional<DigestKey> key;
  if (cache) {
    key = cache->key_for(fd, before);
    if (key) known = cache->find_digests(*key);
    if (known && want_md5 && !known->md5) known.reset();
  }
  const bool hashed = !known;
  if (hashed) {
    auto id = identify_inner(fd, std::nullopt, fs, platform::real_clock(), want_md5);
    if (!id) bench::die("cannot hash " + path);
    known = DigestCache::Digests{id->sha256, id->md5, std::nullopt};
  }
  struct stat after;
  ::fstat(fd, &after);
  if (key && hashed) cache->remember(*key, known->sha256, after, known->md5);
  ::close(fd);
  return want_md5 && index->trusts(path, after.st_uid, after.st_mode, *known->md5);
}

void read_db(benchmark::State& s) {
  std::vector<std::string> files = {"/var/lib/dpkg/status"};
  if (DIR* d = ::opendir("/var/lib/dpkg/info")) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.ends_with(".md5sums")) files.push_back("/var/lib/dpkg/info/" + name);
    }
    ::closedir(d);
  }
  std::vector<char> buf(1 << 16);
  for (auto _ : s) {
    size_t total = 0;
    for (const std::string& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
  s.counters["files"] = static_cast<double>(files.size());
}

void register_benchmarks() {
  benchmark::RegisterBenchmark("package/index/build", [](benchmark::State& s) {
    size_t entries = 0;
    for (auto _ : s) entries = build_package_index(platform::real_fs(), "/")->size();
    s.counters["entries"] = static_cast<double>(entries);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("package/index/rebuild", [](benchmark::State& s) {
    auto first = build_package_index(platform::real_fs(), "/");
    for (auto _ : s)
      benchmark::DoNotOptimize(build_package_index(platform::real_fs(), "/", first.get()));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("package/reference/read-db", read_db)->Unit(benchmark::kMillisecond);

  for (size_t kib : kSizesKiB) {
    const std::string path = file_of(kib);
    for (bool trusted : {true, false}) {
      const std::string kind = trusted ? "trusted" : "plain";
      const std::string n = kind + "/" + std::to_string(kib);
      benchmark::RegisterBenchmark(("package/first/" + n).c_str(), [path,
                                                                    trusted](benchmark::State& s) {
        const PackageIndex* index = trusted ? fake_index().get() : nullptr;
        if (trusted && !examine(path, nullptr, index)) s.SkipWithError("not trusted (run as root)");
        for (auto _ : s) benchmark::DoNotOptimize(examine(path, nullptr, index));
      })->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("package/repeated/" + n).c_str(), [path, trusted](
                                                                          benchmark::State& s) {
        const PackageIndex* index = trusted ? fake_index().get() : nullptr;
        DigestCache cache;
        examine(path, &cache, index);
        if (cache.counters().entries != 1) s.SkipWithError("the file was not cached");
        for (auto _ : s) benchmark::DoNotOptimize(examine(path, &cache, index));
        if (cache.counters().misses != 1) s.SkipWithError("read again");
      })->Unit(benchmark::kMicrosecond);
    }
  }
}

class RatioReporter : public bench::FastestReporter {
 public:
  RatioReporter() : FastestReporter(Time::kReal) {}

  void print_ratios() const {
    std::printf("\nratios of real time (fastest repetition):\n");
    ratio("index build / read-db", "package/index/build", "package/reference/read-db");
    ratio("index rebuild / read-db", "package/index/rebuild", "package/reference/read-db");
    for (size_t kib : kSizesKiB) {
      const std::string k = std::to_string(kib);
      ratio(k + " KiB first: trusted / plain", "package/first/trusted/" + k,
            "package/first/plain/" + k);
      ratio(k + " KiB repeated: trusted / plain", "package/repeated/trusted/" + k,
            "package/repeated/plain/" + k);
    }
  }

 private:
  void ratio(const std::string& what, const std::string& a, const std::string& b) const {
    if (auto r = FastestReporter::ratio(a, b)) std::printf("  %-36s %8.2f\n", what.c_str(), *r);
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
  std::error_code ignored;
  std::filesystem::remove_all(tervak::ident::bench_dir(), ignored);
  return 0;
}
