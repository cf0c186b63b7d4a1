/*
 * Reads two kernel settings from /proc and reports user namespaces as closed when either readable
 * one is zero.
 */
#include "platform/userns.h"

#include <fstream>
#include <string>

namespace tervak::platform {

namespace {

std::optional<long> read_number(const char* path) {
  std::ifstream in(path);
  long value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<bool> unprivileged_userns_enabled() {
  const auto clone = read_number("/proc/sys/kernel/unprivileged_userns_clone");
  const auto max = read_number("/proc/sys/user/max_user_namespaces");
  if ((clone && *clone == 0) || (max && *max == 0)) return false;
  // A single unreadable setting decides nothing; the other one still counts.
  if (!clone && !max) return std::nullopt;
  return true;
}

}  // namespace tervak::platform
