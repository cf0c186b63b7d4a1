/*
 * Turns the kernel's comma-separated list of security modules into a three-way state, a boot
 * parameter and one line of text for an operator. Reading the list is kept apart from parsing it,
 * so the other functions work on plain values. A missing list and a list without bpf stay distinct
 * throughout, because the wording differs for each.
 */
#include "platform/bpf_lsm.h"

#include <fcntl.h>

#include <array>
#include <cstddef>

namespace tervak::platform {

namespace {

constexpr char kDebianDefaultLsms[] = "landlock,lockdown,yama,loadpin,safesetid,integrity,apparmor";

}  // namespace

BpfLsm bpf_lsm_state(std::optional<std::string_view> lsm_list) {
  if (!lsm_list) return BpfLsm::kUnknown;
  std::string_view rest = *lsm_list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // On the last name `comma` is npos, so substr runs to the end: "yama,bpf\n" yields "yama",
    // then "bpf" once trimmed. Whole names are compared.
    std::string_view name = rest.substr(0, comma);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.remove_suffix(1);
    if (name == "bpf") return BpfLsm::kActive;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return BpfLsm::kInactive;
}

std::optional<std::string> read_lsm_list(Fs& fs) {
  auto fd = fs.open(kLsmListPath, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  UniqueFd owned(fs, *fd);
  std::string text;
  std::array<std::byte, 512> buf{};
  for (;;) {
    auto n = fs.read(*fd, buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(buf.data()), *n);
    // An oversized list counts as unreadable; a shortened one could lose "bpf" and pass for
    // inactive.
    if (text.size() > 4096) return std::nullopt;
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string bpf_lsm_boot_parameter(std::optional<std::string_view> lsm_list) {
  // An empty list also takes the default, since appending to it would give "lsm=,bpf".
  // "yama,apparmor" becomes "lsm=yama,apparmor,bpf".
  std::string list(lsm_list && !lsm_list->empty() ? *lsm_list : kDebianDefaultLsms);
  if (bpf_lsm_state(list) == BpfLsm::kActive) return "lsm=" + list;
  return "lsm=" + list + ",bpf";
}

bool native_code_judged(const NativeCodeFindings& found) {
  return found.built && found.tried && !found.load_error;
}

std::string native_code_words(const NativeCodeFindings& found) {
  const BpfLsm lsm = bpf_lsm_state(found.lsm_list);
  if (native_code_judged(found)) {
    return "judged by the kernel hook (libraries, dlopen, LD_PRELOAD, LD_AUDIT, mappings made "
           "executable, execs from unmarked file systems)";
  }
  if (!found.built) {
    return "not judged: this build has no kernel hook (built without clang, bpftool, libbpf or "
           "the kernel's BTF)";
  }
  if (found.skipped) return "not judged: " + *found.skipped;
  if (lsm == BpfLsm::kInactive) {
    return "not judged: the BPF LSM is not active (boot with " +
           bpf_lsm_boot_parameter(found.lsm_list) + ")";
  }
  // Built and tried but not judged means `load_error` is set here.
  if (found.tried) {
    return "not judged: the kernel refused the hook (" + found.load_error.value_or("") + ")";
  }
  if (lsm == BpfLsm::kActive) {
    return "judged by the kernel hook while the agent enforces (the BPF LSM is active; the agent's "
           "start says whether its hook loaded)";
  }
  return std::string("unknown: ") + kLsmListPath +
         " cannot be read (securityfs not mounted); the agent's start says whether its hook loaded";
}

}  // namespace tervak::platform
