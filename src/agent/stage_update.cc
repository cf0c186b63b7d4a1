#include "agent/stage_update.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "connector/regular_file.h"
#include "core/crypto.h"
#include "core/package.h"

namespace tervak::agent {
namespace {

// SHA-256 of the file's contents, or nullopt when the file turns out longer than `expected`
// bytes: reading stops one byte past the signed size, so a file that keeps growing can neither
// hold the command nor be mistaken for the signed artifact.
Result<std::optional<core::Sha256>> hash_artifact(platform::Fs& fs, int fd, uint64_t expected,
                                                  const std::string& path) {
  core::Sha256Hasher hasher;
  std::array<std::byte, kArtifactReadBytes> buf;
  uint64_t total = 0;
  for (;;) {
    TERVAK_ASSIGN_OR_RETURN(auto n, fs.read(fd, buf), fmt::format("hash {}", path));
    if (n == 0) break;
    total += n;
    if (total > expected) return std::nullopt;
    hasher.update(std::span(reinterpret_cast<const uint8_t*>(buf.data()), n));
  }
  return std::optional<core::Sha256>(hasher.finish());
}

}  // namespace

Result<std::string> stage_update(const Active& active, const std::string& artifact_path,
                                 uint64_t installed_version, platform::Fs& fs) {
  if (!active.package) {
    return fail("no verified agent-update descriptor is pending (offer a signed update.tvk first)");
  }
  const core::PackageDoc& pkg = *active.package;

  TERVAK_ASSIGN_OR_RETURN(auto opened, connector::open_regular(fs, artifact_path));
  if (!opened) return fail(ErrorKind::kNotFound, "{} not found", artifact_path);
  platform::UniqueFd file = std::move(*opened);

  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs.fstat(file.get()),
                          fmt::format("stat {}", artifact_path));
  uint64_t size = static_cast<uint64_t>(st.st_size);

  // A zero digest stands for "not hashed"; the size comparison in `check` refuses it whatever
  // the signed digest is.
  core::Sha256 digest{};
  if (size == pkg.artifact_bytes) {
    TERVAK_ASSIGN_OR_RETURN(const auto hashed,
                            hash_artifact(fs, file.get(), pkg.artifact_bytes, artifact_path));
    if (hashed) {
      digest = *hashed;
    } else {
      // Grown past the signed size while it was read: it is not the signed artifact, whatever
      // its first bytes hash to. The checks still run in their order (platform first).
      size = pkg.artifact_bytes + 1;
    }
  }
  file.reset();

  auto verdict = core::check(pkg, size, digest, installed_version, active.now);
  if (!verdict) {
    return fail(ErrorKind::kInvalidInput, "NOT stageable: {}", verdict.error().display());
  }
  return fmt::format(
      "STAGEABLE: {} v{} (agent {}) for {}/{} - artifact matches the signed descriptor\n"
      "applying the artifact (binary swap) is the packaging layer's deliberate, reversible step; "
      "this command only verifies.\n",
      pkg.package_id, pkg.version, pkg.agent_version, pkg.platform.os, pkg.platform.arch);
}

}  // namespace tervak::agent
