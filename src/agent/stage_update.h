// The check behind `stage-update`: whether a downloaded agent-update artifact may be installed
// by the packaging layer, judged against the verified update descriptor pending in `Active`.
// It only reads: nothing is written, installed or recorded.
//
// Stateless; all file access goes through the given Fs.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "platform/fs.h"
#include "state/active.h"

namespace tervak::agent {

using state::Active;

// The size of one read while the artifact is hashed.
inline constexpr size_t kArtifactReadBytes = 65536;

// Checks `artifact_path` against `active.package` at the refresh's effective time `active.now`
// and returns the two success lines. Errors, in the order they are looked for:
//   no pending descriptor: "no verified agent-update descriptor is pending (offer a signed
//   update.tvk first)";
//   the artifact absent: "{path} not found"; a link, directory or other non-regular file, or a
//   failed open or status query: open_regular's error;
//   a read error while hashing: context "hash {path}";
//   a failed check (platform, hash/size, minimum installed version, validity window):
//   "NOT stageable: {reason}".
// An artifact whose size differs from the descriptor's is not hashed at all.
Result<std::string> stage_update(const Active& active, const std::string& artifact_path,
                                 uint64_t installed_version, platform::Fs& fs);

}  // namespace tervak::agent
