// The agent-update descriptor: a signed statement that names an artifact (by SHA-256 and size),
// the platform it is for, the oldest installed version it may upgrade and an optional validity
// window; and `check`, which decides whether a downloaded artifact may be staged against it.
// Values are immutable once decoded and may be shared between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/policy.h"

namespace tervak::core {

struct Platform {
  std::string os;
  std::string arch;
  bool operator==(const Platform&) const = default;
};

// The platform this build runs on, in the names descriptors use ("linux"/"x86_64" here).
Platform host_platform();

struct PackageDoc {
  uint16_t schema = 1;
  std::string package_id;
  uint64_t version = 0;
  std::string agent_version;
  Platform platform;
  Sha256 artifact_sha256{};
  uint64_t artifact_bytes = 0;
  uint64_t min_installed_version = 0;  // 0: no lower bound
  std::optional<int64_t> not_before;   // Unix seconds
  std::optional<int64_t> not_after;    // Unix seconds, inclusive
  bool operator==(const PackageDoc&) const = default;
};

// Why an artifact may not be staged against a descriptor.
class UpdateReject {
 public:
  enum class Kind : uint8_t {
    kWrongPlatform,
    kArtifactMismatch,
    kBelowMinimum,
    kNotYetValid,
    kExpired,
  };

  static UpdateReject wrong_platform() { return UpdateReject(Kind::kWrongPlatform); }
  static UpdateReject artifact_mismatch() { return UpdateReject(Kind::kArtifactMismatch); }
  static UpdateReject below_minimum(uint64_t installed, uint64_t minimum) {
    UpdateReject r(Kind::kBelowMinimum);
    r.installed_ = installed;
    r.minimum_ = minimum;
    return r;
  }
  static UpdateReject not_yet_valid() { return UpdateReject(Kind::kNotYetValid); }
  static UpdateReject expired() { return UpdateReject(Kind::kExpired); }

  Kind kind() const { return kind_; }
  // kBelowMinimum only.
  uint64_t installed() const { return installed_; }
  uint64_t minimum() const { return minimum_; }

  // "package is for a different platform", "installed v4 is below the package's minimum v5 for
  // this upgrade", ...
  std::string display() const;
  Error to_error() const { return Error(display(), ErrorKind::kInvalidInput); }
  bool operator==(const UpdateReject&) const = default;

 private:
  explicit UpdateReject(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint64_t installed_ = 0;
  uint64_t minimum_ = 0;
};

// Whether the artifact (its size and SHA-256, measured by the caller) may be staged over the
// installed version at time `now` (the rollback-protected effective time). Checks, in order and
// stopping at the first failure: platform against this build's, artifact size and digest,
// minimum installed version, not_before (now >= not_before), not_after (now <= not_after).
std::expected<void, UpdateReject> check(const PackageDoc& descriptor, uint64_t artifact_size,
                                        const Sha256& artifact_sha256, uint64_t installed_version,
                                        int64_t now);

}  // namespace tervak::core
