// Who serves the file systems the agent sees: the mount table of the agent's own mount namespace
// (/proc/self/mountinfo), looked up by device number.
//
// The question asked of it is whether a file system's contents come from a party the agent cannot
// trust to give every reader the same bytes: a FUSE file system whose daemon is not root's. Its
// daemon sees who reads (the requester's pid and uid) and may answer the agent's read with other
// bytes than the kernel's read for the exec, so nothing the agent reads there can vouch for what
// runs. The daemon's owner is the superblock's `user_id=` option; a FUSE mount without one cannot
// be attributed and counts as not root's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "platform/fs.h"
#include "platform/mutex.h"

namespace tervak::platform {

// One line of mountinfo, as far as the agent needs it.
struct MountEntry {
  std::string mount_id = {};  // this mount's id, unique among the mounts of the table
  uint64_t dev = 0;           // makedev(major, minor)
  std::string mount_point = {};
  std::string mount_options = {};  // this mount's own ("rw,noexec,..."), not the superblock's
  std::string fs_type = {};
  std::string super_options = {};
  bool operator==(const MountEntry&) const = default;
};

// Parses mountinfo text; lines that do not parse are skipped. Pure.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount table of this process's mount namespace, as /proc/self/mountinfo lists it now; empty
// when it cannot be read.
std::vector<MountEntry> current_mounts();

// Whether the comma-separated `options` (a mount's or a superblock's) hold `option` whole.
bool has_mount_option(std::string_view options, std::string_view option);

// True for a FUSE file system ("fuse", "fuse.<subtype>", "fuseblk") whose superblock does not
// name root (`user_id=0`) as its daemon's owner.
bool user_served(const MountEntry& entry);

// True for a file system whose opens and reads another party can hold up for as long as it
// likes: FUSE (its daemon, often an ordinary user's) and network file systems (their server).
// Every other type answers from this kernel alone.
bool stallable_fs(std::string_view type);

// The name of a FUSE file system's connection under /sys/fs/fuse/connections: the kernel's own
// encoding of the superblock's device number.
std::string fuse_connection_name(uint64_t dev);

// Answers, for a device number, whether its file system is user-served (see above).
// Thread-safe.
class MountTable {
 public:
  virtual ~MountTable() = default;
  // The mount table as it is now: a mount made before this call is always seen. A device the
  // table does not name is not user-served (nothing can be said of it; the exec path's other
  // rules judge it).
  virtual bool user_served(uint64_t dev) = 0;
};

// The agent's own mount namespace. The table is read again only when the kernel says it changed
// (a poll of the open mountinfo reports every mount and unmount since the last look), so a
// lookup is one poll and a map probe; a device number reused by a new mount is never answered
// from the old one's entry.
class ProcMountTable final : public MountTable {
 public:
  // Opens /proc/self/mountinfo; fails when it cannot.
  static Result<std::unique_ptr<ProcMountTable>> open();
  bool user_served(uint64_t dev) override TERVAK_EXCLUDES(mu_);

 private:
  explicit ProcMountTable(UniqueFd fd) : fd_(std::move(fd)) {}
  // Reads the table again when it changed; keeps the last table when the read fails.
  void refresh_locked() TERVAK_REQUIRES(mu_);

  Mutex mu_;
  UniqueFd fd_ TERVAK_GUARDED_BY(mu_);
  bool loaded_ TERVAK_GUARDED_BY(mu_) = false;
  std::unordered_map<uint64_t, bool> user_served_ TERVAK_GUARDED_BY(mu_);
};

}  // namespace tervak::platform
