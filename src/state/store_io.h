// File primitives of the state directory: the bounded reader for files someone may have
// replaced, and the crash-safe replacement used for every write into the directory.
//
// Every system call goes through the given `platform::Fs`. Stateless; safe from any thread,
// though two concurrent `write_atomic` calls for the same name share one temporary file and
// must not overlap (the store's writer lock and single owner see to that).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/fs.h"

namespace tervak::state {

// Largest state-directory file read, in bytes.
inline constexpr uint64_t kStateCap = 16777216;

using platform::join_path;

// Reads the whole file at `path` without following a final symbolic link and without blocking
// (a FIFO fails fast). Errors: the open's bare OS error (kind kNotFound when the file is
// absent, so callers can tell "missing" from "refused"); "{path} is not a regular file" (kind
// kInvalidInput); "{path} is over the 16777216-byte state cap" (kind kInvalidData), also when
// the file grows past the cap while being read; a read's OS error unchanged.
Result<std::vector<uint8_t>> read_state_capped(const std::string& path,
                                               platform::Fs& fs = platform::real_fs());

// Replaces `dir`/`name` with `bytes` so that a crash at any point leaves either the old or the
// new content under `name`, never a mixture: write `dir`/.`name`.tmp (mode 0600), flush it to
// stable storage, close, rename it over the target, flush the directory. On error the
// temporary file may remain; the next write truncates it. A temporary path that is a symbolic
// link or not a regular file is refused rather than written through.
Result<void> write_atomic(const std::string& dir, const std::string& name,
                          std::span<const uint8_t> bytes, platform::Fs& fs = platform::real_fs());
Result<void> write_atomic(const std::string& dir, const std::string& name, std::string_view bytes,
                          platform::Fs& fs = platform::real_fs());

// The same two, for the file `name` of the directory `dir`: every step (open, rename, flush)
// goes through its descriptor, so a directory that was vetted once cannot be swapped for
// another between the check and the write. Messages name the file by `dir.path` joined with
// `name`.
Result<std::vector<uint8_t>> read_state_capped_at(platform::DirRef dir, const std::string& name,
                                                  platform::Fs& fs);
Result<void> write_atomic_at(platform::DirRef dir, const std::string& name,
                             std::span<const uint8_t> bytes, platform::Fs& fs);

// fsync retried while interrupted: the full flush of the platform.
Result<void> full_flush(platform::Fs& fs, int fd);

}  // namespace tervak::state
