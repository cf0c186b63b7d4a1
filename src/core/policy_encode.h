// Deterministic CBOR encoding of the signed payloads, for the operator's signing tool and for
// tests: definite lengths, shortest integer and length heads, keys in the fixed order of the
// document's field table. Optional fields that are absent (not_after, not_before) are omitted;
// every other field, defaults included (rules, priority, min_installed_version), is written.
// Equal documents always give equal bytes, and decoding the bytes gives the document back.
#pragma once

#include <cstdint>
#include <vector>

#include "core/package.h"
#include "core/policy.h"

namespace tervak::core {

// Keys: schema, policy_id, version, issued_at, not_after, mode, default_decision, rules; rule
// keys: id, action, match, surface, priority. A match is "any" or a one-entry map.
std::vector<uint8_t> encode_policy(const PolicyDoc& doc);

// Keys: schema, package_id, version, agent_version, platform (os, arch), artifact_sha256,
// artifact_bytes, min_installed_version, not_before, not_after.
std::vector<uint8_t> encode_package(const PackageDoc& doc);

}  // namespace tervak::core
