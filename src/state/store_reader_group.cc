/*
 * Resolves the name to a gid, then walks the accounts once, sorting holders of that gid into
 * primary and supplementary members. The verdict waits until the walk ends so that a refusal can
 * list the members found.
 */
#include "state/store_reader_group.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>

namespace tervak::state {

Result<gid_t> resolve_reader_group(std::string_view name, platform::Accounts& accounts) {
  // Account databases take C strings, where a name would be cut at the NUL and could match a
  // different group.
  if (const size_t nul = name.find('\0'); nul != std::string_view::npos) {
    return fail(Error(fmt::format("nul byte found in the name at position {}", nul),
                      ErrorKind::kInvalidInput)
                    .context("group name contains NUL"));
  }
  const std::string group_name(name);
  TERVAK_ASSIGN_OR_RETURN(const auto found, accounts.group_by_name(group_name),
                          fmt::format("--reader-group {}: group lookup failed", name));
  if (!found) {
    return fail(ErrorKind::kNotFound, "--reader-group {}: no such group; refusing to start", name);
  }
  const gid_t gid = found->gid;

  std::set<std::string> primary;
  std::set<std::string> supplementary;
  // Counted apart from the set, which merges equal names: two entries sharing a name still count
  // as 2.
  size_t primary_accounts = 0;
  bool held_by_regular = false;
  for (const auto& account : accounts.all_accounts()) {
    if (account.uid == 0) continue;
    if (account.gid == gid) {
      primary.insert(account.name);
      ++primary_accounts;
      held_by_regular = held_by_regular || account.uid >= kFirstRegularUid;
      // A group list may include the primary gid, which would put this account among the
      // supplementary members and refuse even a lone service account.
      continue;
    }
    // A membership that cannot be checked cannot be ruled out.
    TERVAK_ASSIGN_OR_RETURN(
        const auto groups, accounts.group_list(account.name, account.gid),
        fmt::format("--reader-group {}: group list of {} failed", name, account.name));
    if (std::ranges::find(groups, gid) != groups.end()) supplementary.insert(account.name);
  }

  // A sole primary member with uid 499 passes, one with uid 500 does not; a nonzero group without
  // members passes too.
  if (gid == 0 || held_by_regular || primary_accounts >= 2 || !supplementary.empty()) {
    std::vector<std::string> members(primary.begin(), primary.end());
    members.insert(members.end(), supplementary.begin(), supplementary.end());
    return fail(ErrorKind::kPermissionDenied,
                "--reader-group {}: gid {} is not a dedicated group (members: {}); use one such "
                "as _tervakfwd; refusing to start",
                name, gid, fmt::join(members, ", "));
  }
  return gid;
}

}  // namespace tervak::state
