// User names for the records `tervak-ctl` shows: the agent records ids only (it looks nothing up
// while an exec waits), and names are resolved here, once per id, when a record is shown.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/accounts.h"

namespace tervak::ctl {

class UserNames {
 public:
  explicit UserNames(platform::Accounts& accounts) : accounts_(accounts) {}
  // "alice (1000)", or "1000" when the database has no such account.
  std::string label(uint32_t uid);
  // The name, when the database has one.
  std::optional<std::string> name(uint32_t uid);

 private:
  platform::Accounts& accounts_;
  std::map<uint32_t, std::optional<std::string>> known_;
};

// The id a --user value names: all digits are an id, anything else an account's name. A name
// the database does not have is invalid input.
Result<uint32_t> user_id_of(std::string_view user, platform::Accounts& accounts);

}  // namespace tervak::ctl
