/*
 * Reads the interpreter path out of an open ELF file, and separately turns a path into a device
 * and inode pair as another process would resolve it.
 */
#include "exec/elf_interp.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/elf_interp.h"

namespace tervak::exec {

std::optional<std::string> elf_interpreter(int fd) {
  return core::elf_interpreter_of([fd](void* buf, size_t len, uint64_t offset) {
    // A short read reports failure just as an error does.
    return ::pread(fd, buf, len, static_cast<off_t>(offset)) == static_cast<ssize_t>(len);
  });
}

std::optional<FileId> resolve_in_process_root(pid_t pid, const std::string& path) {
  const std::string root = "/proc/" + std::to_string(pid) + "/root";
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // Absolute paths and link targets start at `dir`, so /lib/ld.so in a container names the
  // container's file, not the agent's.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return FileId{static_cast<int64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace tervak::exec
