/*
 * Tells an executable's format by comparing its first bytes with fixed signatures, and turns the
 * resulting kind into a printable name.
 */
#include "ident/file_kind.h"

#include <array>

namespace tervak::ident {

std::string_view kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::kPe:
      return "Pe";
    case FileKind::kElf:
      return "Elf";
    case FileKind::kMachO:
      return "MachO";
    case FileKind::kMachOFat:
      return "MachOFat";
    case FileKind::kUnknown:
      // Shares the return below with values outside the enum.
      break;
  }
  return "Unknown";
}

FileKind detect_kind(std::span<const uint8_t> head) {
  if (head.size() >= 2 && head[0] == 'M' && head[1] == 'Z') return FileKind::kPe;
  if (head.size() < 4) return FileKind::kUnknown;
  const std::array<uint8_t, 4> m{head[0], head[1], head[2], head[3]};
  using Magic = std::array<uint8_t, 4>;
  if (m == Magic{0x7F, 'E', 'L', 'F'}) return FileKind::kElf;
  // Thin Mach-O magics as they lie on disk: 0xFEEDFACE (32-bit) and 0xFEEDFACF (64-bit), each in
  // little-endian and then big-endian order.
  for (const Magic& macho : {Magic{0xCE, 0xFA, 0xED, 0xFE}, Magic{0xCF, 0xFA, 0xED, 0xFE},
                             Magic{0xFE, 0xED, 0xFA, 0xCE}, Magic{0xFE, 0xED, 0xFA, 0xCF}}) {
    if (m == macho) return FileKind::kMachO;
  }
  if (m == Magic{0xCA, 0xFE, 0xBA, 0xBE}) return FileKind::kMachOFat;
  return FileKind::kUnknown;
}

}  // namespace tervak::ident
