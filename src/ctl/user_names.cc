/*
 * Resolves ids to names through a cache kept for the life of the `UserNames` object, and `--user`
 * values to ids without that cache.
 */
#include "ctl/user_names.h"

#include <fmt/format.h>

#include <charconv>

#include "core/policy.h"

namespace tervak::ctl {

std::optional<std::string> UserNames::name(uint32_t uid) {
  auto it = known_.find(uid);
  // A missing account is cached as nullopt, so it too is looked up only once.
  if (it == known_.end()) {
    std::optional<platform::AccountInfo> account = accounts_.user_by_uid(uid);
    it =
        known_.emplace(uid, account ? std::optional(std::move(account->name)) : std::nullopt).first;
  }
  return it->second;
}

std::string UserNames::label(uint32_t uid) {
  const std::optional<std::string> n = name(uid);
  // An account's name is outside text too: quoted and escaped like a path.
  return n ? fmt::format("{} ({})", core::quoted(*n), uid) : std::to_string(uid);
}

Result<uint32_t> user_id_of(std::string_view user, platform::Accounts& accounts) {
  uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
  // The whole text must parse and fit 32 bits; "1000x" and "4294967296" are tried as account names
  // instead.
  if (!user.empty() && ec == std::errc() && end == user.data() + user.size()) return uid;
  if (auto account = accounts.user_by_name(std::string(user))) {
    return static_cast<uint32_t>(account->uid);
  }
  return fail(ErrorKind::kInvalidInput, "--user {}: no such user", core::quoted(user));
}

}  // namespace tervak::ctl
