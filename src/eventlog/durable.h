// Small durability helpers for the log's files, shared by append, rotation and pruning.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "core/error.h"
#include "platform/fs.h"

namespace tervak::eventlog {

// Shares an open log file read-only with the reader group: sets its group to `gid` (owner
// unchanged) and its permission bits to exactly 0640, each only when not already so. Any
// failure is returned.
Result<void> share_with_group(int fd, gid_t gid, platform::Fs& fs = platform::real_fs());

// Flushes the directory holding `path` ("." when the path has no directory part), so that a
// created, renamed or removed entry survives a crash. Best effort: failures are ignored, as a
// directory that cannot be flushed leaves nothing for the caller to do differently.
void fsync_parent_dir(std::string_view path, platform::Fs& fs = platform::real_fs());

}  // namespace tervak::eventlog
