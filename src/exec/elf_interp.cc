/*
 * Reads an ELF file's headers to find the loader path it names, and separately turns such a path
 * into a device and inode pair as another process would see it, with every failure along either
 * way ending in nullopt.
 */
#include "exec/elf_interp.h"

#include <elf.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tervak::exec {

namespace {

// No real program has more program headers than this; more is a malformed or hostile file.
constexpr size_t kMaxProgramHeaders = 256;
constexpr size_t kMaxInterpreterBytes = 4096;

// A short read counts as failure, so a table or path running past the end of the file is rejected.
bool read_at(int fd, void* buf, size_t len, uint64_t offset) {
  return ::pread(fd, buf, len, static_cast<off_t>(offset)) == static_cast<ssize_t>(len);
}

template <typename Ehdr, typename Phdr>
std::optional<std::string> interpreter_of(int fd) {
  Ehdr eh{};
  if (!read_at(fd, &eh, sizeof eh, 0)) return std::nullopt;
  // The table is read straight into an array of Phdr, so the entry size must match exactly; the
  // count is bounded before it sizes the allocation.
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum > kMaxProgramHeaders) {
    return std::nullopt;
  }
  std::vector<Phdr> ph(eh.e_phnum);
  if (!read_at(fd, ph.data(), ph.size() * sizeof(Phdr), eh.e_phoff)) return std::nullopt;
  for (const Phdr& p : ph) {
    if (p.p_type != PT_INTERP) continue;
    if (p.p_filesz < 2 || p.p_filesz > kMaxInterpreterBytes) return std::nullopt;
    std::string path(p.p_filesz, '\0');
    if (!read_at(fd, path.data(), path.size(), p.p_offset)) return std::nullopt;
    // As the kernel: the text must end in its NUL, or the exec fails before any loader opens.
    if (path.back() != '\0') return std::nullopt;
    // Cuts at the first NUL: the 13 bytes "/lib/ld.so\0x\0" leave the 10 characters "/lib/ld.so".
    path.resize(std::strlen(path.c_str()));
    if (path.empty()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> elf_interpreter(int fd) {
  unsigned char ident[EI_NIDENT];
  if (!read_at(fd, ident, sizeof ident, 0)) return std::nullopt;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return interpreter_of<Elf64_Ehdr, Elf64_Phdr>(fd);
  if (ident[EI_CLASS] == ELFCLASS32) return interpreter_of<Elf32_Ehdr, Elf32_Phdr>(fd);
  return std::nullopt;
}

std::optional<FileId> resolve_in_process_root(pid_t pid, const std::string& path) {
  const std::string root = "/proc/" + std::to_string(pid) + "/root";
  // This plain open follows the magic link /proc/<pid>/root, which the openat2 flags below would
  // refuse.
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // Absolute paths, absolute links and ".." stay under `dir`; otherwise "/lib/ld.so" would resolve
  // in the caller's own root.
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
