// `events --summary`: what a run of verdicts adds up to, for an operator deciding what to allow
// or investigate. Counts by decision and reason, the denials the agent enforced (the program was
// blocked) apart from those it did not (a would-deny of observe, audit or a dry run), the
// programs with the most verdicts, with the most blocks and with the most would-denies (each
// with the last one's time), and the verdicts of each UTC hour. Programs are told apart by the
// path the verdict was reached for, exactly as recorded.
//
// Built one verdict at a time while the log is read, so memory grows with the number of distinct
// paths and hours, not with the number of records. Not thread-safe; pure otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/engine.h"
#include "core/policy.h"
#include "ctl/user_names.h"

namespace tervak::ctl {

// How many programs each list shows when the operator names no other number.
inline constexpr size_t kDefaultSummaryTop = 10;

class EventSummary {
 public:
  // `enforced`: the record's own word on whether the agent acted on the decision.
  // `uid`: who ran it, for the record of a live exec.
  void add(int64_t ts, core::Decision decision, core::Reason reason, std::string_view path,
           bool enforced, std::optional<uint32_t> uid = std::nullopt);

  uint64_t verdicts() const { return verdicts_; }

  // The summary for a terminal, each list cut to `top` entries; ends with a line feed. Paths are
  // quoted and escaped (core::quoted, core/text_escape.h), so a file name cannot write to the
  // terminal or change how its line reads. When any verdict named who ran it, a last list counts
  // the verdicts of each user (the most first), named through `names` when given.
  std::string text(size_t top, UserNames* names = nullptr) const;
  // The same as one JSON object and a line feed:
  //   {"verdicts":N,"allow":N,"deny":N,"blocked":N,"would_deny":N,
  //    "reasons":{"allow":{"<reason>":N,..},"deny":{..}},
  //    "top":N,"top_programs":[{"path":"..","verdicts":N},..],
  //    "top_denied":[{"path":"..","denied":N,"last_ts":T},..],
  //    "top_blocked":[{"path":"..","blocked":N,"last_ts":T},..],
  //    "top_would_deny":[{"path":"..","would_deny":N,"last_ts":T},..],
  //    "per_hour":[{"hour":"2023-11-14T22:00Z","ts":T,"allow":N,"deny":N},..]}
  // `blocked` + `would_deny` = `deny`; `top_denied` counts both kinds, as it always has. Reasons
  // with no verdict are left out; hours are those with a verdict, in time order. When any verdict
  // named who ran it, the object ends with
  //   "users":[{"uid":N,"user":"<name, when known>","verdicts":N,"blocked":N,"would_deny":N},..]
  // (the most verdicts first, at most `top`).
  std::string json(size_t top, UserNames* names = nullptr) const;

  // Denials of one kind (enforced, or not) of one program.
  struct Denials {
    uint64_t count = 0;
    int64_t last = 0;  // meaningful when count > 0
    void add(int64_t ts);
  };
  struct PathCounts {
    uint64_t verdicts = 0;
    Denials blocked;     // enforced: the program did not run
    Denials would_deny;  // not enforced: it ran
  };
  struct HourCounts {
    uint64_t allow = 0;
    uint64_t deny = 0;
  };
  using PathEntry = std::pair<const std::string, PathCounts>;
  struct UserCounts {
    uint64_t verdicts = 0;
    uint64_t blocked = 0;
    uint64_t would_deny = 0;
  };

 private:
  uint64_t denied_total() const;

  // Heterogeneous lookup: a verdict's path is looked up without building a string.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Reasons are indexed by their enumerator; kNonCanonicalPath is the last.
  static constexpr size_t kReasons = static_cast<size_t>(core::Reason::kNonCanonicalPath) + 1;

  uint64_t verdicts_ = 0;
  uint64_t blocked_ = 0;                                       // enforced denials
  std::array<std::array<uint64_t, kReasons>, 2> by_reason_{};  // [decision][reason]
  std::unordered_map<std::string, PathCounts, PathHash, std::equal_to<>> paths_;
  std::map<int64_t, HourCounts> hours_;   // by the hour's first second
  std::map<uint32_t, UserCounts> users_;  // by real uid
  // The bucket of the last verdict: a log is in time order, so most verdicts land in it.
  int64_t last_hour_ = 0;
  HourCounts* last_bucket_ = nullptr;
};

}  // namespace tervak::ctl
