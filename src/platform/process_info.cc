#include "platform/process_info.h"

#include <fcntl.h>
#include <unistd.h>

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

class RealProcessReader final : public ProcessReader {
 public:
  std::optional<ProcessInfo> read(pid_t pid) override {
    const std::string dir = "/proc/" + std::to_string(pid);
    const auto status = read_small(dir + "/status");
    if (!status) return std::nullopt;
    const auto ids = parse_status_ids(*status);
    if (!ids) return std::nullopt;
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
    // at a fraction of the status file's cost.)
    const auto stat = read_small(dir + "/stat");
    if (!stat || parse_stat_ppid(*stat) != ppid) return info;
    info.ppid = ppid;
    if (n > 0 && static_cast<size_t>(n) < exe.size()) {
      exe.resize(static_cast<size_t>(n));
      info.parent_exe = std::move(exe);
    }
    return info;
  }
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
