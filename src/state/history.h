// The policies this host adopted, kept for the operator: the canonical envelope of each policy
// the refresh adopts, in the state directory under a name that carries its version, the highest
// kPolicyHistoryKept versions kept. `tervak-ctl rollback` drafts from it.
//
// Invariant: nothing the agent puts in force is read from here. The refresh weighs only the
// cached policy and the inbox; a history file is a record of what was adopted, and what an
// operator drafts from it must be signed and delivered like any other policy, so whoever could
// write these files could not make the agent adopt anything by it.
//
// Written only by the refresh that adopts (its store's owner thread, under the writer lock);
// each file with the state directory's write_atomic guarantees, each removal made durable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "state/store.h"

namespace tervak::state {

// How many adopted policies the history keeps, by version.
inline constexpr size_t kPolicyHistoryKept = 5;

// "policy.history.00000000000000000003.tvk": the version in 20 digits, so that names sort as
// versions do.
std::string policy_history_name(uint64_t version);
// The version a history file name carries; none for any other name.
std::optional<uint64_t> policy_history_version(std::string_view name);

// Records the adopted policy `version` (its canonical envelope `bytes`), then removes every
// history file but the kPolicyHistoryKept highest versions. Errors: the store's (a read-only
// store writes nothing and fails); a failed removal after the write is returned too, the new
// file kept.
Result<void> record_adopted_policy(Store& store, uint64_t version, std::span<const uint8_t> bytes);

// The versions the history holds, ascending. Errors: the listing's.
Result<std::vector<uint64_t>> policy_history_versions(const Store& store);

// The envelope recorded for `version`, with read_file's bounds and errors (kNotFound when the
// history has no such version).
Result<std::vector<uint8_t>> read_policy_history(const Store& store, uint64_t version);

}  // namespace tervak::state
