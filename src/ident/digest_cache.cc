/*
 * Turns an open file's descriptor and fstat into a key, then answers from two tables under one
 * mutex: digests in least-recently-used order, and keys whose hashing timed out, in order of
 * insertion. Each table pairs a list, which decides what to drop, with a hash map for lookup, so
 * both halves must change together. System calls go through an interface with a real
 * implementation here. Callers get a key first, look it up, and store a result only with a later
 * fstat that still matches the key.
 */
#include "ident/digest_cache.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace tervak::ident {
namespace {

// File systems whose contents can change without this kernel stamping new times on the file:
// network and cluster file systems, and FUSE (which also covers virtiofs and GlusterFS).
// Values as statfs reports them in f_type.
constexpr uint32_t kUncachedFsTypes[] = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2/3
    0x65735546,  // FUSE
    0x01021997,  // 9p
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x73757245,  // Coda
    0x0000564C,  // NCP
    0x7461636F,  // OCFS2
    0x01161970,  // GFS2
    0x0BD00BD0,  // Lustre
    0x20030528,  // OrangeFS
    0x786F4256,  // VirtualBox shared folders
};

bool uncached_fs(uint64_t f_type) {
  // Keeps the low 32 bits, so a magic number that was sign-extended still matches:
  // 0xFFFFFFFFFF534D42 becomes 0xFF534D42.
  const auto t = static_cast<uint32_t>(f_type);
  for (uint32_t u : kUncachedFsTypes) {
    if (t == u) return true;
  }
  return false;
}

int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

class RealSys final : public DigestCacheSys {
 public:
  Result<struct statfs> fstatfs(int fd) override {
    struct statfs st;
    if (::fstatfs(fd, &st) != 0) return std::unexpected(Error::os(errno));
    return st;
  }

  Result<Handle> handle_of(int fd) override {
    // The largest handle the kernel hands out; a file system that needs more says EOVERFLOW,
    // and its files are simply not cached.
    constexpr unsigned kMaxHandleBytes = 128;
    alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + kMaxHandleBytes];
    auto* fh = reinterpret_cast<struct file_handle*>(buffer);
    // In and out: the call reads the room available here and overwrites it with the handle's real
    // length, which the copy below relies on.
    fh->handle_bytes = kMaxHandleBytes;
    int mount_id = 0;
    if (::name_to_handle_at(fd, "", fh, &mount_id, AT_EMPTY_PATH) != 0) {
      return std::unexpected(Error::os(errno));
    }
    Handle h;
    h.type = fh->handle_type;
    // The length is passed explicitly because a handle is binary and may contain zero bytes.
    h.bytes.assign(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
    h.mount_id = mount_id;
    return h;
  }

  int64_t now_ns() override {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanos(t);
  }
};

size_t combine(size_t seed, size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

DigestCacheSys& real_digest_cache_sys() {
  static RealSys sys;
  return sys;
}

// Leaves out mount_id and root_only, which equality still compares: keys differing only there
// collide but stay distinct entries.
size_t DigestCache::KeyHash::operator()(const DigestKey& k) const {
  size_t h = std::hash<std::string>{}(k.handle);
  h = combine(h, k.dev);
  h = combine(h, k.fsid);
  h = combine(h, static_cast<size_t>(k.size));
  h = combine(h, static_cast<size_t>(k.mtime_ns));
  h = combine(h, static_cast<size_t>(k.ctime_ns));
  return h;
}

DigestCache::DigestCache(size_t capacity, DigestCacheSys& sys) : capacity_(capacity), sys_(sys) {}

std::optional<DigestKey> DigestCache::key_for(int fd, const struct stat& before) {
  // Takes the lock itself, so it must not be called with mu_ held.
  auto uncacheable = [this]() -> std::optional<DigestKey> {
    platform::MutexLock lock(mu_);
    ++counters_.uncacheable;
    return std::nullopt;
  };
  if (capacity_ == 0 || !S_ISREG(before.st_mode)) return uncacheable();
  // With a change time of 10 s, a clock at 12 s refuses the file (10 > 9) and one at 13 s accepts
  // it (10 > 10 is false). A time in the future is refused too.
  const int64_t ctime_ns = nanos(before.st_ctim);
  // A change within the same tick as the last one may leave the times as they are.
  if (ctime_ns > sys_.now_ns() - kUnsettledNs) return uncacheable();

  auto fs = sys_.fstatfs(fd);
  if (!fs || uncached_fs(static_cast<uint64_t>(fs->f_type))) return uncacheable();
  auto handle = sys_.handle_of(fd);
  if (!handle) return uncacheable();

  DigestKey key;
  key.dev = before.st_dev;
  // Unsigned words keep a set high bit in the second from spreading over the first when they are
  // joined; 1 and 2 give 0x0000000100000002.
  uint32_t words[2];
  static_assert(sizeof(words) == sizeof(fs->f_fsid));
  std::memcpy(words, &fs->f_fsid, sizeof words);
  key.fsid = (static_cast<uint64_t>(words[0]) << 32) | words[1];
  key.mount_id = handle->mount_id;
  // The type takes a fixed four bytes in front, so equal handle bytes of different types give
  // different keys.
  key.handle.resize(sizeof(int32_t));
  std::memcpy(key.handle.data(), &handle->type, sizeof(int32_t));
  key.handle += handle->bytes;
  key.size = before.st_size;
  key.mtime_ns = nanos(before.st_mtim);
  key.ctime_ns = ctime_ns;
  // Mode 0755 owned by root qualifies, 0775 does not. The key is returned either way, since
  // timeouts are kept for both.
  key.root_only = before.st_uid == 0 && (before.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return key;
}

std::optional<core::Sha256> DigestCache::find(const DigestKey& key) {
  auto found = find_digests(key);
  if (!found) return std::nullopt;
  return found->sha256;
}

std::optional<DigestCache::Digests> DigestCache::find_digests(const DigestKey& key) {
  platform::MutexLock lock(mu_);
  if (!key.root_only) {
    ++counters_.misses;
    return std::nullopt;
  }
  auto it = index_.find(key);
  if (it == index_.end()) {
    ++counters_.misses;
    return std::nullopt;
  }
  ++counters_.hits;
  // Splicing relinks the node without copying it, so the iterators held in index_ stay valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->digests;
}

void DigestCache::remember(const DigestKey& key, const core::Sha256& digest,
                           const struct stat& after, std::optional<core::Md5> md5) {
  if (capacity_ == 0 || !key.root_only) return;
  if (after.st_dev != key.dev || after.st_size != key.size ||
      nanos(after.st_mtim) != key.mtime_ns || nanos(after.st_ctim) != key.ctime_ns) {
    return;
  }
  platform::MutexLock lock(mu_);
  // Reached when the key was stored already, for instance by two workers that both missed. If the
  // digest differs, the MD5 and description belong to other contents and are dropped.
  if (auto it = index_.find(key); it != index_.end()) {
    Digests& d = it->second->digests;
    if (d.sha256 != digest) {
      d.md5.reset();
      d.description.reset();
    }
    d.sha256 = digest;
    if (md5) d.md5 = md5;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.push_front(Entry{key, Digests{digest, md5, std::nullopt}});
  index_.emplace(key, lru_.begin());
  // A call adds at most one entry, so one eviction restores the limit. The index goes first
  // because its key is read from the list node about to be destroyed.
  if (lru_.size() > capacity_) {
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

void DigestCache::describe(const DigestKey& key, const FileDescription& description) {
  if (!key.root_only) return;
  platform::MutexLock lock(mu_);
  // An absent key is left absent, and a description does not refresh the entry's place in the
  // eviction order.
  if (auto it = index_.find(key); it != index_.end()) it->second->digests.description = description;
}

void DigestCache::remember_timeout(const DigestKey& key, const struct stat& after) {
  if (capacity_ == 0) return;
  if (after.st_dev != key.dev || after.st_size != key.size ||
      nanos(after.st_mtim) != key.mtime_ns || nanos(after.st_ctim) != key.ctime_ns) {
    return;
  }
  platform::MutexLock lock(mu_);
  // A repeated key returns here and keeps its original age, so timeout_order_ holds no duplicates.
  if (!timeouts_.emplace(key, true).second) return;
  timeout_order_.push_front(key);
  while (timeout_order_.size() > capacity_) {
    timeouts_.erase(timeout_order_.back());
    timeout_order_.pop_back();
  }
}

bool DigestCache::timed_out(const DigestKey& key) const {
  platform::MutexLock lock(mu_);
  return timeouts_.contains(key);
}

DigestCache::Counters DigestCache::counters() const {
  platform::MutexLock lock(mu_);
  Counters c = counters_;
  // Timeout keys are not included in this number.
  c.entries = lru_.size();
  return c;
}

}  // namespace tervak::ident
