// The start of `enforce`'s judgement of native code no exec event shows: the kernel hook loaded
// (hook/bpf_hook.h), told which file systems the exec listener marks, and its reports judged on a
// thread of their own (enforce/native_code.h); or, where the kernel offers no hook, why not.
//
// The hook refuses native code from every file system the agent has not marked. A run that marks
// only some file systems (TERVAK_FANOTIFY_MOUNTS) would so refuse, in every process of its pid
// namespace, the libraries of every other one: it loads the hook only narrowed to one cgroup
// (TERVAK_HOOK_CGROUP; in a container with a cgroup namespace of its own, /sys/fs/cgroup is the
// container's own).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "enforce/enforcement.h"
#include "enforce/native_code.h"
#include "hook/bpf_hook.h"
#include "hook/maps.h"
#include "platform/bpf_lsm.h"
#include "platform/fs.h"

namespace tervak::agent {

// What the start reaches. Production uses the defaults.
struct NativeCodeSeam {
  // Loads the hook in a scope, refusing from the start or not.
  std::function<Result<std::unique_ptr<hook::NativeCodeMaps>>(const hook::HookScope&, bool)> load =
      [](const hook::HookScope& scope, bool enforcing) {
        return hook::load_hook(scope, enforcing);
      };
  std::function<hook::HookScope()> scope = [] { return hook::scope_from_env(); };
  std::function<std::optional<std::string>()> lsm_list = [] { return platform::read_lsm_list(); };
  bool built = hook::hook_built();
  platform::Fs* fs = &platform::real_fs();
};

struct NativeCodeRun {
  // Running when the hook loaded; stop it before the enforcement goes.
  std::unique_ptr<enforce::NativeCodeWatch> watch;
  platform::NativeCodeFindings found;
};

// Tries the hook for the run of `state`. `marks` is TERVAK_FANOTIFY_MOUNTS (null or naming
// nothing: every file system is marked). Never fails: what it found says whether native code is
// judged. The hook's reports take back the ignore marks (exec/ignore_marks.h) of the files they
// name; `ignore_marks` may be null.
NativeCodeRun start_native_code(const enforce::Enforcement& state, const NativeCodeSeam& seam,
                                const char* marks, exec::IgnoreMarks* ignore_marks = nullptr);

}  // namespace tervak::agent
