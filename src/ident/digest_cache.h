// The SHA-256 of executed files, remembered across starts so that a program started again
// unchanged is not read and hashed again.
//
// A digest is remembered under a key that changes whenever the file's contents could have
// changed: the file system (st_dev and statfs f_fsid), the file's handle from
// name_to_handle_at (which carries the inode's generation, so a reused inode number never
// meets an old entry), its size, and its modification and status-change times in nanoseconds.
// A write, a truncation or a utimensat that puts the old times back all move the status-change
// time, which no unprivileged caller can set. Never cached:
//   - anything but a regular file;
//   - a file on a file system that gives no handle, or on a network or FUSE file system, whose
//     contents can change elsewhere without this kernel's times moving;
//   - a file whose status-change time lies within kUnsettledNs of now: file times come from a
//     coarse clock, so a second write within the same tick may leave every time as it was.
//     Once the times are older than any tick, the next change is bound to move them.
// A writable shared mapping, though, changes a file's contents without moving any of its times,
// and a mapping made before an exec outlives it. So a digest is remembered only for a file that
// no ordinary account can write (owned by root, no write bit for group or others), which no
// such mapping can exist for; the contents of every other file are read again at each exec.
// That a hash ran out of time is remembered for any file: it can only deny.
//
// With a file's SHA-256 the cache keeps its MD5 when that was computed (for the package
// manager's record of the file), so a repeated exec of a package's file needs no read either, and
// the file's description (its format and the program interpreter its ELF headers name) once it
// was read, so a repeated exec reads no headers. Both belong to the digest's entry: they are
// remembered only onto it and go exactly when it goes.
//
// Only digests are kept, never verdicts: a new policy applies to the very next judgement. The
// cache starts empty and holds at most `capacity` digests, dropping the least recently used.
//
// Thread-safe: any number of exec workers may share one cache. The system calls of `key_for`
// run without the lock; the lock guards only the table and the counters.
//
// The caller's sequence on the exec path, with `before` and `after` the fstat of the open
// descriptor read before and after, exactly as without the cache:
//   key = cache.key_for(fd, before);
//   digest = key ? cache.find(*key) : nullopt;
//   if (!digest) digest = <hash the descriptor's contents>;
//   after = fstat(fd);  if it differs from before: "image_changed", remember nothing;
//   else if (key && hashed) cache.remember(*key, *digest, after);
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/crypto.h"
#include "core/error.h"
#include "core/policy.h"
#include "ident/file_kind.h"
#include "platform/mutex.h"

namespace tervak::ident {

// The identity of one version of one file's contents.
struct DigestKey {
  uint64_t dev = 0;      // st_dev
  uint64_t fsid = 0;     // statfs f_fsid, both words
  int32_t mount_id = 0;  // from name_to_handle_at
  std::string handle;    // the handle's type, then its bytes
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  // Only root can change the contents: owned by root, writable by neither group nor others.
  // Digests are remembered for such files only; see the class comment.
  bool root_only = false;
  bool operator==(const DigestKey&) const = default;
};

// What the exec path reads of a file besides its digest.
struct FileDescription {
  FileKind kind = FileKind::kUnknown;
  // The program interpreter (PT_INTERP) an ELF program's headers name; none for anything else.
  std::optional<std::string> interpreter;
  bool operator==(const FileDescription&) const = default;
};

// The system calls the cache makes, so tests can fake a file system without handles, a
// network file system, or the clock. Calls return the raw OS error.
class DigestCacheSys {
 public:
  virtual ~DigestCacheSys() = default;
  struct Handle {
    int32_t type = 0;
    std::string bytes;
    int32_t mount_id = 0;
  };
  virtual Result<struct statfs> fstatfs(int fd) = 0;
  // name_to_handle_at(fd, "", ..., AT_EMPTY_PATH).
  virtual Result<Handle> handle_of(int fd) = 0;
  // Wall-clock nanoseconds since the Unix epoch: the clock file times are stamped from.
  virtual int64_t now_ns() = 0;
};

// The real system calls; stateless and thread-safe.
DigestCacheSys& real_digest_cache_sys();

class DigestCache {
 public:
  // Enough for the programs a busy host starts again and again; an entry is a few hundred bytes.
  static constexpr size_t kDefaultCapacity = 4096;
  // How old a file's status-change time must be before its digest is remembered; well above
  // the coarsest timestamp granularity of a local file system (two seconds).
  static constexpr int64_t kUnsettledNs = 3'000'000'000;

  explicit DigestCache(size_t capacity = kDefaultCapacity,
                       DigestCacheSys& sys = real_digest_cache_sys());
  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  // The key of the file open at `fd`, whose fstat is `before`; nullopt when the file must never
  // be cached (see above). Counts an uncacheable file.
  std::optional<DigestKey> key_for(int fd, const struct stat& before);

  // The digests of one version of a file's contents.
  struct Digests {
    core::Sha256 sha256{};
    std::optional<core::Md5> md5;                // when it was computed
    std::optional<FileDescription> description;  // once it was read
  };

  // The remembered digests, counting a hit, or nullopt, counting a miss (never digests for a
  // file others than root may write).
  std::optional<Digests> find_digests(const DigestKey& key);
  // find_digests' SHA-256.
  std::optional<core::Sha256> find(const DigestKey& key);

  // Remembers the digest (and the MD5, when given) of the contents hashed under `key`. `after`
  // is the descriptor's fstat read once hashing was done; when its size or times differ from the
  // key's, the contents may have changed while they were read and nothing is remembered. Nothing
  // is remembered for a file that others than root may write. An MD5 remembered before for the
  // same contents is kept when none is given.
  void remember(const DigestKey& key, const core::Sha256& digest, const struct stat& after,
                std::optional<core::Md5> md5 = std::nullopt);

  // Remembers the description of the contents under `key` with their digest: only while their
  // digest is remembered (it goes with the digest, and never outlives it).
  void describe(const DigestKey& key, const FileDescription& description);

  // Remembers that hashing the contents under `key` ran out of time, so later execs of the same
  // unchanged contents are answered at once instead of tying up a worker again; `after` as for
  // `remember`. At most `capacity` such keys are kept, the oldest dropped first.
  void remember_timeout(const DigestKey& key, const struct stat& after);
  // True when hashing the contents under `key` timed out before.
  bool timed_out(const DigestKey& key) const;

  struct Counters {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t uncacheable = 0;
    size_t entries = 0;
  };
  Counters counters() const;
  size_t capacity() const { return capacity_; }

 private:
  struct KeyHash {
    size_t operator()(const DigestKey& k) const;
  };
  struct Entry {
    DigestKey key;
    Digests digests;
  };
  using Lru = std::list<Entry>;  // most recently used first

  const size_t capacity_;
  DigestCacheSys& sys_;

  mutable platform::Mutex mu_;
  Lru lru_ TERVAK_GUARDED_BY(mu_);
  std::unordered_map<DigestKey, Lru::iterator, KeyHash> index_ TERVAK_GUARDED_BY(mu_);
  Counters counters_ TERVAK_GUARDED_BY(mu_);  // `entries` is filled in by counters()
  std::list<DigestKey> timeout_order_ TERVAK_GUARDED_BY(mu_);  // oldest last
  std::unordered_map<DigestKey, bool, KeyHash> timeouts_ TERVAK_GUARDED_BY(mu_);
};

}  // namespace tervak::ident
