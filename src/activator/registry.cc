/*
 * Opens, vets and locks the registry directory, loads its records, and changes its files by
 * whole-file replacement. Opening yields an object that holds the directory descriptor and the
 * parsed records. Installing, removing and committing work relative to that descriptor, so they
 * act on the directory that was vetted even if its path is later renamed. For access that may
 * change the registry, the same descriptor carries the lock. Failures come back as a code and a
 * sentence, not as exceptions.
 */
#include "activator/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "activator/registry_format.h"

namespace tervak::activator {
namespace {

using platform::UniqueFd;

// A copy larger than this is refused rather than filling the disk from a file that grows.
constexpr off_t kMaxExecutableBytes = off_t{1} << 30;

std::unexpected<ExtensionError> failure(long code, std::string text) {
  return std::unexpected(ExtensionError{code, std::move(text)});
}
std::unexpected<ExtensionError> os_failure(long code, const std::string& what, int err) {
  return failure(code, what + ": " + std::strerror(err));
}

// Owned by root and writable by nobody else: anything less would let another account change
// what root installs and runs.
std::expected<void, ExtensionError> vet(const struct stat& st, const std::string& what) {
  if (st.st_uid != 0) return failure(error_code::kRegistryUnusable, what + " is not owned by root");
  // Mode 0775 masked with 0022 leaves 0020 and is refused; 0755 leaves 0 and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failure(error_code::kRegistryUnusable, what + " is writable by group or others");
  }
  return {};
}

// An absent directory gives an invalid descriptor.
std::expected<UniqueFd, ExtensionError> open_dir_at(int at, const std::string& name,
                                                    const std::string& what) {
  // A symbolic link in the last component fails to open instead of being followed, so the owner
  // and mode checked below belong to the directory itself and not to a link's target.
  auto dir = UniqueFd::without_fs(
      ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() && errno == ENOENT) return dir;
  if (!dir.valid()) return os_failure(error_code::kRegistryUnusable, "cannot open " + what, errno);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) {
    return os_failure(error_code::kRegistryUnusable, "cannot examine " + what, errno);
  }
  if (auto ok = vet(st, what); !ok) return std::unexpected(ok.error());
  return dir;
}

// Creates the missing directories of `path` with mode 0755 (narrowed by the umask).
std::expected<void, ExtensionError> make_dirs(const std::string& path) {
  // Each prefix that ends at a slash or at the end of the path is created in turn, parents first.
  // For "/a/b", position 2 gives "/a" and position 4 gives "/a/b". Starting at 1 skips the root
  // slash.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    // An existing prefix is the normal case. EEXIST does not prove it is a directory; the caller's
    // reopen with O_DIRECTORY finds that out.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return os_failure(error_code::kUnknown, "cannot create the extension registry " + path,
                        errno);
    }
  }
  return {};
}

std::expected<void, ExtensionError> write_all(int fd, const char* data, size_t size,
                                              const std::string& what) {
  // One write may take fewer bytes than asked, so the loop moves on by the count returned: 100
  // bytes with 60 taken leaves 40 for the next round. An empty input succeeds without a call.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(error_code::kUnknown, "cannot write " + what, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Writes a new file `name` in `dir` through `<name>.new`: fill, set the mode, flush, rename
// over, flush the directory. `fill` writes the contents to the descriptor it is given.
template <typename Fill>
std::expected<void, ExtensionError> replace_file(int dir, const std::string& name, mode_t mode,
                                                 const std::string& what, Fill fill) {
  const std::string tmp = name + ".new";
  // A leftover from an interrupted run would make the O_EXCL creation below fail, so it goes
  // first. Having none is fine.
  if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return os_failure(error_code::kUnknown, "cannot remove a stale " + what + ".new", errno);
  }
  auto out = UniqueFd::without_fs(
      ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return os_failure(error_code::kUnknown, "cannot create " + what, errno);
  if (auto ok = fill(out.get()); !ok) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return ok;
  }
  // The file is created 0600 and gets its final mode after it is filled; fchmod is not narrowed by
  // the umask. The flush must come before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) {
    // Saved because the cleanup unlink may overwrite errno before the message is built.
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return os_failure(error_code::kUnknown, "cannot flush " + what, err);
  }
  out.reset();
  // The rename swaps the name in one step: another process opening it gets the whole old file or
  // the whole new one.
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return os_failure(error_code::kUnknown, "cannot replace " + what, err);
  }
  // The file's own flush does not cover its directory entry; this one makes the rename last
  // through a crash.
  if (::fsync(dir) != 0) return os_failure(error_code::kUnknown, "cannot flush " + what, errno);
  return {};
}

std::expected<std::vector<ExtensionProperties>, ExtensionError> read_records(
    int dir, const std::string& root) {
  const std::string path = root + "/" + kRegistryFile;
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO with no writer; the regular-file
  // check below then refuses it.
  auto file = UniqueFd::without_fs(
      ::openat(dir, kRegistryFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    // No records file means nothing is installed yet, which is an empty list and not an error.
    if (errno == ENOENT) return std::vector<ExtensionProperties>{};
    return os_failure(error_code::kRegistryUnusable, "cannot open the extension registry " + path,
                      errno);
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    return os_failure(error_code::kRegistryUnusable, "cannot examine " + path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return failure(error_code::kRegistryUnusable,
                   "the extension registry " + path + " is not a regular file");
  }
  if (auto ok = vet(st, "the extension registry " + path); !ok) return std::unexpected(ok.error());
  // Bounded by the cap, not by the size fstat reported: the file may change while it is read.
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(error_code::kRegistryUnusable, "cannot read " + path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each read, so the text in memory passes the cap by at most one buffer of 8192
    // bytes. A file of exactly the cap is accepted.
    if (text.size() > kRegistryCapBytes) {
      return failure(error_code::kRegistryUnusable,
                     "the extension registry " + path + " is larger than " +
                         std::to_string(kRegistryCapBytes) + " bytes");
    }
  }
  return parse_registry(text, path);
}

}  // namespace

std::expected<Registry, ExtensionError> Registry::open(const std::string& root, Access access) {
  const std::string what = "the extension registry " + root;
  if (root.empty() || root.front() != '/') {
    return failure(error_code::kRegistryUnusable,
                   "the extension registry \"" + printable(root) + "\" is not an absolute path");
  }
  auto dir =
      UniqueFd::without_fs(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() && errno == ENOENT) {
    // Without create access an absent registry opens as an empty one: no records, an invalid
    // descriptor and no lock.
    if (access != Access::kCreate) return Registry(root, UniqueFd());
    if (auto ok = make_dirs(root); !ok) return std::unexpected(ok.error());
    dir =
        UniqueFd::without_fs(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) return os_failure(error_code::kRegistryUnusable, "cannot open " + what, errno);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) {
    return os_failure(error_code::kRegistryUnusable, "cannot examine " + what, errno);
  }
  if (auto ok = vet(st, what); !ok) return std::unexpected(ok.error());
  // The attempt does not wait: a second changer gets the busy error at once. The lock belongs to
  // the open directory, so it lasts as long as the descriptor moved into the Registry below.
  // Readers take no lock and rely on the records file being replaced by rename.
  if (access != Access::kRead && ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return failure(error_code::kRequestBusy, "another request is changing " + what);
    }
    return os_failure(error_code::kRegistryUnusable, "cannot lock " + what, errno);
  }
  // Read after the lock is held, so a changer starts from records that no other lock holder can
  // replace meanwhile.
  auto records = read_records(dir.get(), root);
  if (!records) return std::unexpected(records.error());
  Registry reg(root, std::move(dir));
  reg.records_ = std::move(*records);
  return reg;
}

std::expected<void, ExtensionError> Registry::install_executable(const std::string& identifier,
                                                                 const std::string& name,
                                                                 int source) {
  // An existing directory is accepted here, as when replacing a version, and is vetted by the open
  // that follows.
  if (::mkdirat(dir_.get(), identifier.c_str(), 0755) != 0 && errno != EEXIST) {
    return os_failure(error_code::kUnknown, "cannot create " + root_ + "/" + identifier, errno);
  }
  auto ext = open_dir_at(dir_.get(), identifier, root_ + "/" + identifier);
  if (!ext) return std::unexpected(ext.error());
  if (!ext->valid()) {
    return failure(error_code::kUnknown, root_ + "/" + identifier + " vanished while installing");
  }
  const std::string what = root_ + "/" + identifier + "/" + name;
  return replace_file(ext->get(), name, 0755, what,
                      [&](int out) -> std::expected<void, ExtensionError> {
                        char buf[65536];
                        off_t total = 0;
                        for (;;) {
                          const ssize_t n = ::read(source, buf, sizeof buf);
                          if (n < 0) {
                            if (errno == EINTR) continue;
                            return os_failure(error_code::kUnknown,
                                              "cannot read the extension's executable", errno);
                          }
                          if (n == 0) return {};
                          total += n;
                          // Tested before the write, so the chunk that crosses the limit is not
                          // stored; exactly 1 << 30 bytes still pass. The error makes replace_file
                          // delete the partial copy, leaving an installed executable untouched.
                          if (total > kMaxExecutableBytes) {
                            return failure(error_code::kValidationFailed,
                                           "the extension's executable is larger than " +
                                               std::to_string(kMaxExecutableBytes) + " bytes");
                          }
                          auto ok = write_all(out, buf, static_cast<size_t>(n), what);
                          if (!ok) return ok;
                        }
                      });
}

std::expected<void, ExtensionError> Registry::remove_executable(const std::string& identifier,
                                                                const std::string& name) {
  auto ext = open_dir_at(dir_.get(), identifier, root_ + "/" + identifier);
  if (!ext) return std::unexpected(ext.error());
  // An absent directory means there is nothing to remove, so repeating a removal succeeds.
  if (!ext->valid()) return {};
  if (::unlinkat(ext->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return os_failure(error_code::kUnknown,
                      "cannot remove " + root_ + "/" + identifier + "/" + name, errno);
  }
  ext->reset();
  // Something else left in the directory is not ours to remove; the directory then stays.
  if (::unlinkat(dir_.get(), identifier.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
      errno != EEXIST && errno != ENOENT) {
    return os_failure(error_code::kUnknown, "cannot remove " + root_ + "/" + identifier, errno);
  }
  return {};
}

std::expected<void, ExtensionError> Registry::commit(std::vector<ExtensionProperties> records) {
  const std::string text = format_registry(records);
  auto ok =
      replace_file(dir_.get(), kRegistryFile, 0644, root_ + "/" + kRegistryFile, [&](int out) {
        return write_all(out, text.data(), text.size(), root_ + "/" + kRegistryFile);
      });
  if (!ok) return ok;
  // The copy in memory changes after the file does, so a failed write leaves the old records here.
  records_ = std::move(records);
  return {};
}

}  // namespace tervak::activator
