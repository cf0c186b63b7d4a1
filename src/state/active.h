// What a bundle refresh decides: the documents in force (`Active`), and the verified form in
// which a candidate document is weighed before it is adopted (`Sealed`).
//
// Plain values: owned, copyable, and safe to share read-only between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/package.h"
#include "core/policy.h"
#include "core/trust.h"

namespace tervak::state {

// A document of payload type T whose signature verified, with the identity of its signer.
template <typename T>
struct Sealed {
  T doc;
  uint64_t version = 0;
  // The canonical envelope: for a cached document the bytes of the cache file, for an offered
  // one the envelope re-encoded canonically. Adoption writes exactly these bytes.
  std::vector<uint8_t> bytes;
  // The scope of the anchor that verified the signature.
  core::AnchorCaps caps;
  core::KeyId key_id{};
  // The signer identity that floors are recorded under.
  core::PublicKey public_key{};
};

// What a refresh made of the bundle the inbox offered for one kind.
struct InboxOutcome {
  enum class Fate {
    kAbsent,   // no such file in the inbox (or no inbox weighed)
    kAdopted,  // verified and newer: now in force, cached
    kInForce,  // the very document already in force
    kRefused,  // not adopted: `reason` says why
  };
  Fate fate = Fate::kAbsent;
  uint64_t version = 0;  // kAdopted, kInForce
  std::string reason;    // kRefused: the refresh's own reason, one line
};

struct Active {
  std::optional<core::PolicyDoc> policy = {};
  // A verified update descriptor for this platform, waiting to be staged.
  std::optional<core::PackageDoc> package = {};
  // Set only when no policy is in force and the cached policy failed to decode or verify: the
  // failure's display text.
  std::optional<std::string> rejected = {};
  // The effective time of the refresh (never behind the durable time floor), Unix seconds.
  int64_t now = 0;
  // The policy in force is past its `not_after`; it stays in force.
  bool expired = false;
  // What became of each inbox bundle: the policy's, then the update descriptor's.
  std::array<InboxOutcome, 2> inbox = {};
};

}  // namespace tervak::state
