// `fleet summary`: what the verdicts of many hosts add up to. Counts by decision and reason
// across hosts, denials that were enforced apart from those only recorded (observe, audit: a
// would-deny), the denied programs with how many hosts denied each, and the fail-opens of each
// host (judge/fail_open.h). Programs are told apart by the path the verdict was reached for.
//
// Each host's verdicts are tallied on their own (HostTally) and join the fleet's only once that
// host's copy verified whole, so a refused copy adds nothing. Memory grows with the number of
// distinct denied paths and hosts. Not thread-safe; pure otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "ctl/user_verdicts.h"
#include "judge/fail_open.h"
#include "records/event.h"

namespace tervak::ctl {

// Reasons are indexed by their enumerator; kNonCanonicalPath is the last.
inline constexpr size_t kReasonCount = static_cast<size_t>(core::Reason::kNonCanonicalPath) + 1;

// [allow, deny][not enforced, enforced][reason]
using VerdictCounts = std::array<std::array<std::array<uint64_t, kReasonCount>, 2>, 2>;

class HostTally {
 public:
  void add(const records::EnforcementEvent& e);

 private:
  friend class FleetSummary;
  struct Denied {
    uint64_t denied = 0;
    uint64_t enforced = 0;
  };
  uint64_t verdicts_ = 0;
  VerdictCounts counts_{};
  judge::FailOpenCounts fail_opens_{};
  std::unordered_map<std::string, Denied> denied_;
  UserTable users_;  // by the real user id of a live exec's process
};

class FleetSummary {
 public:
  void add_host(const std::string& host, HostTally tally);
  // A host whose copy was refused: named, counted nowhere.
  void refuse_host(const std::string& host, const std::string& why);

  // Each list cut to `top`; ends with a line feed. When any verdict names who ran it, a last list
  // counts the verdicts of each user id across hosts (ids only: the accounts are each host's
  // own, so no name the operator's machine knows can be put to them). Paths and host names are
  // quoted and escaped (core::quoted), so neither can write to the terminal.
  std::string text(size_t top) const;
  // {"hosts":N,"refused":[{"host":"..","error":".."}],"verdicts":N,
  //  "allow":{"<reason>":N,..},"deny":{"enforced":{"<reason>":N,..},"not_enforced":{..}},
  //  "top":N,"top_denied":[{"path":"..","hosts":N,"denied":N,"enforced":N},..],
  //  "fail_opens":{"total":N,"by_token":{..},"hosts":[{"host":"..","total":N,"by_token":{..}}]}}
  // and a line feed. Reasons with no verdict are left out; every fail-open token is present;
  // hosts with no fail-open are left out of its list. When any verdict names who ran it, the
  // object ends with "users":[{"uid":N,"hosts":N,"verdicts":N,"blocked":N,"would_deny":N},..]
  // (the most verdicts first, at most `top`).
  std::string json(size_t top) const;

 private:
  struct PathCounts {
    uint64_t hosts = 0;
    uint64_t denied = 0;
    uint64_t enforced = 0;
  };
  using PathEntry = std::pair<const std::string, PathCounts>;
  std::vector<const PathEntry*> top_denied(size_t top) const;

  uint64_t hosts_ = 0;
  uint64_t verdicts_ = 0;
  VerdictCounts counts_{};
  judge::FailOpenCounts fail_opens_{};
  std::map<std::string, judge::FailOpenCounts> host_fail_opens_;  // hosts with any
  UserTable users_;
  std::unordered_map<std::string, PathCounts> denied_;
  std::vector<std::pair<std::string, std::string>> refused_;
};

}  // namespace tervak::ctl
