// What `learn` makes of a spool: the learn candidates of every batch merged per subject, and a
// draft policy of hash allow rules for them. Pure (no I/O, no clock); the command reads the
// spool and writes the results.
//
// Merging: candidates with the same (path, sha256_hex, publisher) are one subject, whatever
// batch they came from. Counts add up (saturating), the first and last sightings are the
// earliest and latest of all, the verdict is that of the latest sighting (the policy may have
// changed between batches), and the surface is the one seen, or `both` when both were.
//
// The draft allows each distinct SHA-256 once, under a rule id derived from the file name of its
// first subject (in path order) and made unique within the draft. Its mode is audit and its
// default deny: nothing is blocked by signing it as it stands, and what it would still deny
// shows up in the agent's events before the operator raises the mode.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/policy.h"
#include "ctl/spool_reader.h"
#include "records/event.h"

namespace tervak::ctl {

struct Learnt {
  records::SubjectRef subject;
  core::Surface surface = core::Surface::kExec;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  uint64_t count = 0;
  core::Decision would_be = core::Decision::kAllow;
  // The draft rule that allows it; absent when it has no usable hash.
  std::optional<std::string> rule_id;
  bool operator==(const Learnt&) const = default;
};

// The candidates of `batches` last seen at or after `since` (all when absent), merged, in
// order of path, then hash, then publisher.
std::vector<Learnt> merge_candidates(std::span<const SpoolBatch> batches,
                                     std::optional<int64_t> since);

// A rule id from a path's file name: its last component with every byte other than ASCII
// letters, digits, '.', '_' and '-' replaced by '-', at most 64 bytes, "file" when nothing
// usable remains.
std::string rule_id_from_path(std::string_view path);

struct Draft {
  core::PolicyDoc policy;
  std::vector<Learnt> learnt;  // the input, each with its rule id filled in when it has one
};

// Builds the draft (schema 1, `policy_id`, `version`, `issued_at`, audit, default deny) and checks
// it with the agent's structural limits. Errors: "no learn candidate has a usable SHA-256; nothing
// to allow" and the limits' messages.
Result<Draft> draft_policy(std::vector<Learnt> learnt, const std::string& policy_id,
                           uint64_t version, int64_t issued_at);

}  // namespace tervak::ctl
