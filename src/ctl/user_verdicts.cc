/*
 * Ranks users by verdict count; the map yields ascending ids and the stable sort keeps that order
 * among equals, which settles ties.
 */
#include "ctl/user_verdicts.h"

#include <algorithm>

namespace tervak::ctl {

std::vector<std::pair<uint32_t, UserVerdicts>> most_active(const UserTable& users, size_t top) {
  std::vector<std::pair<uint32_t, UserVerdicts>> out(users.begin(), users.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second.verdicts > b.second.verdicts;
  });
  if (out.size() > top) out.resize(top);
  return out;
}

}  // namespace tervak::ctl
