/*
 * Builds a sorted table of the files dpkg recorded with their MD5s, and answers from it whether a
 * path is recorded and whether given contents match. The build reads the status file, the pending
 * updates and the md5sums files, vetting owner and mode of directories and files before their text
 * is parsed. Trouble with one of them is noted as a problem and the rest still counts. An earlier
 * index can lend its parsed md5sums lists for files that have not changed.
 */
#include "ident/package_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "connector/regular_file.h"
#include "platform/os_programs.h"

namespace tervak::ident {

namespace {

// Bounds of what one database file may cost: far above any real one.
constexpr size_t kStatusCapBytes = 256u << 20;
constexpr size_t kMd5sumsCapBytes = 64u << 20;

int64_t nanos_of(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A path that cannot be examined gives the default stamp instead of an error. The ctime is kept
// beside the mtime because it also moves on a chmod, or when a writer sets the mtime back.
PackageDbStamp::FileStamp part_of(platform::Fs& fs, const std::string& path) {
  PackageDbStamp::FileStamp p;
  auto st = fs.stat(path);
  if (!st) return p;
  p.dev = st->st_dev;
  p.ino = st->st_ino;
  p.size = st->st_size;
  p.mtime_ns = nanos_of(st->st_mtim);
  p.ctime_ns = nanos_of(st->st_ctim);
  return p;
}

// Why a database file or directory opened at `fd` is not to be trusted, or nullopt.
std::optional<std::string> distrust(platform::Fs& fs, int fd, const std::string& path) {
  auto st = fs.fstat(fd);
  if (!st) return fmt::format("stat {}: {}", path, st.error().one_line());
  if (!platform::root_only(st->st_uid, st->st_mode)) {
    // The mask drops the file type bits, so a regular file's 0100664 is printed as 664.
    return fmt::format("{} can be changed by others than root (owner {}, mode {:o}); not trusted",
                       path, st->st_uid, st->st_mode & 07777);
  }
  return std::nullopt;
}

// The opening and reading steps of one build. Each turns a failure into a line in `problems` and a
// nullopt, so the caller just moves on to the next file. Both references must outlive the builder.
struct Builder {
  platform::Fs& fs;
  std::vector<std::string>& problems;

  // A directory of the database, opened without following a link and vetted; nullopt when it is
  // absent (not a problem: no package of that kind) or not trusted.
  std::optional<platform::UniqueFd> open_dir(const std::string& path) {
    auto fd = fs.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!fd) {
      if (fd.error().kind() != ErrorKind::kNotFound) problems.push_back(fd.error().one_line());
      return std::nullopt;
    }
    platform::UniqueFd dir(fs, *fd);
    if (auto why = distrust(fs, dir.get(), path)) {
      problems.push_back(std::move(*why));
      return std::nullopt;
    }
    return dir;
  }

  // A database file, opened from its vetted directory, vetted itself; nullopt as above.
  std::optional<platform::UniqueFd> open_file(platform::DirRef dir, const std::string& name) {
    auto opened = connector::open_regular_at(fs, dir, name);
    if (!opened) {
      problems.push_back(opened.error().one_line());
      return std::nullopt;
    }
    if (!*opened) return std::nullopt;
    if (auto why = distrust(fs, (*opened)->get(), platform::join_path(dir.path, name))) {
      problems.push_back(std::move(*why));
      return std::nullopt;
    }
    return std::move(**opened);
  }

  std::optional<std::string> read(int fd, const std::string& path, size_t cap) {
    auto text = connector::read_capped(fs, fd, path, cap);
    if (!text) {
      problems.push_back(text.error().one_line());
      return std::nullopt;
    }
    return std::move(*text);
  }
};

// The emptiness test is needed because all_of holds for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

PackageDbStamp package_db_stamp(platform::Fs& fs, std::string_view root) {
  const std::string db = platform::join_path(root, "var/lib/dpkg");
  PackageDbStamp s;
  s.status = part_of(fs, db + "/status");
  s.info = part_of(fs, db + "/info");
  s.updates = part_of(fs, db + "/updates");
  return s;
}

// The binary search relies on `files_` being sorted by path in byte order, as build_package_index
// leaves it.
bool PackageIndex::wants(std::string_view path, uint32_t uid, uint32_t mode) const {
  if (!platform::root_only(uid, mode) || platform::is_dynamic_loader(path)) return false;
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const PackageFile& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path == path;
}

// One path may have several records, for instance a conffile listed in both the status file and a
// pending update. The search lands on the first and the loop tries each in turn, so a match with
// one of them is enough.
bool PackageIndex::trusts(std::string_view path, uint32_t uid, uint32_t mode,
                          const core::Md5& md5) const {
  if (!platform::root_only(uid, mode) || platform::is_dynamic_loader(path)) return false;
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const PackageFile& f, std::string_view p) { return f.path < p; });
  for (; it != files_.end() && it->path == path; ++it) {
    if (it->md5 == md5) return true;
  }
  return false;
}

std::shared_ptr<const PackageIndex> build_package_index(platform::Fs& fs, std::string_view root,
                                                        const PackageIndex* previous) {
  auto index = std::make_shared<PackageIndex>();
  index->root_ = std::string(root);
  // Read first: a change made while the files are read moves the stamp past this one, and the
  // next check builds again.
  index->stamp_ = package_db_stamp(fs, root);
  const std::string db = platform::join_path(root, "var/lib/dpkg");
  Builder b{fs, index->problems_};
  std::vector<PackageFile> all;

  auto conffiles_of = [&](platform::DirRef dir, const std::string& name) {
    auto file = b.open_file(dir, name);
    if (!file) return;
    auto text = b.read(file->get(), platform::join_path(dir.path, name), kStatusCapBytes);
    if (text) index->skipped_lines_ += parse_status_conffiles(*text, all).skipped;
  };

  if (auto dir = b.open_dir(db)) {
    conffiles_of({dir->get(), db}, "status");
  }
  const std::string updates = db + "/updates";
  if (auto dir = b.open_dir(updates)) {
    if (auto names = fs.list_dirfd({dir->get(), updates})) {
      std::sort(names->begin(), names->end());  // dpkg's order: the journal's sequence
      for (const std::string& name : *names) {
        // "0001" is read as a journal entry; a name such as "tmp.i" is passed over.
        if (all_digits(name)) conffiles_of({dir->get(), updates}, name);
      }
    } else {
      b.problems.push_back(names.error().one_line());
    }
  }

  const std::string info = db + "/info";
  if (auto dir = b.open_dir(info)) {
    auto names = fs.list_dirfd({dir->get(), info});
    if (!names) b.problems.push_back(names.error().one_line());
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
      if (!name.ends_with(".md5sums")) continue;
      auto file = b.open_file({dir->get(), info}, name);
      if (!file) continue;
      // Taken before the text is read: if the file is rewritten meanwhile, the older times stay
      // recorded here, and the next build sees a difference and parses it again.
      auto st = fs.fstat(file->get());
      if (!st) continue;  // open_file has just read it; a failure now is left out, not guessed
      PackageIndex::Source src{st->st_ino, st->st_size, nanos_of(st->st_mtim),
                               nanos_of(st->st_ctim), nullptr};
      if (previous) {
        // Inode, size and both times must all agree before the earlier list is shared; one
        // difference means a fresh parse.
        if (auto it = previous->sources_.find(name);
            it != previous->sources_.end() && it->second.ino == src.ino &&
            it->second.size == src.size && it->second.mtime_ns == src.mtime_ns &&
            it->second.ctime_ns == src.ctime_ns) {
          src.files = it->second.files;
        }
      }
      if (!src.files) {
        auto text = b.read(file->get(), platform::join_path(info, name), kMd5sumsCapBytes);
        // No source is recorded for a failed read, so the next build tries the file again.
        if (!text) continue;
        std::vector<PackageFile> files;
        index->skipped_lines_ += parse_md5sums(*text, files).skipped;
        src.files = std::make_shared<const std::vector<PackageFile>>(std::move(files));
      }
      // Copied, not moved, since the list may be shared with the previous index and stays in
      // `sources_` for the next one.
      all.insert(all.end(), src.files->begin(), src.files->end());
      index->sources_.emplace(name, std::move(src));
    }
  }

  // Ordering by path and then MD5 puts identical records side by side, which std::unique needs,
  // and keeps a path's records together for the lookups. Of (/opt/a, 1), (/opt/a, 2), (/opt/a, 1),
  // the first two remain.
  std::sort(all.begin(), all.end(), [](const PackageFile& a, const PackageFile& b) {
    return a.path != b.path ? a.path < b.path : a.md5 < b.md5;
  });
  all.erase(std::unique(all.begin(), all.end()), all.end());
  all.shrink_to_fit();
  index->files_ = std::move(all);
  return index;
}

}  // namespace tervak::ident
