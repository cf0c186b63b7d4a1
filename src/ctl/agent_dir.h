// Opening a directory the agent owns (its data directory, its report spool) for reading only.
// The tool may run beside the agent and as root, so a directory that has been replaced by a
// symbolic link is refused rather than followed: what the tool reports must be the agent's own
// files, not whatever a link points at.
//
// Stateless; every system call goes through the given Fs.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/fs.h"

namespace tervak::ctl {

// Opens `path` as a directory, read-only, without following a symbolic link. Errors, `what`
// naming the directory's role ("data directory", "report spool"):
//   "{what} {path} does not exist" (kNotFound);
//   "{what} {path} is a symbolic link; refusing to read through it";
//   "{what} {path} is not a directory";
//   "open {path}" / "stat {path}" over the OS error (an unreadable directory).
Result<platform::UniqueFd> open_agent_dir(platform::Fs& fs, const std::string& path,
                                          std::string_view what);

}  // namespace tervak::ctl
