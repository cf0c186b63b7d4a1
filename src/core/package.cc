/*
 * Decides whether a measured artifact may go over the installed version, and words each refusal.
 * `check` compares the descriptor with this build's platform, the caller's measurements and the
 * caller's time; the first test that fails picks the UpdateReject, which `display` turns into
 * text. No file or clock is read here, so the caller must measure the artifact beforehand.
 */
#include "core/package.h"

#include <fmt/format.h>

#include "core/build_info.h"

namespace tervak::core {

Platform host_platform() { return Platform{kBuildOs, kBuildArch}; }

std::string UpdateReject::display() const {
  switch (kind_) {
    case Kind::kWrongPlatform:
      return "package is for a different platform";
    case Kind::kArtifactMismatch:
      return "on-disk artifact does not match the signed hash/size";
    case Kind::kBelowMinimum:
      return fmt::format("installed v{} is below the package's minimum v{} for this upgrade",
                         installed_, minimum_);
    case Kind::kNotYetValid:
      return "package is not yet valid";
    case Kind::kExpired:
      return "package validity window has passed";
  }
  return "update rejected";
}

std::expected<void, UpdateReject> check(const PackageDoc& descriptor, uint64_t artifact_size,
                                        const Sha256& artifact_sha256, uint64_t installed_version,
                                        int64_t now) {
  const Platform host = host_platform();
  if (descriptor.platform.os != host.os || descriptor.platform.arch != host.arch) {
    return std::unexpected(UpdateReject::wrong_platform());
  }
  if (artifact_size != descriptor.artifact_bytes || artifact_sha256 != descriptor.artifact_sha256) {
    return std::unexpected(UpdateReject::artifact_mismatch());
  }
  // Equality passes: a minimum of 5 refuses installed version 4 and accepts 5. The default minimum
  // of 0 refuses none, since versions are unsigned.
  if (installed_version < descriptor.min_installed_version) {
    return std::unexpected(
        UpdateReject::below_minimum(installed_version, descriptor.min_installed_version));
  }
  // An absent bound is not tested. With not_before 100 and not_after 200, times 100 and 200 pass
  // while 99 and 201 fail.
  if (descriptor.not_before && now < *descriptor.not_before) {
    return std::unexpected(UpdateReject::not_yet_valid());
  }
  if (descriptor.not_after && now > *descriptor.not_after) {
    return std::unexpected(UpdateReject::expired());
  }
  return {};
}

}  // namespace tervak::core
