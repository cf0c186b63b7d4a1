// Resolving and vetting the reader group, the group with which the data directory and the
// event log are shared read-only (bootstrap runs this before it opens the store).
//
// The group must be dedicated to the reader: sharing the log with a group that ordinary users
// hold would hand the agent's verdict history to them. Reads the account database only;
// changes nothing.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "core/error.h"
#include "platform/accounts.h"

namespace tervak::state {

// Accounts with a user id at or above this are regular (login) accounts.
inline constexpr uid_t kFirstRegularUid = 500;

// The id of group `name`, or an error when the name cannot be looked up, names no group, or
// the group is not dedicated: it is group 0, the primary group of a regular account, the
// primary group of two or more accounts, or a supplementary group of any account. Accounts
// with user id 0 are not considered.
Result<gid_t> resolve_reader_group(std::string_view name,
                                   platform::Accounts& accounts = platform::real_accounts());

}  // namespace tervak::state
