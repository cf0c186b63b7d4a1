// Readers for files that someone else may have planted (inbox bundles, trust files, cached
// documents, spool and replay files). They never follow a symbolic link in the last component,
// never block on a FIFO or device, accept regular files only, and bound what they read, so a
// planted link, FIFO, device or oversized file can neither redirect, hang nor exhaust the agent.
//
// Stateless; safe from any thread. All system calls go through the given Fs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.h"
#include "platform/fs.h"

namespace tervak::connector {

// The size bound of an inbox bundle.
inline constexpr size_t kBundleCapBytes = 4 * 1024 * 1024;

// Opens `path` read-only, without following a symbolic link and without blocking.
//   absent:  the file does not exist (ENOENT);
//   error:   any other open failure, including a symbolic link, with the context "open {path}";
//            a failed status query with the context "stat {path}";
//            "{path} is not a regular file" for a directory, FIFO, device or socket (the
//            descriptor is closed).
// The descriptor is in non-blocking mode, which does not affect reads of a regular file.
Result<std::optional<platform::UniqueFd>> open_regular(platform::Fs& fs, const std::string& path);

// open_regular of `name` relative to the directory `dir`, so the file is taken from the
// directory that was opened and vetted, not from whatever its path names by now. Messages name
// the file by `dir.path` joined with `name`.
Result<std::optional<platform::UniqueFd>> open_regular_at(platform::Fs& fs, platform::DirRef dir,
                                                          const std::string& name);

// Reads `fd` to its end, but never more than cap + 1 bytes: the bound, not the size the file
// reports, limits memory, since the file may grow while it is read. A read failure carries the
// context "read {path}"; more than `cap` bytes fail with "{path} is over the {cap}-byte cap".
// `path` is used for messages only.
Result<std::string> read_capped(platform::Fs& fs, int fd, const std::string& path, size_t cap);

// open_regular, then read_capped with the bundle bound; absent and errors are passed on.
Result<std::optional<std::string>> read_regular_capped(platform::Fs& fs, const std::string& path);

}  // namespace tervak::connector
