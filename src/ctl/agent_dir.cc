#include "ctl/agent_dir.h"

#include <fmt/format.h>

namespace tervak::ctl {

Result<platform::UniqueFd> open_agent_dir(platform::Fs& fs, const std::string& path,
                                          std::string_view what) {
  auto st = fs.lstat(path);
  if (!st) {
    if (st.error().os_errno() == ENOENT) {
      return fail(ErrorKind::kNotFound, "{} {} does not exist", what, path);
    }
    return fail(std::move(st.error()));
  }
  if (S_ISLNK(st->st_mode)) {
    return fail(ErrorKind::kInvalidInput, "{} {} is a symbolic link; refusing to read through it",
                what, path);
  }
  if (!S_ISDIR(st->st_mode)) {
    return fail(ErrorKind::kInvalidInput, "{} {} is not a directory", what, path);
  }
  // O_NOFOLLOW closes the window between the check above and the open: a link swapped in
  // meanwhile fails here instead of being read.
  auto fd = fs.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) {
    if (fd.error().os_errno() == ELOOP || fd.error().os_errno() == ENOTDIR) {
      return fail(ErrorKind::kInvalidInput, "{} {} is a symbolic link; refusing to read through it",
                  what, path);
    }
    return fail(std::move(fd.error()));
  }
  // Opening a directory read-only needs read permission, so an unreadable one fails above.
  return platform::UniqueFd(fs, *fd);
}

}  // namespace tervak::ctl
