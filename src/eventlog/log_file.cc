#include "eventlog/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tervak::eventlog {

Result<platform::UniqueFd> open_log_file(platform::Fs& fs, const std::string& path, int flags,
                                         mode_t mode) {
  auto fd = fs.open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (!fd) {
    // A final link fails the no-follow open with ELOOP; name it rather than pass the code on.
    if (fd.error().os_errno() == ELOOP) {
      if (auto lst = fs.lstat(path); lst && S_ISLNK(lst->st_mode)) {
        return fail(ErrorKind::kPermissionDenied, "{} is a symlink; refusing", path);
      }
    }
    return fail(std::move(fd.error()));
  }
  platform::UniqueFd file(fs, *fd);
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()), fmt::format("stat {}", path));
  if (!S_ISREG(st.st_mode)) {
    return fail(ErrorKind::kInvalidInput, "{} is not a regular file", path);
  }
  return file;
}

}  // namespace tervak::eventlog
