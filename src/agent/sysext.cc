#include "agent/sysext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "core/unicode_space.h"
#include "core/utf8.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <fmt/format.h>

#include "agent/cli.h"
#include "platform/fs.h"

namespace tervak::agent::sysext {

namespace {

// The directory holding `path`, as text. A path with no name in it ("" or "/") has none; a bare
// name is in the current directory.
std::optional<std::string> parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  std::string parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

bool root_owned_and_not_shared(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

Result<std::string> read_all(int fd, const std::string& path) {
  std::string text;
  char buf[64 * 1024];
  try {
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_os(fmt::format("read {}", path), errno);
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::exception&) {
    // No size cap is imposed on this root-owned file, but a file larger than memory must still
    // end in an error rather than an abort.
    return fail("read {}: too large to hold in memory", path);
  }
  return text;
}

}  // namespace

std::optional<std::string> current_executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);  // reports the size it needs
  if (size == 0) return std::nullopt;
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return std::nullopt;
  path.resize(::strnlen(path.data(), path.size()));
  return path;
#else
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    if (path.size() >= (size_t{1} << 20)) return std::nullopt;  // a truncated path is no answer
    path.resize(path.size() * 2);
  }
#endif
}

LaunchMode detect_launch_mode(size_t argc, const std::optional<std::string>& executable_path) {
  if (argc != 1 || !executable_path) return LaunchMode::kCommandLine;
  // Searching the raw bytes gives the same answer as searching their lossy UTF-8 decoding: the
  // marker is ASCII, and decoding never merges an ASCII byte into a replacement character.
  return executable_path->find(kBundleMarker) != std::string::npos ? LaunchMode::kSystemExtension
                                                                   : LaunchMode::kCommandLine;
}

std::vector<std::string> parse_args(std::string_view text) {
  std::vector<std::string> args{kProgramName, "enforce"};
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Trimming also drops the carriage return of a CRLF line end.
    const std::string_view line = core::trim_unicode_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    args.emplace_back(line);
  }
  return args;
}

Result<std::vector<std::string>> launch(const LaunchSeam& seam) {
  const int log =
      ::open(seam.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0) return fail_os(fmt::format("open {}", seam.log_path), errno);
  for (const int target : {seam.stdout_fd, seam.stderr_fd}) {
    if (::dup2(log, target) < 0) {
      const int err = errno;
      if (log != seam.stdout_fd && log != seam.stderr_fd) ::close(log);
      return fail("dup2 onto fd {}: {}", target, Error::os(err).message());
    }
  }
  // Started with standard output or error closed, the log file may itself have landed on 1 or
  // 2; closing it then would undo the redirection.
  if (log != seam.stdout_fd && log != seam.stderr_fd) ::close(log);

  const std::string& path = seam.args_path;
  const auto dir = parent_of(path);
  if (!dir) return fail("args file has no parent");
  struct stat dir_st {};
  if (::stat(dir->c_str(), &dir_st) != 0) {
    return fail_os(fmt::format("refusing to start: {}", *dir), errno);
  }
  if (!root_owned_and_not_shared(dir_st)) {
    return fail(ErrorKind::kPermissionDenied, "{} must be root-owned and not group/other-writable",
                *dir);
  }

  // Non-blocking, so that a FIFO planted here is refused below instead of hanging the start.
  // Closed on every path out; the checks below return early.
  const platform::UniqueFd file(
      platform::real_fs(), ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail_os(fmt::format("refusing to start: {} unreadable", path), errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail_os(fmt::format("stat {}", path), errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalidInput, "{} is not a regular file", path);
  if (!root_owned_and_not_shared(st)) {
    return fail(ErrorKind::kPermissionDenied, "{} must be root-owned and not group/other-writable",
                path);
  }
  TERVAK_ASSIGN_OR_RETURN(auto text, read_all(file.get(), path));
  if (!core::valid_utf8(text))
    return fail(ErrorKind::kInvalidData, "stream did not contain valid UTF-8");
  return parse_args(text);
}

}  // namespace tervak::agent::sysext
