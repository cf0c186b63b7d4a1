#include "ident/codesign.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/utf8.h"
#include "platform/clock.h"
#include "platform/fs.h"

extern char** environ;

namespace tervak::ident {

namespace {

// Sleeps the whole interval; a signal only shortens one step, the rest is slept after it.
void sleep_ns(uint64_t ns) {
  timespec req{static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
  timespec rem{};
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Polls until the child exits (true) or the deadline passes (false).
bool wait_until(pid_t pid, uint64_t deadline_ns, uint64_t poll_ns) {
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
    const uint64_t now = platform::monotonic_now_ns();
    if (now >= deadline_ns) return false;
    sleep_ns(std::min(poll_ns, deadline_ns - now));
  }
}

// What the exited tool left in the pipe. Non-blocking: a grandchild that inherited the write end
// and keeps it open must not hold the caller past the tool's own exit.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of file, nothing more buffered, or an error
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::optional<std::string> codesign(const std::string& path, const CodesignTool& tool) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  platform::UniqueFd read_end(platform::real_fs(), pipe_fds[0]);
  platform::UniqueFd write_end(platform::real_fs(), pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  bool ok = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2) == 0;
  std::vector<std::string> args = {tool.tool, "-dv", "--verbose=2", "--", path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (ok) ok = ::posix_spawn(&pid, tool.tool.c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();  // the child holds its own copy; end of file comes when it is gone
  if (!ok) return std::nullopt;

  const uint64_t start = platform::monotonic_now_ns();
  const auto to_ns = [](std::chrono::milliseconds ms) {
    return static_cast<uint64_t>(std::max<int64_t>(ms.count(), 0)) * 1000000u;
  };
  if (!wait_until(pid, start + to_ns(tool.deadline), to_ns(tool.poll))) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return std::nullopt;
  }
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;
  std::string text = drain(read_end.get());
  if (!core::valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> macho_publisher(std::string_view text) {
  constexpr std::string_view kAuthority = "Authority=";
  constexpr std::string_view kTeam = "TeamIdentifier=";
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  for (std::string_view line : lines) {
    if (line.starts_with(kAuthority)) return std::string(trim(line.substr(kAuthority.size())));
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->starts_with(kTeam)) continue;
    const std::string_view value = trim(it->substr(kTeam.size()));
    if (value != "not set") return std::string(value);
  }
  return std::nullopt;
}

}  // namespace tervak::ident
