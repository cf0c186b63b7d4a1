// Which files count as the operating system's own programs: the pure check behind the agent's
// anti-lockout exemption (`enforce --os-allow`) and behind what `tervak-ctl learn` leaves out.
// Kept apart from the exec-authorisation layer so the operator's tool links it without that
// layer. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tervak::platform {

// The directories whose root-owned files count as the operating system's own programs (the
// anti-lockout exemption of `enforce --os-allow`). The check, the help text and the refusal all
// read this one list. Besides the system's program directories it holds the two where dpkg keeps
// the maintainer scripts it runs (those of installed packages, and those of a package being
// unpacked): both are root's alone, and denying them leaves packages half-installed or
// half-removed, the package manager itself locked out.
inline constexpr std::string_view kOsPrefixes[] = {"/usr", "/bin", "/sbin", "/var/lib/dpkg/info",
                                                   "/var/lib/dpkg/tmp.ci"};

// The prefixes joined with `separator` ("/usr, /bin, /sbin, …").
std::string os_prefix_list(std::string_view separator);

// True for a dynamic loader by its file name (ld-linux*, ld.so*, ld64.so*, ld-musl*): run as a
// program it runs any file it is given without an exec the kernel could ask about.
bool is_dynamic_loader(std::string_view path);

// True when a file may count as part of the operating system without being judged: it lies
// under one of `kOsPrefixes` (followed by "/", compared as exact bytes), is owned by root, is
// writable by neither its group nor others, and is not a dynamic loader.
bool is_platform_binary(std::string_view path, uint32_t uid, uint32_t mode);

// True when `path` lies under one of `kOsPrefixes` (followed by "/", compared as exact bytes).
bool under_os_prefix(std::string_view path);

// True when a file of owner `uid` and `mode` can be changed by root alone: owned by root and
// writable by neither its group nor others.
inline bool root_only(uint32_t uid, uint32_t mode) { return uid == 0 && (mode & 022) == 0; }

}  // namespace tervak::platform
