// The kernel hook of native code, loaded: the BPF LSM program of native_code.bpf.c, checked by
// the kernel's verifier at load, attached to the mapping and exec hooks, and its maps and ring
// buffer behind NativeCodeMaps (maps.h).
//
// Scope: the hook judges only the processes of the agent's own pid namespace and those below it,
// so an agent in a container judges its container, never its host; a cgroup narrows it further to
// the processes of that cgroup and its descendants. The links are held by the returned object's
// descriptors and are never pinned: destroying it, or the agent's end however it comes, detaches
// the hook, and the host is left unjudged, never locked.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "hook/maps.h"

namespace tervak::hook {

// The environment variable naming the one cgroup (a cgroup v2 directory) the hook acts in.
inline constexpr char kHookCgroupEnv[] = "TERVAK_HOOK_CGROUP";

struct HookScope {
  // A cgroup v2 directory: only its processes (and its descendants') are judged. None: every
  // process of the agent's pid namespace and those below it.
  std::optional<std::string> cgroup{};
};

// TERVAK_HOOK_CGROUP's scope (an empty value counts as unset).
HookScope scope_from_env();

// Whether this build carries the hook (clang, bpftool, libbpf and the kernel's BTF were there).
bool hook_built();

// Loads, configures and attaches the hook, judging from the start in `enforcing` (see
// NativeCodeMaps::set_enforcing). Fails, with the kernel's errno in the error, when the build has
// no hook, the kernel refuses the program (no BPF LSM active, a verifier refusal, a policy that
// refuses trampolines) or the scope's cgroup cannot be opened; nothing stays attached then.
Result<std::unique_ptr<NativeCodeMaps>> load_hook(const HookScope& scope, bool enforcing);

}  // namespace tervak::hook
