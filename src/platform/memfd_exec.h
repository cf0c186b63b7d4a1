// Refusing executable memfds while the agent enforces. A program whose bytes sit in a memfd
// (memfd_create + fexecve) lives on the kernel's internal shared-memory file system, which no
// fanotify mark can reach, so it would run unjudged. The kernel's vm.memfd_noexec setting at 2
// makes every new memfd non-executable; the agent raises it for as long as it enforces and puts
// the old value back when it stops. The setting belongs to the agent's PID namespace and is
// inherited (never lowered) by PID namespaces created after it is raised.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace tervak::platform {

// The file the setting is read and written through.
inline constexpr char kMemfdNoexecPath[] = "/proc/sys/vm/memfd_noexec";
// The value that refuses executable memfds.
inline constexpr int kMemfdNoexecRefuse = 2;

// Raises the setting to kMemfdNoexecRefuse unless it is there already; returns the value it had
// (to give back), or nullopt when nothing was changed. Errors: a kernel without the setting
// (kNotFound), or one that refuses the write; both name the file.
Result<std::optional<int>> refuse_memfd_exec(const std::string& path = kMemfdNoexecPath);

// Puts back `value`, as `refuse_memfd_exec` returned it.
Result<void> restore_memfd_exec(int value, const std::string& path = kMemfdNoexecPath);

}  // namespace tervak::platform
