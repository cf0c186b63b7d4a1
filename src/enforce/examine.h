// The examination of an exec'd file within the time the kernel allows: its status and contents
// against what the kernel saw at exec time, its SHA-256 (and, for a file dpkg may vouch for, its
// MD5 in the same pass), and whether the --os-allow exemption holds for it.
//
// Runs on the authoriser's workers with no lock held; the digest cache and the hash rate lock
// themselves. Waiting for a rebuilt package index polls the enforcement, taking its lock only to
// copy a pointer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "enforce/enforcement.h"
#include "enforce/outcome.h"
#include "exec/decider.h"
#include "ident/digest_cache.h"

namespace tervak::enforce {

// What examining found, and whether the exec's path is the file's name in the agent's view.
struct Examined {
  ExamOutcome outcome;
  bool path_is_file = true;
};

// True when a file may be allowed without judgement by its path alone: a root-owned file,
// writable by neither its group nor others, under one of the operating system's prefixes. A file
// elsewhere may still be exempt by package trust, which the examination checks against its
// contents (ident/package_index.h). A dynamic loader counts only with `loaders` (the native-code
// hook active, enforcement.h): otherwise, run as a program, it would run what it is given unseen.
bool os_allowed(std::string_view text, uint32_t uid, uint32_t mode, bool loaders = false);

// Examines the file of `request` (judged requests only). A file on a file system a user serves
// (platform/mount_table.h) is not examined at all: UserServed. Otherwise through the descriptor the
// source holds for this very exec when there is one (read only, never closed here), otherwise by
// opening its path. Contents the digest cache remembers are not read again; a file too large to
// hash within `hash_budget_ns` at the measured rate, or whose unchanged contents ran out of time
// before, is answered at once. An operating-system file (os-allow, and its path names it) is hashed
// too, for the deny rules; if it cannot be identified it is allowed as before. A file exempt only
// by package trust is exempt only once its contents proved to be dpkg's. `rule` is the path's text
// for rules.
// `description`, when given, receives the file's description (ident/digest_cache.h) when its
// contents were identified, read or remembered.
Examined examine(const exec::ExecRequest& request, const RulePath& rule, uint64_t hash_budget_ns,
                 const Enforcement& state, const Enforcement::View& view,
                 std::optional<ident::FileDescription>* description = nullptr);

}  // namespace tervak::enforce
