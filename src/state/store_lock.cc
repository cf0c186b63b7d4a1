/*
 * Writer and reader build the same whole-file write-lock request: the writer sets it with F_SETLK,
 * while the reader passes it to F_GETLK, which overwrites it with the conflicting lock or with
 * F_UNLCK.
 */
#include "state/store_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/diag.h"
#include "state/store.h"

namespace tervak::state {

namespace {

struct flock whole_file(short type) {
  struct flock lk {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // to the end, however far the file grows
  return lk;
}

}  // namespace

void hold_record_lock(platform::Fs& fs, int fd, const std::string& path) {
  struct flock lk = whole_file(F_WRLCK);
  // F_SETLK fails at once on a conflicting lock, so the caller never waits here for another
  // process.
  if (auto held = fs.fcntl_lock(fd, F_SETLK, lk); !held) {
    diag::warn(kStoreLogTarget,
               "could not take the record lock beside the writer lock; `tervak-ctl status` will "
               "not see this agent",
               {{"path", path}, {"error", held.error().one_line()}});
  }
}

Result<std::optional<pid_t>> record_lock_holder(platform::Fs& fs, platform::DirRef dir,
                                                const std::string& name) {
  auto fd = fs.openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().os_errno() == ENOENT) return std::optional<pid_t>();
    return std::unexpected(std::move(fd.error()));
  }
  platform::UniqueFd file(fs, *fd);
  // Asking about a write lock finds any lock at all: every kind conflicts with one.
  struct flock lk = whole_file(F_WRLCK);
  TERVAK_TRY_CTX(fs.fcntl_lock(file.get(), F_GETLK, lk),
                 "test the lock of " + platform::join_path(dir.path, name));
  // Without a conflict the kernel changes only l_type, and l_pid keeps its initial zero, so the
  // type must be tested before the pid is used.
  if (lk.l_type == F_UNLCK) return std::optional<pid_t>();
  return std::optional<pid_t>(lk.l_pid);
}

}  // namespace tervak::state
