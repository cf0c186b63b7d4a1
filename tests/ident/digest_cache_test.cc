// The digest cache over real files in a temporary directory: a changed file is always hashed
// again, however carefully its size and times are put back, and the table stays within its
// capacity. The clock is moved ahead so that fresh test files count as settled; the file
// system's handle and the kernel's times are real.
#include "ident/digest_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "support/temp_dir.h"

namespace tervak::ident {
namespace {

using testing::TempDir;
using testing::write_file;

class ForwardingSys : public DigestCacheSys {
 public:
  Result<struct statfs> fstatfs(int fd) override { return real_digest_cache_sys().fstatfs(fd); }
  Result<Handle> handle_of(int fd) override { return real_digest_cache_sys().handle_of(fd); }
  int64_t now_ns() override { return real_digest_cache_sys().now_ns() + clock_ahead_ns; }
  int64_t clock_ahead_ns = 60'000'000'000;
};

int64_t ctime_ns_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
}

// File times come from the kernel's coarse clock: wait until it has moved past the file's
// status-change time, so that the next change is bound to stamp a different one. This is what
// the cache's settling window guarantees outside the tests.
void wait_past_ctime(const std::string& path) {
  const int64_t ctime = ctime_ns_of(path);
  for (;;) {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    if (t.tv_sec * 1'000'000'000LL + t.tv_nsec > ctime) return;
    ::usleep(1000);
  }
}

struct Lookup {
  core::Sha256 digest;
  bool hit = false;
  bool cacheable = false;
};

// The decision path's sequence: fstat, key, find; on a miss hash, fstat again, remember.
Lookup lookup(DigestCache& cache, const std::string& path) {
  Lookup out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct stat before;
  EXPECT_EQ(::fstat(fd, &before), 0);
  const auto key = cache.key_for(fd, before);
  out.cacheable = key.has_value();
  if (key) {
    if (auto d = cache.find(*key)) {
      out.digest = *d;
      out.hit = true;
    }
  }
  if (!out.hit) {
    out.digest = core::sha256(testing::read_file(path));
    struct stat after;
    EXPECT_EQ(::fstat(fd, &after), 0);
    if (key) cache.remember(*key, out.digest, after);
  }
  ::close(fd);
  return out;
}

class DigestCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "probe", "x");
    const int fd = ::open((dir_ / "probe").c_str(), O_RDONLY);
    const bool has_handles = sys_.handle_of(fd).has_value();
    ::close(fd);
    if (!has_handles) GTEST_SKIP() << "the temporary directory's file system gives no handles";
  }

  TempDir dir_;
  ForwardingSys sys_;
};

TEST_F(DigestCacheTest, RemembersAnUnchangedFileAndCountsHitsAndMisses) {
  DigestCache cache(8, sys_);
  const std::string path = dir_ / "prog";
  write_file(path, "first contents");

  const Lookup first = lookup(cache, path);
  EXPECT_TRUE(first.cacheable);
  EXPECT_FALSE(first.hit);
  const Lookup second = lookup(cache, path);
  EXPECT_TRUE(second.hit);
  EXPECT_EQ(second.digest, core::sha256(std::string_view("first contents")));

  const DigestCache::Counters c = cache.counters();
  EXPECT_EQ(c.hits, 1u);
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.entries, 1u);
}

// A digest is served only for contents no ordinary account can change: a writable shared
// mapping of its own file changes the contents without moving a single time.
TEST_F(DigestCacheTest, RemembersOnlyFilesThatOnlyRootCanWrite) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool remembered;
  } cases[] = {
      {"root, 0755", 0, 0755, true},
      {"root, group-writable", 0, 0775, false},
      {"root, world-writable", 0, 0757, false},
      {"another account's", 65534, 0755, false},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DigestCache cache(8, sys_);
    const std::string path = dir_ / c.name;
    write_file(path, "contents");
    ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_TRUE(lookup(cache, path).cacheable);
    EXPECT_EQ(lookup(cache, path).hit, c.remembered);
  }
}

// Each change keeps the size, and puts the access and modification times back with
// utimensat; only the status-change time (and, for a new file, the handle) can tell.
TEST_F(DigestCacheTest, HashesAChangedFileAgain) {
  struct Case {
    const char* name;
    bool replace;  // delete and create anew, rather than rewrite in place
  };
  for (const Case& c : {Case{"rewritten in place", false}, Case{"deleted and replaced", true}}) {
    SCOPED_TRACE(c.name);
    DigestCache cache(8, sys_);
    const std::string path = dir_ / "prog";
    write_file(path, "old contents");
    struct stat old_st;
    ASSERT_EQ(::stat(path.c_str(), &old_st), 0);
    ASSERT_FALSE(lookup(cache, path).hit);
    ASSERT_TRUE(lookup(cache, path).hit);

    wait_past_ctime(path);
    if (c.replace) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      write_file(path, "NEW contents");
    } else {
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "NEW", 3, 0), 3);
      ::close(fd);
    }
    const struct timespec times[2] = {old_st.st_atim, old_st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat new_st;
    ASSERT_EQ(::stat(path.c_str(), &new_st), 0);
    ASSERT_EQ(new_st.st_size, old_st.st_size);
    ASSERT_EQ(new_st.st_mtim.tv_sec, old_st.st_mtim.tv_sec);
    ASSERT_EQ(new_st.st_mtim.tv_nsec, old_st.st_mtim.tv_nsec);

    const Lookup after = lookup(cache, path);
    EXPECT_FALSE(after.hit);
    EXPECT_EQ(after.digest, core::sha256(std::string_view("NEW contents")));
    EXPECT_TRUE(lookup(cache, path).hit);
    ::unlink(path.c_str());
  }
}

TEST_F(DigestCacheTest, DropsTheLeastRecentlyUsedBeyondCapacity) {
  DigestCache cache(2, sys_);
  for (const char* name : {"a", "b", "c"}) write_file(dir_ / name, name);
  lookup(cache, dir_ / "a");
  lookup(cache, dir_ / "b");
  EXPECT_TRUE(lookup(cache, dir_ / "a").hit);  // b is now the least recently used
  lookup(cache, dir_ / "c");
  EXPECT_EQ(cache.counters().entries, 2u);
  EXPECT_FALSE(lookup(cache, dir_ / "b").hit);  // dropped; taking it back drops a
  EXPECT_TRUE(lookup(cache, dir_ / "c").hit);
  EXPECT_FALSE(lookup(cache, dir_ / "a").hit);
  EXPECT_EQ(cache.counters().entries, 2u);
}

// Files that must never be cached: each case breaks one condition.
TEST_F(DigestCacheTest, NeverCachesWhatCouldChangeUnseen) {
  struct FakeSys : ForwardingSys {
    Result<struct statfs> fstatfs(int fd) override {
      auto st = ForwardingSys::fstatfs(fd);
      if (st && f_type) st->f_type = f_type;
      return st;
    }
    Result<Handle> handle_of(int fd) override {
      if (no_handles) return std::unexpected(Error::os(EOPNOTSUPP));
      return ForwardingSys::handle_of(fd);
    }
    long f_type = 0;
    bool no_handles = false;
  };
  struct Case {
    const char* name;
    long f_type;
    bool no_handles;
    int64_t clock_ahead_ns;
  };
  const Case cases[] = {
      {"NFS", 0x6969, false, 60'000'000'000},
      {"SMB2", static_cast<long>(0xFE534D42), false, 60'000'000'000},
      {"FUSE", 0x65735546, false, 60'000'000'000},
      {"no handle", 0, true, 60'000'000'000},
      {"changed within the settling window", 0, false, 0},
  };
  const std::string path = dir_ / "prog";
  write_file(path, "contents");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSys sys;
    sys.f_type = c.f_type;
    sys.no_handles = c.no_handles;
    sys.clock_ahead_ns = c.clock_ahead_ns;
    DigestCache cache(8, sys);
    EXPECT_FALSE(lookup(cache, path).cacheable);
    EXPECT_FALSE(lookup(cache, path).hit);
    EXPECT_EQ(cache.counters().uncacheable, 2u);
    EXPECT_EQ(cache.counters().entries, 0u);
  }

  DigestCache cache(8, sys_);
  const int fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_FALSE(cache.key_for(fd, st).has_value()) << "a directory";
  ::close(fd);
}

// A file that changed while it was hashed is not remembered under the key read before.
TEST_F(DigestCacheTest, ForgetsContentsThatChangedWhileHashed) {
  DigestCache cache(8, sys_);
  const std::string path = dir_ / "prog";
  write_file(path, "contents");
  const int fd = ::open(path.c_str(), O_RDONLY);
  struct stat before;
  ASSERT_EQ(::fstat(fd, &before), 0);
  const auto key = cache.key_for(fd, before);
  ASSERT_TRUE(key.has_value());
  struct stat after = before;
  after.st_ctim.tv_nsec ^= 1;
  cache.remember(*key, core::sha256(std::string_view("contents")), after);
  EXPECT_EQ(cache.counters().entries, 0u);
  ::close(fd);
}

TEST_F(DigestCacheTest, SharedByConcurrentWorkers) {
  DigestCache cache(4, sys_);
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    paths.push_back(dir_ / ("p" + std::to_string(i)));
    write_file(paths.back(), "contents " + std::to_string(i));
  }
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        const std::string& p = paths[(i * 3 + w) % paths.size()];
        EXPECT_EQ(lookup(cache, p).digest, core::sha256(testing::read_file(p)));
      }
    });
  }
  for (auto& t : workers) t.join();
  const DigestCache::Counters c = cache.counters();
  EXPECT_EQ(c.hits + c.misses, 800u);
  EXPECT_LE(c.entries, 4u);
}

}  // namespace
}  // namespace tervak::ident
