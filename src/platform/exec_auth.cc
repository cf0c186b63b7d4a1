#include "platform/exec_auth.h"

namespace tervak::platform {

bool is_platform_binary(std::string_view path, uint32_t uid, uint32_t mode) {
  // The data volume is writable by users even though it sits under the system prefix.
  if (path.starts_with("/System/Volumes/")) return false;
  static constexpr std::string_view kPrefixes[] = {
      "/usr/", "/bin/", "/sbin/", "/System/", "/Library/Apple/", "/private/etc/security/",
  };
  for (std::string_view prefix : kPrefixes) {
    if (path.starts_with(prefix)) return uid == 0 && (mode & 022) == 0;
  }
  return false;
}

}  // namespace tervak::platform
