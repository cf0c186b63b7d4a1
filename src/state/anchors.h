// Loading the trust anchors: the keys whose signatures the agent accepts, from the trust
// directory and the TERVAK_ANCHORS environment variable.
//
// The trust root must stay out of reach of whoever can write the inbox: the directory must not
// be a symbolic link, must not be group- or world-writable and must belong to root or to the
// agent's own user, and so must every key and capability file in it. A root agent ignores the
// environment variable. Reads are bounded (33 bytes per key file, 4097 per capability file, 32
// anchors), so a crowded or hostile directory cannot make start-up slow or large.
//
// Stateless; the loaded set is owned by the caller and only read afterwards. Warnings and the
// INFO line of a scoped key go to the diagnostic log under kAnchorsLogTarget.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/trust.h"
#include "platform/accounts.h"
#include "platform/fs.h"

namespace tervak::state {

inline constexpr char kAnchorsLogTarget[] = "tervak_enforcer::anchors";
// At most this many anchors are held; a key added twice counts once.
inline constexpr size_t kMaxAnchors = 32;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kCapsFileCap = 4096;

// The trust directory of the data directory `data`: `trust_dir` when one is given, `<data>/trust`
// otherwise, so that by default the anchors never share the bundle channel.
std::string trust_dir_of(const std::string& data, const std::optional<std::string>& trust_dir);

// Trust directory, then TERVAK_ANCHORS (env_value: nullptr when unset), then the empty-result
// check. Fatal: a trust directory that cannot be queried without following links ("stat {}"),
// is a symbolic link ("{dir} is a symlink; refusing", also when spelt with a trailing slash),
// cannot be opened ("open {}"), is group/world-writable or owned by another user, or cannot be
// listed ("read {}"); and no anchor at all ("no trust anchors (...)", naming `trust_dir`). A
// missing trust directory is skipped silently. A bad key or capability file skips that key with
// a WARN. The directory is opened once and vetted, listed and read through that descriptor.
// Shared by the agent and tervak-ctl.
Result<core::TrustAnchors> load_anchors(const std::string& trust_dir, const char* env_value,
                                        platform::Fs& fs = platform::real_fs(),
                                        platform::Accounts& accounts = platform::real_accounts());

// The ownership and permission test of the trust directory and its files: `mode` (permission
// bits) must have neither the group- nor the other-write bit, and `owner` must be root or
// `euid`. Errors (kind kPermissionDenied): "{path} is group/world-writable; refusing (trust root
// must not be tamperable)", "{path} is owned by uid {owner}, not root or this process (uid
// {euid}); refusing".
Result<void> trustworthy_meta(mode_t mode, uid_t owner, const std::string& path, uid_t euid);

}  // namespace tervak::state
