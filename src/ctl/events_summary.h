// `events --summary`: what a run of verdicts adds up to, for an operator deciding what to allow
// or investigate. Counts by decision and reason, the programs with the most verdicts and with
// the most denials (with the last denial's time), and the verdicts of each UTC hour. Programs
// are told apart by the path the verdict was reached for, exactly as recorded.
//
// Built one verdict at a time while the log is read, so memory grows with the number of distinct
// paths and hours, not with the number of records. Not thread-safe; pure otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/engine.h"
#include "core/policy.h"

namespace tervak::ctl {

// How many programs each list shows when the operator names no other number.
inline constexpr size_t kDefaultSummaryTop = 10;

class EventSummary {
 public:
  void add(int64_t ts, core::Decision decision, core::Reason reason, std::string_view path);

  uint64_t verdicts() const { return verdicts_; }

  // The summary for a terminal, each list cut to `top` entries; ends with a line feed. Paths are
  // quoted and escaped (core::quoted, core/text_escape.h), so a file name cannot write to the
  // terminal or change how its line reads.
  std::string text(size_t top) const;
  // The same as one JSON object and a line feed:
  //   {"verdicts":N,"allow":N,"deny":N,"reasons":{"allow":{"<reason>":N,..},"deny":{..}},
  //    "top":N,"top_programs":[{"path":"..","verdicts":N},..],
  //    "top_denied":[{"path":"..","denied":N,"last_ts":T},..],
  //    "per_hour":[{"hour":"2023-11-14T22:00Z","ts":T,"allow":N,"deny":N},..]}
  // Reasons with no verdict are left out; hours are those with a verdict, in time order.
  std::string json(size_t top) const;

  struct PathCounts {
    uint64_t verdicts = 0;
    uint64_t denied = 0;
    int64_t last_denied = 0;  // meaningful when denied > 0
  };
  struct HourCounts {
    uint64_t allow = 0;
    uint64_t deny = 0;
  };
  using PathEntry = std::pair<const std::string, PathCounts>;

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
  std::array<std::array<uint64_t, kReasons>, 2> by_reason_{};  // [decision][reason]
  std::unordered_map<std::string, PathCounts, PathHash, std::equal_to<>> paths_;
  std::map<int64_t, HourCounts> hours_;  // by the hour's first second
  // The bucket of the last verdict: a log is in time order, so most verdicts land in it.
  int64_t last_hour_ = 0;
  HourCounts* last_bucket_ = nullptr;
};

}  // namespace tervak::ctl
