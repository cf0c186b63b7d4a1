// Whether `enforce --os-allow` would exempt a file, asked offline (by tools such as tervak-ctl),
// with the same rules the agent's decision path applies:
//   prefix    under one of the prefixes of platform/os_programs.h, owned by root, writable by
//             neither group nor others, not a dynamic loader;
//   package   anywhere else, the same owner and mode, and its contents are what dpkg recorded
//             for that path (package_index.h).
// Deny rules still apply to an exempt file; that is the policy's business, not this one's.
//
// Links nothing of the exec-authorisation layer. Thread-safe: each call works on its own
// descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/error.h"
#include "ident/package_index.h"
#include "platform/fs.h"

namespace tervak::ident {

enum class OsExemption {
  kNone,
  kPrefix,   // the prefix rule
  kPackage,  // installed by a package and unmodified
};

struct ExemptionCheck {
  OsExemption exemption = OsExemption::kNone;
  core::Sha256 sha256{};
  // The MD5 of the same contents, computed only when the index names the path and the owner and
  // mode allow trust.
  std::optional<core::Md5> md5;
  // The index names the path (so with an MD5 that does not match, the file was modified).
  bool package_named = false;
  uint32_t uid = 0;
  uint32_t mode = 0;
};

// Checks the file `path` names on the system under `root` ("/" for the host): opens
// `<root><path>` read-only without following a final symbolic link and without blocking, insists
// on a regular file, takes owner and mode from the descriptor, and hashes its contents once
// (SHA-256, plus MD5 when `index` wants it). `index` should be built from the same `root`.
// REQUIRES: `path` is absolute and canonical, as the kernel names an exec'd file (no "." or ".."
// components, no links on the way): it is compared as bytes with the prefixes and dpkg's
// records. Errors: the open's (kNotFound when absent), "not a regular file" (kInvalidInput), or
// a read error.
Result<ExemptionCheck> check_os_exemption(platform::Fs& fs, std::string_view root,
                                          const std::string& path, const PackageIndex& index);

// The same check of a file the caller has already opened as check_os_exemption opens it (so
// what is judged is what the caller examines next, with no second lookup of `path`): owner and
// mode from `fd` before and after its contents are read, the contents hashed once from offset 0.
// `path` is what `fd` was opened as, relative to the root `index` was built from. The descriptor
// stays open; its offset moves. Errors: "not a regular file" (kInvalidInput) or a read error.
Result<ExemptionCheck> check_os_exemption_fd(platform::Fs& fs, int fd, std::string_view path,
                                             const PackageIndex& index);

}  // namespace tervak::ident
