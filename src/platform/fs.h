// The file-system edge. Every system call on files, directories and locks made by the agent's
// durable pieces (state store, event log, inbox and spool, trust loading) goes through `Fs`, so
// tests can inject a failing write, a full disk, a failing flush or rename.
//
// A call on a path fails with the OS error under one message naming the call and the path,
// "open /x: No such file or directory (os error 2)": the path comes from the call itself, so it
// cannot be the wrong one, and the caller adds only what the step meant. A call relative to an
// open directory names the directory's path joined with the name. A call on a descriptor fails
// with the bare OS error: the seam does not know what the descriptor names, whoever opened it
// does and says so.
//
// Implementations provide the system calls (`sys_open` and the like, returning the raw OS error);
// the naming is done here, once, whatever the implementation, so a fault injected by a test is
// reported the way the real failure would be. `real_fs()` is stateless and thread-safe;
// `ForwardingFs` forwards every call to a base, so a fault-injecting test overrides only what it
// needs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tervak::platform {

// `dir` joined with `name` by one slash ("a/" + "b" is "a/b"; "" + "b" is "b").
std::string join_path(std::string_view dir, std::string_view name);

// A directory open at `fd`, with the path that names it in errors. Names given with it are
// resolved relative to the descriptor, never through the path: a directory vetted and opened
// once cannot be swapped for a link between later calls.
struct DirRef {
  int fd;
  std::string_view path;
};

class Fs {
 public:
  virtual ~Fs() = default;

  // Calls on a path; errors name it ("open {path}", "stat {path}", "create {path}" for mkdir,
  // "chmod {path}", "rename {from} -> {to}", "remove {path}", "read {path}" for a listing).
  Result<int> open(const std::string& path, int flags, mode_t mode = 0);
  Result<int> openat(DirRef dir, const std::string& name, int flags, mode_t mode = 0);
  Result<struct stat> stat(const std::string& path);
  Result<struct stat> lstat(const std::string& path);
  Result<void> mkdir(const std::string& path, mode_t mode);
  Result<void> chmod(const std::string& path, mode_t mode);
  Result<void> rename(const std::string& from, const std::string& to);
  Result<void> unlink(const std::string& path);
  Result<void> renameat(DirRef from_dir, const std::string& from, DirRef to_dir,
                        const std::string& to);
  Result<void> unlinkat(DirRef dir, const std::string& name, int flags);
  // Names in a directory, without "." and "..", in the order the system returns them.
  Result<std::vector<std::string>> list_dir(const std::string& path);
  // The same for the directory open at `dir.fd` (not consumed; listed from its start), so the
  // directory listed is the one that was opened and vetted, whatever its path names by now.
  Result<std::vector<std::string>> list_dirfd(DirRef dir);

  // Calls on a descriptor; errors are the OS's alone.
  virtual Result<void> close(int fd) = 0;
  // One read(2)/write(2); may be short. EINTR is retried inside.
  virtual Result<size_t> read(int fd, std::span<std::byte> buf) = 0;
  virtual Result<size_t> pread(int fd, std::span<std::byte> buf, off_t offset) = 0;
  virtual Result<size_t> write(int fd, std::span<const std::byte> buf) = 0;
  virtual Result<off_t> lseek(int fd, off_t offset, int whence) = 0;
  virtual Result<void> fsync(int fd) = 0;
  virtual Result<void> fdatasync(int fd) = 0;
  virtual Result<void> ftruncate(int fd, off_t length) = 0;
  virtual Result<struct stat> fstat(int fd) = 0;
  virtual Result<void> fchmod(int fd, mode_t mode) = 0;
  virtual Result<void> fchown(int fd, uid_t uid, gid_t gid) = 0;
  // flock(2) with LOCK_EX|LOCK_NB and the like.
  virtual Result<void> flock(int fd, int operation) = 0;
  // fcntl(2) record locks: F_SETLK, F_GETLK and their F_OFD_ forms, `lock` in and out.
  virtual Result<void> fcntl_lock(int fd, int cmd, struct flock& lock) = 0;

 protected:
  friend class ForwardingFs;

  // The system calls behind the calls on a path, each failing with the raw OS error.
  // open(2) and openat(2) retry EINTR; every descriptor is opened close-on-exec.
  virtual Result<int> sys_open(const std::string& path, int flags, mode_t mode) = 0;
  virtual Result<int> sys_openat(int dirfd, const std::string& name, int flags, mode_t mode) = 0;
  virtual Result<struct stat> sys_stat(const std::string& path) = 0;
  virtual Result<struct stat> sys_lstat(const std::string& path) = 0;
  virtual Result<void> sys_mkdir(const std::string& path, mode_t mode) = 0;
  virtual Result<void> sys_chmod(const std::string& path, mode_t mode) = 0;
  virtual Result<void> sys_rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> sys_unlink(const std::string& path) = 0;
  virtual Result<void> sys_renameat(int olddirfd, const std::string& from, int newdirfd,
                                    const std::string& to) = 0;
  virtual Result<void> sys_unlinkat(int dirfd, const std::string& name, int flags) = 0;
  virtual Result<std::vector<std::string>> sys_list_dir(const std::string& path) = 0;
  virtual Result<std::vector<std::string>> sys_list_dirfd(int dirfd) = 0;
};

// The process's real file system.
Fs& real_fs() noexcept;

class ForwardingFs : public Fs {
 public:
  explicit ForwardingFs(Fs& base) : base_(base) {}

  Result<void> close(int fd) override { return base_.close(fd); }
  Result<size_t> read(int fd, std::span<std::byte> b) override { return base_.read(fd, b); }
  Result<size_t> pread(int fd, std::span<std::byte> b, off_t o) override {
    return base_.pread(fd, b, o);
  }
  Result<size_t> write(int fd, std::span<const std::byte> b) override { return base_.write(fd, b); }
  Result<off_t> lseek(int fd, off_t o, int w) override { return base_.lseek(fd, o, w); }
  Result<void> fsync(int fd) override { return base_.fsync(fd); }
  Result<void> fdatasync(int fd) override { return base_.fdatasync(fd); }
  Result<void> ftruncate(int fd, off_t l) override { return base_.ftruncate(fd, l); }
  Result<struct stat> fstat(int fd) override { return base_.fstat(fd); }
  Result<void> fchmod(int fd, mode_t m) override { return base_.fchmod(fd, m); }
  Result<void> fchown(int fd, uid_t u, gid_t g) override { return base_.fchown(fd, u, g); }
  Result<void> flock(int fd, int op) override { return base_.flock(fd, op); }
  Result<void> fcntl_lock(int fd, int cmd, struct flock& l) override {
    return base_.fcntl_lock(fd, cmd, l);
  }

 protected:
  Result<int> sys_open(const std::string& p, int f, mode_t m) override {
    return base_.sys_open(p, f, m);
  }
  Result<int> sys_openat(int d, const std::string& n, int f, mode_t m) override {
    return base_.sys_openat(d, n, f, m);
  }
  Result<struct stat> sys_stat(const std::string& p) override { return base_.sys_stat(p); }
  Result<struct stat> sys_lstat(const std::string& p) override { return base_.sys_lstat(p); }
  Result<void> sys_mkdir(const std::string& p, mode_t m) override { return base_.sys_mkdir(p, m); }
  Result<void> sys_chmod(const std::string& p, mode_t m) override { return base_.sys_chmod(p, m); }
  Result<void> sys_rename(const std::string& a, const std::string& b) override {
    return base_.sys_rename(a, b);
  }
  Result<void> sys_unlink(const std::string& p) override { return base_.sys_unlink(p); }
  Result<void> sys_renameat(int od, const std::string& a, int nd, const std::string& b) override {
    return base_.sys_renameat(od, a, nd, b);
  }
  Result<void> sys_unlinkat(int d, const std::string& n, int f) override {
    return base_.sys_unlinkat(d, n, f);
  }
  Result<std::vector<std::string>> sys_list_dir(const std::string& p) override {
    return base_.sys_list_dir(p);
  }
  Result<std::vector<std::string>> sys_list_dirfd(int d) override {
    return base_.sys_list_dirfd(d);
  }

  Fs& base_;
};

// Owns one descriptor and closes it through its Fs. Move-only.
//
// One made by `without_fs` closes with close(2) itself, and everything but `close()` is then
// defined in this header: a program that links none of the platform library (the activator)
// holds its descriptors in it all the same. Code on the Fs seam opens through an Fs and hands
// it over, so a test's fault reaches the close too.
class UniqueFd {
 public:
  UniqueFd() = default;
  UniqueFd(Fs& fs, int fd) : fs_(&fs), fd_(fd) {}
  static UniqueFd without_fs(int fd) {
    UniqueFd owned;
    owned.fd_ = fd;
    return owned;
  }
  UniqueFd(UniqueFd&& o) noexcept : fs_(o.fs_), fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fs_ = o.fs_;
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the close error (a deferred write error on some file systems); one
  // without an Fs reports it as real_fs() does.
  Result<void> close() {
    if (fd_ < 0) return {};
    return (fs_ != nullptr ? *fs_ : real_fs()).close(std::exchange(fd_, -1));
  }
  void reset() {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    if (fs_ != nullptr) {
      (void)fs_->close(fd);
    } else {
      ::close(fd);  // the descriptor is gone whatever it reports
    }
  }

 private:
  Fs* fs_ = nullptr;
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes. A zero-byte write result is reported as ENOSPC.
Result<void> write_all(Fs& fs, int fd, std::span<const std::byte> data);
Result<void> write_all(Fs& fs, int fd, std::string_view data);

}  // namespace tervak::platform
