// The program interpreter an ELF executable's headers name (PT_INTERP): the dynamic loader the
// kernel opens right after the program itself. Pure: the caller gives the reads.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tervak::core {

// No real program has more program headers than this; more is a malformed or hostile file.
inline constexpr size_t kMaxElfProgramHeaders = 256;
inline constexpr size_t kMaxElfInterpreterBytes = 4096;

namespace elf_detail {

template <typename Ehdr, typename Phdr, typename ReadAt>
std::optional<std::string> interpreter_of(ReadAt& read_at) {
  Ehdr eh{};
  if (!read_at(&eh, sizeof eh, 0)) return std::nullopt;
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum > kMaxElfProgramHeaders) {
    return std::nullopt;
  }
  std::vector<Phdr> ph(eh.e_phnum);
  if (!read_at(ph.data(), ph.size() * sizeof(Phdr), eh.e_phoff)) return std::nullopt;
  for (const Phdr& p : ph) {
    if (p.p_type != PT_INTERP) continue;
    if (p.p_filesz < 2 || p.p_filesz > kMaxElfInterpreterBytes) return std::nullopt;
    std::string path(p.p_filesz, '\0');
    if (!read_at(path.data(), path.size(), p.p_offset)) return std::nullopt;
    // As the kernel: the text must end in its NUL, or the exec fails before any loader opens.
    if (path.back() != '\0') return std::nullopt;
    path.resize(std::strlen(path.c_str()));
    if (path.empty()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace elf_detail

// The PT_INTERP path of the ELF file `read_at` reads, or nullopt when it is not ELF, has no
// interpreter, or its headers are out of bounds. `read_at(buf, len, offset)` fills all `len`
// bytes at `offset` and returns true, or returns false.
template <typename ReadAt>
std::optional<std::string> elf_interpreter_of(ReadAt read_at) {
  unsigned char ident[EI_NIDENT];
  if (!read_at(ident, sizeof ident, 0)) return std::nullopt;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) {
    return elf_detail::interpreter_of<Elf64_Ehdr, Elf64_Phdr>(read_at);
  }
  if (ident[EI_CLASS] == ELFCLASS32) {
    return elf_detail::interpreter_of<Elf32_Ehdr, Elf32_Phdr>(read_at);
  }
  return std::nullopt;
}

}  // namespace tervak::core
