// Opening the log's own files (the active segment, its archives, the base checkpoint). They sit
// in the data directory, where anything planted in their place must be refused rather than
// followed: as root, writing, truncating or sharing through a planted link would change an
// arbitrary file of the host.
//
// Stateless; all calls go through the given Fs.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/fs.h"

namespace tervak::eventlog {

// Opens `path` with `flags` (and `mode` when creating), never following a final symbolic link
// and never blocking on a FIFO, and keeps it only when it is a regular file. Errors:
// "{path} is a symlink; refusing"; "{path} is not a regular file"; any other open failure with
// the context "open {path}" (its OS error kept, so ENOENT can be told apart); a failed status
// query with the context "stat {path}".
Result<platform::UniqueFd> open_log_file(platform::Fs& fs, const std::string& path, int flags,
                                         mode_t mode = 0);

}  // namespace tervak::eventlog
