// The one place that builds what an operator signs after learning or allowing an event: the
// policy in force with allow-by-hash rules for new files appended after its own. Pure.
//
// What is kept: every rule of the policy in force, in order, with its mode, default decision and
// not_after; its id unless another is given; its version + 1 unless another is given. Without a
// policy in force the draft is fresh: id "learned", version 1, mode audit, default deny (nothing
// is blocked by signing it as it stands, and what it would still deny shows in the agent's events
// before the operator raises the mode).
//
// A new rule allows one SHA-256 under an id made from the file's name (rule_id_from_path) and
// made unique against every id already in the draft with "-2", "-3", ... A hash the policy
// already allows by a hash rule on that surface gets no second rule; the same hash given twice
// gets one rule whose surface covers both.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/policy.h"

namespace tervak::ctl {

inline constexpr char kFreshPolicyId[] = "learned";

struct DraftIdentity {
  std::optional<std::string> policy_id;  // the in-force id (or kFreshPolicyId) when absent
  std::optional<uint64_t> version;       // in-force version + 1 (or 1) when absent
  int64_t issued_at = 0;
};

struct NewAllow {
  core::Sha256 digest{};
  std::string path;  // names the rule
  core::Surface surface = core::Surface::kExec;
};

struct Drafted {
  core::PolicyDoc policy;
  size_t kept = 0;   // rules carried over from the policy in force
  size_t added = 0;  // new hash allow rules
  // For each NewAllow in order: the id of the rule that allows it, new or already there.
  std::vector<std::string> rule_ids;
};

// A rule id from a path's file name: its last component with every byte other than ASCII
// letters, digits, '.', '_' and '-' replaced by '-', at most 64 bytes, "file" when nothing
// usable remains. Those bytes need no quoting anywhere an id is shown.
std::string rule_id_from_path(std::string_view path);

// The id of an allow rule of `policy` that matches `digest` by hash on `surface`, if any.
std::optional<std::string> allowed_by_hash(const core::PolicyDoc& policy,
                                           const core::Sha256& digest, core::Surface surface);

// The draft, checked with the agent's structural limits. Errors: "the policy in force is at
// the highest version; give --version" and the limits' messages.
Result<Drafted> draft_policy(const std::optional<core::PolicyDoc>& in_force,
                             std::span<const NewAllow> allows, const DraftIdentity& identity);

}  // namespace tervak::ctl
