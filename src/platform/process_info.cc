#include "platform/process_info.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace tervak::platform {

namespace {

// The whole of a small /proc file; nullopt when it cannot be read.
std::optional<std::string> read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 16)) break;
  }
  ::close(fd);
  return out;
}

template <typename N>
std::optional<N> leading_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  N v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// The value after "<key>:" on its line of /proc/<pid>/status.
std::optional<std::string_view> status_field(std::string_view status, std::string_view key) {
  size_t at = 0;
  while (at < status.size()) {
    const size_t nl = status.find('\n', at);
    std::string_view line = status.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

// What the kernel tells of a process through its pidfd (PIDFD_GET_INFO, Linux 6.13 and later):
// the process's own ids in one call, where /proc/<pid>/status makes the kernel write out every
// line of its state. The layout is the kernel's first version of the structure; later kernels
// take that size and fill only it.
struct PidfdInfo {
  uint64_t mask = 0;
  uint64_t cgroupid = 0;
  uint32_t pid = 0, tgid = 0, ppid = 0, ruid = 0, rgid = 0, euid = 0, egid = 0, suid = 0, sgid = 0,
           fsuid = 0, fsgid = 0;
  int32_t exit_code = 0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr uint64_t kPidfdInfoPid = 1u << 0;
constexpr uint64_t kPidfdInfoCreds = 1u << 1;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

// The real uid and parent of `pidfd`'s process; nullopt when the kernel cannot say.
std::optional<std::pair<uint32_t, int64_t>> pidfd_ids(int pidfd) {
  PidfdInfo info;
  info.mask = kPidfdInfoPid | kPidfdInfoCreds;
  if (::ioctl(pidfd, kPidfdGetInfo, &info) != 0) return std::nullopt;
  if ((info.mask & (kPidfdInfoPid | kPidfdInfoCreds)) != (kPidfdInfoPid | kPidfdInfoCreds)) {
    return std::nullopt;
  }
  return std::pair{info.ruid, static_cast<int64_t>(info.ppid)};
}

class RealProcessReader final : public ProcessReader {
 public:
  std::optional<ProcessInfo> read(pid_t pid) override {
    const std::string dir = "/proc/" + std::to_string(pid);
    // The pidfd names this very process for as long as it is open; a kernel without its info
    // call answers once, and /proc is read from then on.
    int pidfd = -1;
    std::optional<std::pair<uint32_t, int64_t>> ids;
    if (pidfd_info_.load(std::memory_order_relaxed)) {
      pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd >= 0) {
        ids = pidfd_ids(pidfd);
        if (!ids && (errno == ENOTTY || errno == EINVAL)) pidfd_info_.store(false);
      }
    }
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{ids ? pidfd : -1};
    if (!ids && pidfd >= 0) ::close(pidfd);
    if (!ids) {
      const auto status = read_small(dir + "/status");
      if (!status) return std::nullopt;
      ids = parse_status_ids(*status);
      if (!ids) return std::nullopt;
    }
    ProcessInfo info;
    info.uid = ids->first;
    // (uid_t)-1: never set, as for a process no login started.
    if (const auto text = read_small(dir + "/loginuid")) {
      if (const auto login = leading_number<uint32_t>(*text); login && *login != UINT32_MAX) {
        info.login_uid = *login;
      }
    }
    const int64_t ppid = ids->second;
    if (ppid <= 0) return info;
    std::string exe(4096, '\0');
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(ppid) + "/exe").c_str(), exe.data(), exe.size());
    // Still the parent after the link was read: had it ended, the process would have been given
    // another parent, and the pid might since name somebody else. (The short stat file says so
    // at a fraction of the status file's cost, the pidfd at less still.)
    std::optional<int64_t> ppid_again;
    if (closer.fd >= 0) {
      if (auto again = pidfd_ids(closer.fd)) ppid_again = again->second;
    } else if (const auto stat = read_small(dir + "/stat")) {
      ppid_again = parse_stat_ppid(*stat);
    }
    if (ppid_again != ppid) return info;
    info.ppid = ppid;
    if (n > 0 && static_cast<size_t>(n) < exe.size()) {
      exe.resize(static_cast<size_t>(n));
      info.parent_exe = std::move(exe);
    }
    return info;
  }

 private:
  std::atomic<bool> pidfd_info_{true};
};

}  // namespace

std::optional<std::pair<uint32_t, int64_t>> parse_status_ids(std::string_view status) {
  const auto uid_text = status_field(status, "Uid");
  const auto ppid_text = status_field(status, "PPid");
  if (!uid_text || !ppid_text) return std::nullopt;
  const auto uid = leading_number<uint32_t>(*uid_text);
  const auto ppid = leading_number<int64_t>(*ppid_text);
  if (!uid || !ppid) return std::nullopt;
  return std::pair{*uid, *ppid};
}

std::optional<int64_t> parse_stat_ppid(std::string_view stat) {
  // "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so the fields
  // are counted from its last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return leading_number<int64_t>(rest.substr(space + 1));
}

ProcessReader& real_process_reader() {
  static RealProcessReader reader;
  return reader;
}

}  // namespace tervak::platform
