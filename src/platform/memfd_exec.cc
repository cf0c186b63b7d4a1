/*
 * Reads one integer from a settings file, raises it when it is below the refusing value, and can
 * write the old one back. Raising hands the previous value to the caller, who must keep it for the
 * restore; nothing is stored here.
 */
#include "platform/memfd_exec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace tervak::platform {

namespace {

Result<int> read_setting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os("open " + path, errno);
  char buf[32];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (n < 0) return fail_os("read " + path, err);
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be a number: "1\n" gives 1, while "1 x" stops early and an empty
  // file has no digits, so both fail.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(ErrorKind::kInvalidData, "{} holds {:?}, not a number", path, std::string(text));
  }
  return value;
}

Result<void> write_setting(const std::string& path, int value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail_os("open " + path, errno);
  const std::string text = std::to_string(value) + "\n";
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(text.size())) return fail_os("write " + path, n < 0 ? err : EIO);
  return {};
}

}  // namespace

Result<std::optional<int>> refuse_memfd_exec(const std::string& path) {
  TERVAK_ASSIGN_OR_RETURN(auto was, read_setting(path));
  // At 2 or above nothing is written and there is nothing to restore; 0 or 1 is returned after the
  // write succeeds.
  if (was >= kMemfdNoexecRefuse) return std::optional<int>{};
  TERVAK_TRY(write_setting(path, kMemfdNoexecRefuse));
  return std::optional<int>{was};
}

Result<void> restore_memfd_exec(int value, const std::string& path) {
  return write_setting(path, value);
}

}  // namespace tervak::platform
