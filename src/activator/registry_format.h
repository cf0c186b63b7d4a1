// The text of the extension registry file: a header line, then one record per installed
// version of an extension, in installation order:
//
//   tervak-extensions 1
//   <identifier> TAB <short version> TAB <build number> TAB <enabled> TAB <awaiting approval>
//       TAB <uninstalling>
//
// where the three flags are "0" or "1". An identifier is 1 to 255 letters, digits, '.' and '-'
// not starting with '.'; a version is 1 to 8 dot-separated parts of 1 to 9 decimal digits each,
// so every part fits an unsigned 32-bit number. Anything else is corrupt.
// Pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "activator/framework.h"

namespace tervak::activator {

inline constexpr char kRegistryHeader[] = "tervak-extensions 1";
inline constexpr size_t kMaxRecords = 256;

bool valid_identifier(std::string_view id);
bool valid_version(std::string_view version);

// Parses the whole file; `path` names it in the descriptions ("{path} line {n}: ..."). Errors
// carry error_code::kRegistryUnusable.
std::expected<std::vector<ExtensionProperties>, ExtensionError> parse_registry(
    std::string_view text, const std::string& path);

// The file for `records`, which must be valid.
std::string format_registry(const std::vector<ExtensionProperties>& records);

// `text` fit for a description: bytes outside printable ASCII as \xNN, at most 64 bytes shown.
std::string printable(std::string_view text);

}  // namespace tervak::activator
