/*
 * Judges a file from its path text, owner and mode alone, without touching the disk, so symbolic
 * links and ".." are not resolved.
 */
#include "platform/os_programs.h"

namespace tervak::platform {

std::string os_prefix_list(std::string_view separator) {
  std::string out;
  for (std::string_view prefix : kOsPrefixes) {
    if (!out.empty()) out += separator;
    out += prefix;
  }
  return out;
}

bool is_dynamic_loader(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Stems match as prefixes, so "/lib64/ld-linux-x86-64.so.2" counts.
  for (std::string_view stem : {"ld-linux", "ld.so", "ld64.so", "ld-musl"}) {
    if (name.starts_with(stem)) return true;
  }
  return false;
}

bool under_os_prefix(std::string_view path) {
  for (std::string_view prefix : kOsPrefixes) {
    // The slash test keeps "/usrlocal/x" from passing as "/usr"; the size test keeps the index in
    // range when path is "/usr" itself.
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool is_platform_binary(std::string_view path, uint32_t uid, uint32_t mode) {
  return !is_dynamic_loader(path) && under_os_prefix(path) && root_only(uid, mode);
}

}  // namespace tervak::platform
