// The executable format of a file, told from its leading bytes. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tervak::ident {

// In this order; the values are stable.
enum class FileKind : uint8_t { kPe = 0, kElf = 1, kMachO = 2, kMachOFat = 3, kUnknown = 4 };

// The name the agent prints for a kind: "Pe", "Elf", "MachO", "MachOFat", "Unknown".
std::string_view kind_name(FileKind kind);

// The kind of a file whose first bytes are `head` (fewer when the file is shorter). "MZ" needs
// only two bytes; the other signatures need four.
FileKind detect_kind(std::span<const uint8_t> head);

}  // namespace tervak::ident
