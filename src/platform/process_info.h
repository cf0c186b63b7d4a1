// Who a process is: its real user and parent from its pidfd where the kernel can say (Linux 6.13
// and later), from /proc/<pid>/status otherwise, the user who logged in, and the parent's
// executable. For the record of an exec that waits for its answer: a process held in
// exec cannot end, so its own pid cannot name another process meanwhile; its parent can, and is
// named only when the same parent is still the process's parent after its link was read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tervak::platform {

struct ProcessInfo {
  uint32_t uid = 0;  // real
  std::optional<uint32_t> login_uid;
  std::optional<int64_t> ppid;
  std::optional<std::string> parent_exe;
  bool operator==(const ProcessInfo&) const = default;
};

// Thread-safe; tests give a fake.
class ProcessReader {
 public:
  virtual ~ProcessReader() = default;
  // Nullopt when the process is gone or its status cannot be read.
  virtual std::optional<ProcessInfo> read(pid_t pid) = 0;
};

ProcessReader& real_process_reader();

// The real uid and the parent pid from the text of /proc/<pid>/status; nullopt when either is
// missing. Pure.
std::optional<std::pair<uint32_t, int64_t>> parse_status_ids(std::string_view status);
// The parent pid from the text of /proc/<pid>/stat; nullopt when it does not parse. Pure.
std::optional<int64_t> parse_stat_ppid(std::string_view stat);

}  // namespace tervak::platform
