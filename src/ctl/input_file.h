// Reading the operator's own inputs (policy JSON, bundles, artifacts, key and capability
// files). The operator names these paths, so a symbolic link is followed; but a name that turns
// out to be a FIFO, a device or a directory is refused without blocking, and reads are bounded
// so a wrong path cannot exhaust memory.
//
// Stateless; every system call goes through the given Fs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/policy.h"
#include "platform/fs.h"

namespace tervak::ctl {

// Largest policy JSON read: room for the agent's largest policy written out generously.
inline constexpr size_t kPolicyJsonCap = 64 * 1024 * 1024;

// Opens `path` read-only and non-blocking. Errors: "open {path}" with the OS cause; "stat
// {path}"; "{path} is not a regular file".
Result<platform::UniqueFd> open_input(platform::Fs& fs, const std::string& path);

// The whole file, at most `cap` bytes; more is "{path} is over the {cap}-byte cap". A read
// failure carries "read {path}".
Result<std::string> read_input(platform::Fs& fs, const std::string& path, size_t cap);

struct Measured {
  uint64_t size = 0;
  core::Sha256 sha256{};
};

// The size and SHA-256 of the file's bytes as read to its end (not the size its metadata
// claims, which could change while it is read).
Result<Measured> measure_file(platform::Fs& fs, const std::string& path);

}  // namespace tervak::ctl
