// Whether the kernel can judge native code through the agent's hook: the BPF LSM among the active
// security modules, and the words the agent and tervak-ctl use to say what they found.
//
// The list of active modules is in securityfs (/sys/kernel/security/lsm), which a host may leave
// unmounted; its absence says nothing either way. Only loading the hook tells for sure, which
// only the agent does (tervak-ctl never links the hook).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace tervak::platform {

inline constexpr char kLsmListPath[] = "/sys/kernel/security/lsm";

enum class BpfLsm { kActive, kInactive, kUnknown };

// From the comma-separated list of active modules; kUnknown without one.
BpfLsm bpf_lsm_state(std::optional<std::string_view> lsm_list);

// The list as the kernel gives it (a trailing newline dropped); none when it cannot be read.
std::optional<std::string> read_lsm_list(Fs& fs = real_fs());

// The boot parameter that adds the BPF LSM and keeps every module active now ("lsm=bpf" alone
// would drop the others). Without a list, Debian 12's default order with bpf added.
std::string bpf_lsm_boot_parameter(std::optional<std::string_view> lsm_list);

// What was found about native code. `load_error` is what loading the hook gave (none when it
// loaded, or when nobody tried: tervak-ctl); `tried` whether anybody did.
struct NativeCodeFindings {
  std::optional<std::string> lsm_list{};
  bool built = true;  // the build carries the hook
  bool tried = false;
  std::optional<std::string> load_error{};
  // Why nobody tried, when the agent chose not to.
  std::optional<std::string> skipped{};
};

// One line, after "native code: ": judged by the kernel hook, or not judged and why.
std::string native_code_words(const NativeCodeFindings& found);

// True when the words say native code is judged.
bool native_code_judged(const NativeCodeFindings& found);

}  // namespace tervak::platform
