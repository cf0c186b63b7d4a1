// The evaluation engine: one operation on one file, judged under a policy. Pure: no I/O, no
// clock, no shared state; safe to call from any number of threads over a shared policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/policy.h"

namespace tervak::core {

enum class Reason : uint8_t {
  kDenyRule = 0,
  kAllowRule = 1,
  kDefaultDeny = 2,
  kDefaultAllow = 3,
  kNonCanonicalPath = 4,
};
std::string_view display_name(Reason r);     // "DenyRule"
std::string_view serialized_name(Reason r);  // "deny_rule"

// What is judged. Borrows the caller's strings for the duration of the call.
struct EvalSubject {
  std::string_view path;
  bool path_usable = true;  // false: path rules ignored, canonical-path test skipped
  Surface surface = Surface::kExec;
  const Sha256* sha256 = nullptr;              // absent when it could not be computed
  std::optional<std::string_view> publisher;   // absent when none was extracted
  bool publisher_verified = false;
};

struct Verdict {
  std::optional<std::string> rule_id;
  Decision decision = Decision::kDeny;
  bool blocked = false;  // decision is deny and mode is enforce
  Mode mode = Mode::kObserve;
  Reason reason = Reason::kDefaultDeny;
  bool operator==(const Verdict&) const = default;
};

// Never fails. Allocates only the copy of the winning rule's id.
Verdict evaluate(const PolicyDoc& policy, const EvalSubject& subject);

// True when the path is in canonical form (no relative or empty segments, no Windows aliases).
bool is_canonical_path(std::string_view path);

// Anchored glob match of a rule pattern against a path: `*` within a segment, `**` across
// separators, `?` one non-separator byte; `/` and `\` interchangeable; ASCII case folded when
// the path is a Windows path. Linear in path length times pattern length / 64.
bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace tervak::core
