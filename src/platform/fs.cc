/*
 * Wraps POSIX file calls so that failures come back as Result errors instead of errno. Calls on a
 * path or directory entry go through a public Fs method, which runs the matching sys_ method and,
 * on failure only, adds the call's name and the path; RealFs supplies those sys_ methods and
 * returns the bare OS error. Calls on an open file descriptor go straight to RealFs and carry no
 * path in their error. write_all builds on write to finish partial writes.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tervak::platform {

namespace {

// Must take its argument directly from the system call, because anything run in between could
// change errno.
Result<void> check(int rc) {
  if (rc < 0) return std::unexpected(Error::os(errno));
  return {};
}

class RealFs final : public Fs {
 public:
  Result<void> close(int fd) override {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(fd) < 0 && errno != EINTR) return std::unexpected(Error::os(errno));
    return {};
  }
  // Retries only when a signal interrupts it. The count may be less than the buffer, and 0 means
  // end of file, so a caller needing a full buffer must loop.
  Result<size_t> read(int fd, std::span<std::byte> buf) override {
    ssize_t n;
    do n = ::read(fd, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(Error::os(errno));
    return static_cast<size_t>(n);
  }
  Result<size_t> pread(int fd, std::span<std::byte> buf, off_t offset) override {
    ssize_t n;
    do n = ::pread(fd, buf.data(), buf.size(), offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(Error::os(errno));
    return static_cast<size_t>(n);
  }
  Result<size_t> write(int fd, std::span<const std::byte> buf) override {
    ssize_t n;
    do n = ::write(fd, buf.data(), buf.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(Error::os(errno));
    return static_cast<size_t>(n);
  }
  Result<off_t> lseek(int fd, off_t offset, int whence) override {
    off_t r = ::lseek(fd, offset, whence);
    if (r < 0) return std::unexpected(Error::os(errno));
    return r;
  }
  Result<void> fsync(int fd) override { return check(::fsync(fd)); }
  Result<void> fdatasync(int fd) override { return check(::fdatasync(fd)); }
  Result<void> ftruncate(int fd, off_t length) override { return check(::ftruncate(fd, length)); }
  Result<struct stat> fstat(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) < 0) return std::unexpected(Error::os(errno));
    return st;
  }
  Result<void> fchmod(int fd, mode_t mode) override { return check(::fchmod(fd, mode)); }
  Result<void> fchown(int fd, uid_t uid, gid_t gid) override {
    return check(::fchown(fd, uid, gid));
  }
  Result<void> flock(int fd, int operation) override {
    int rc;
    // A wait broken by a signal starts again, so a blocking lock does not fail with EINTR; a
    // non-blocking one that finds the lock taken returns its error at once.
    do rc = ::flock(fd, operation);
    while (rc < 0 && errno == EINTR);
    return check(rc);
  }
  // The lock is passed by reference because F_GETLK writes its finding back into it.
  Result<void> fcntl_lock(int fd, int cmd, struct flock& lock) override {
    int rc;
    do rc = ::fcntl(fd, cmd, &lock);
    while (rc < 0 && errno == EINTR);
    return check(rc);
  }

 protected:
  Result<int> sys_open(const std::string& path, int flags, mode_t mode) override {
    int fd;
    // Close-on-exec is set in the open itself, so the descriptor cannot slip into a program
    // started by another thread in between.
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Error::os(errno));
    return fd;
  }
  Result<int> sys_openat(int dirfd, const std::string& name, int flags, mode_t mode) override {
    int fd;
    do fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Error::os(errno));
    return fd;
  }
  Result<struct stat> sys_stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) < 0) return std::unexpected(Error::os(errno));
    return st;
  }
  Result<struct stat> sys_lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0) return std::unexpected(Error::os(errno));
    return st;
  }
  Result<void> sys_mkdir(const std::string& path, mode_t mode) override {
    return check(::mkdir(path.c_str(), mode));
  }
  Result<void> sys_chmod(const std::string& path, mode_t mode) override {
    return check(::chmod(path.c_str(), mode));
  }
  Result<void> sys_rename(const std::string& from, const std::string& to) override {
    return check(::rename(from.c_str(), to.c_str()));
  }
  Result<void> sys_unlink(const std::string& path) override {
    return check(::unlink(path.c_str()));
  }
  Result<void> sys_renameat(int olddirfd, const std::string& from, int newdirfd,
                            const std::string& to) override {
    return check(::renameat(olddirfd, from.c_str(), newdirfd, to.c_str()));
  }
  Result<void> sys_unlinkat(int dirfd, const std::string& name, int flags) override {
    return check(::unlinkat(dirfd, name.c_str(), flags));
  }
  Result<std::vector<std::string>> sys_list_dir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return std::unexpected(Error::os(errno));
    return read_names(d);
  }
  Result<std::vector<std::string>> sys_list_dirfd(int dirfd) override {
    // The stream takes over the descriptor it is given: hand it a duplicate, so the caller's
    // stays open. The duplicate shares the read position, hence the rewind.
    const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(Error::os(errno));
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      // Saved because close may change errno. After a successful fdopendir the duplicate belongs
      // to the stream, and closedir closes it.
      const int err = errno;
      ::close(dup);
      return std::unexpected(Error::os(err));
    }
    ::rewinddir(d);
    return read_names(d);
  }

 private:
  // Reads every name but "." and ".." and closes `d`.
  static Result<std::vector<std::string>> read_names(DIR* d) {
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, and only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    // Saved before closedir can change it. On an error the names gathered so far are dropped
    // rather than returned as a full list.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(Error::os(err));
    return names;
  }
};

}  // namespace

// Adds a slash only where needed: "/etc" and "a" give "/etc/a", "/" and "a" give "/a", and an
// empty dir gives "a".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

// The one place a failed call on a path gets its name: the call, then the path it was given.
// Built only on failure; success costs nothing.
template <typename T>
Result<T> named(Result<T> r, std::string_view call, std::string_view path) {
  if (r) return r;
  return std::unexpected(std::move(r.error()).context(fmt::format("{} {}", call, path)));
}

template <typename T>
Result<T> named(Result<T> r, std::string_view call, DirRef dir, std::string_view name) {
  // Returning here on success avoids joining the path for nothing; the overload called below then
  // sees only failures.
  if (r) return r;
  return named(std::move(r), call, join_path(dir.path, name));
}

}  // namespace

Result<int> Fs::open(const std::string& path, int flags, mode_t mode) {
  return named(sys_open(path, flags, mode), "open", path);
}

// The lookup uses dir.fd alone; dir.path only serves the error text, so an outdated path affects
// the message but not the call.
Result<int> Fs::openat(DirRef dir, const std::string& name, int flags, mode_t mode) {
  return named(sys_openat(dir.fd, name, flags, mode), "open", dir, name);
}

Result<struct stat> Fs::stat(const std::string& path) {
  return named(sys_stat(path), "stat", path);
}

Result<struct stat> Fs::lstat(const std::string& path) {
  return named(sys_lstat(path), "stat", path);
}

Result<void> Fs::mkdir(const std::string& path, mode_t mode) {
  return named(sys_mkdir(path, mode), "create", path);
}

Result<void> Fs::chmod(const std::string& path, mode_t mode) {
  return named(sys_chmod(path, mode), "chmod", path);
}

Result<void> Fs::rename(const std::string& from, const std::string& to) {
  auto r = sys_rename(from, to);
  // Checked before the call to named, whose argument would otherwise build the two-path text even
  // on success.
  if (r) return r;
  return named(std::move(r), "rename", fmt::format("{} -> {}", from, to));
}

Result<void> Fs::unlink(const std::string& path) { return named(sys_unlink(path), "remove", path); }

Result<void> Fs::renameat(DirRef from_dir, const std::string& from, DirRef to_dir,
                          const std::string& to) {
  auto r = sys_renameat(from_dir.fd, from, to_dir.fd, to);
  if (r) return r;
  return named(std::move(r), "rename",
               fmt::format("{} -> {}", join_path(from_dir.path, from), join_path(to_dir.path, to)));
}

Result<void> Fs::unlinkat(DirRef dir, const std::string& name, int flags) {
  return named(sys_unlinkat(dir.fd, name, flags), "remove", dir, name);
}

Result<std::vector<std::string>> Fs::list_dir(const std::string& path) {
  return named(sys_list_dir(path), "read", path);
}

Result<std::vector<std::string>> Fs::list_dirfd(DirRef dir) {
  return named(sys_list_dirfd(dir.fd), "read", dir.path);
}

Fs& real_fs() noexcept {
  // Built on the first call, once even if threads race for it, and shared by all callers.
  static RealFs fs;
  return fs;
}

// Keeps writing until nothing is left: if 10 bytes are given and 4 go out, the next round offers
// the other 6. Empty data makes no call, and after an error part of the data may already be
// written.
Result<void> write_all(Fs& fs, int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    TERVAK_ASSIGN_OR_RETURN(auto n, fs.write(fd, data));
    // A write that takes nothing yet reports no error could repeat forever, so it is returned as
    // no space left.
    if (n == 0) return std::unexpected(Error::os(ENOSPC));
    data = data.subspan(n);
  }
  return {};
}

Result<void> write_all(Fs& fs, int fd, std::string_view data) {
  // Views the text's bytes without copying them; no terminating null is added.
  return write_all(fs, fd, std::as_bytes(std::span(data.data(), data.size())));
}

}  // namespace tervak::platform
