/*
 * Both helpers work through the given Fs, one on a descriptor the caller holds, the other on a
 * directory it opens.
 */
#include "eventlog/durable.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "eventlog/log_format.h"

namespace tervak::eventlog {

Result<void> share_with_group(int fd, gid_t gid, platform::Fs& fs) {
  TERVAK_ASSIGN_OR_RETURN(auto st, fs.fstat(fd));
  // The group changes before the mode, so group read goes to `gid`.
  if (st.st_gid != gid) TERVAK_TRY(fs.fchown(fd, static_cast<uid_t>(-1), gid));
  if ((st.st_mode & 07777) != 0640) TERVAK_TRY(fs.fchmod(fd, 0640));
  return {};
}

void fsync_parent_dir(std::string_view path, platform::Fs& fs) {
  auto fd = fs.open(parent_dir(path), O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  platform::UniqueFd dir(fs, *fd);
  (void)fs.fsync(dir.get());
}

}  // namespace tervak::eventlog
