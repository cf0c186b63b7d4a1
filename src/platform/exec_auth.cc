/*
 * Decides from path prefix, owner and mode whether a file counts as part of the operating system.
 */
#include "platform/exec_auth.h"

namespace tervak::platform {

std::string os_prefix_list(std::string_view separator) {
  std::string out;
  for (std::string_view prefix : kOsPrefixes) {
    if (!out.empty()) out += separator;
    out += prefix;
  }
  return out;
}

bool is_platform_binary(std::string_view path, uint32_t uid, uint32_t mode) {
  for (std::string_view prefix : kOsPrefixes) {
    // The slash test keeps a sibling such as /usrlocal from matching /usr.
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
      return uid == 0 && (mode & 022) == 0;
    }
  }
  return false;
}

}  // namespace tervak::platform
