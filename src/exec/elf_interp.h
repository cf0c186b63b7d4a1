// The program interpreter of an ELF executable: the dynamic loader the kernel opens (and asks
// about) right after the program itself. Knowing it lets the agent tell the loader opened for a
// program it has just allowed from the loader run as a program of its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "exec/source.h"

namespace tervak::exec {

// The PT_INTERP path of the ELF file open at `fd` (read with pread, the offset untouched), or
// nullopt when the file is not ELF, has no interpreter, or its headers are out of bounds.
std::optional<std::string> elf_interpreter(int fd);

// The file `path` names as the process `pid` sees it: resolved inside that process's root
// (/proc/<pid>/root, with symbolic links kept inside it), following links. nullopt when it
// cannot be resolved.
std::optional<FileId> resolve_in_process_root(pid_t pid, const std::string& path);

}  // namespace tervak::exec
