// The package manager's record of what it installed, as an index the exec decision path asks:
// path -> the MD5 of the contents dpkg installed there. With it, `enforce --os-allow` exempts a
// file outside the prefix rule's directories when dpkg installed it and it is unmodified since
// (see `PackageIndex::trusts`).
//
// The index is read from `<root>/var/lib/dpkg`: the md5sums of info/*.md5sums and the conffiles
// of status and of dpkg's pending updates (updates/*, written while dpkg runs and folded into
// status when it ends). Every one of those files, and the directories holding them, is trusted
// only when root alone can change it (owned by root, writable by neither group nor others),
// checked through the descriptor opened without following a final link; an untrusted or
// unreadable one is left out and named in `problems()`. A host without the database gets an
// empty index. Building never fails.
//
// Only entries the exemption can use are kept (package_db.h: not under the prefixes, not a
// dynamic loader): on a Debian host a few hundred of some hundred thousand.
//
// Instances are immutable once built, so any number of threads may share one. The decision path
// keeps the one it started with; the supervision loop of `enforce` builds a new one when
// `package_db_stamp` moves and swaps it in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "ident/package_db.h"
#include "platform/fs.h"

namespace tervak::ident {

// Cheap evidence that dpkg's database changed: the status of the status file and of the info and
// updates directories (dpkg replaces each file it writes there by a rename, which moves the
// directory's times, and replaces status the same way). Read by path, as a hint only: it decides
// when to rebuild, never what to trust.
struct PackageDbStamp {
  struct FileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = -1;  // -1: absent
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp status;
  FileStamp info;
  FileStamp updates;
  bool operator==(const PackageDbStamp&) const = default;
};

PackageDbStamp package_db_stamp(platform::Fs& fs, std::string_view root);

class PackageIndex {
 public:
  // An empty index: trusts nothing.
  PackageIndex() = default;

  // True when the exemption may rest on this index for a file at `path` of owner `uid` and
  // `mode`: root alone can change it, and the index names it. Only then is its MD5 worth
  // computing.
  bool wants(std::string_view path, uint32_t uid, uint32_t mode) const;
  // True when `wants` and `md5` is the MD5 of contents dpkg recorded for `path` (a path two
  // packages record, through a diversion or a file moved between packages, may match either).
  bool trusts(std::string_view path, uint32_t uid, uint32_t mode, const core::Md5& md5) const;

  // The database's stamp read before it was read; when the current stamp differs, dpkg has
  // changed the database since.
  const PackageDbStamp& stamp() const { return stamp_; }
  const std::string& root() const { return root_; }
  size_t size() const { return files_.size(); }
  // What was left out: untrusted or unreadable database files, and malformed lines.
  const std::vector<std::string>& problems() const { return problems_; }
  size_t skipped_lines() const { return skipped_lines_; }

 private:
  friend std::shared_ptr<const PackageIndex> build_package_index(platform::Fs&, std::string_view,
                                                                 const PackageIndex*);
  // One md5sums file as it was read, kept so that the next build reads again only the files
  // that changed (an upgrade rewrites a few of the hundreds).
  struct Source {
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    std::shared_ptr<const std::vector<PackageFile>> files;
  };

  std::vector<PackageFile> files_;                      // sorted by path, then md5; no duplicates
  std::map<std::string, Source, std::less<>> sources_;  // by md5sums file name
  PackageDbStamp stamp_;
  std::string root_ = "/";
  std::vector<std::string> problems_;
  size_t skipped_lines_ = 0;
};

// Builds the index of the database under `root` ("/" on a host; tests use a temporary tree).
// md5sums files unchanged since `previous` was built (same inode, size and times) are taken from
// it without being read again.
std::shared_ptr<const PackageIndex> build_package_index(platform::Fs& fs, std::string_view root,
                                                        const PackageIndex* previous = nullptr);

}  // namespace tervak::ident
