// Whether a file seen running may become an allow rule in a learnt draft without a person
// deciding. The answer comes from the file as it is now, examined the way an attacker could not
// steer: every directory from the root down is opened without following links and checked on its
// descriptor, then the file itself is opened without following links, checked and hashed through
// that one descriptor.
//
// Stateless; every system call goes through the given Fs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/policy.h"
#include "ident/os_exemption.h"
#include "ident/package_index.h"
#include "platform/fs.h"

namespace tervak::ctl {

enum class Standing : uint8_t {
  kDraft,          // root's alone and where only root writes: drafted as an allow rule
  kExempt,         // the agent lets it run without a rule (`exemption` says by which rule)
  kNeedsDecision,  // left out of the draft; the reason says why
};

struct FileStanding {
  Standing standing = Standing::kNeedsDecision;
  std::string reason;                                        // empty for kDraft
  ident::OsExemption exemption = ident::OsExemption::kNone;  // set for kExempt only
  bool operator==(const FileStanding&) const = default;
};

// Where a logged absolute path is looked up: `root` stands for "/" (a temporary tree in tests),
// and files owned by `root_uid` count as root's (0 in use; the test runner's account in tests).
// `packages` is the package manager's record of what it installed under `root`, built once for a
// whole run and outliving every use of the view; without it only the prefix rule exempts.
struct FsView {
  platform::Fs& fs;
  std::string root = "/";
  uid_t root_uid = 0;
  const ident::PackageIndex* packages = nullptr;
};

// The places any account may write, by path prefix: a file there needs a decision whatever its
// owner, since what ran there may be gone or swapped before the policy is signed.
inline constexpr std::string_view kUserWritablePlaces[] = {"/tmp", "/var/tmp", "/dev/shm",
                                                           "/run/user", "/home"};

// The place of kUserWritablePlaces that holds `path`, if any.
std::optional<std::string_view> user_writable_place(std::string_view path);

// The standing of the file at `path` (absolute, canonical) whose content was recorded as
// `digest`. Needs a decision, with the reason: a path in a user-writable place; a path that is
// not canonical; a directory on the path that is a link, not root's, or writable by group or
// others; a file that no longer exists, is not a regular file (a link included), is not root's,
// is writable by group or others, cannot be examined, or whose content no longer hashes to
// `digest`. Exempt when exempt_from_learning says so (the reason tells the prefix rule from a
// package's file), whatever its content was when it ran: the agent judges it as it is. Never
// fails: a failure is a reason.
FileStanding file_standing(const FsView& view, std::string_view path, const core::Sha256& digest);

// The exemption from learning, asked once the file is open on `fd` (opened without following a
// link, relative to `view.root`) and known to be root's alone: the agent's own offline check
// (ident::check_os_exemption_fd), so learn exempts exactly what `enforce --os-allow` lets run
// without a rule: the operating system's own programs by the prefix rule, and a file dpkg
// installed, unmodified since, when `view.packages` names it. Reads the contents through `fd`
// once (SHA-256, and MD5 when the index could trust the file); the SHA-256 comes back with the
// answer so the caller need not read again. Errors: the descriptor's (fstat, read).
Result<ident::ExemptionCheck> exempt_from_learning(const FsView& view, int fd,
                                                   std::string_view path);

}  // namespace tervak::ctl
