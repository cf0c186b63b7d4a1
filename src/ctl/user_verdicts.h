// The verdicts of each user, for the summaries of one host and of a fleet: counted by the real
// user id of a live exec's process, the most active user first. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tervak::ctl {

struct UserVerdicts {
  uint64_t hosts = 0;  // the hosts the user ran anything on (a fleet's summary)
  uint64_t verdicts = 0;
  uint64_t blocked = 0;     // denials enforced: the program did not run
  uint64_t would_deny = 0;  // denials not enforced: it ran
  void add(bool deny, bool enforced) {
    ++verdicts;
    if (deny) ++(enforced ? blocked : would_deny);
  }
};

using UserTable = std::map<uint32_t, UserVerdicts>;

// The users with the most verdicts, at most `top`, the lower id first on a tie.
std::vector<std::pair<uint32_t, UserVerdicts>> most_active(const UserTable& users, size_t top);

}  // namespace tervak::ctl
