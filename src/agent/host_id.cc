#include "agent/host_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "core/utf8.h"

namespace tervak::agent {

namespace {

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The whole file, or nothing when any step fails.
std::string read_or_empty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  bool ok = true;
  try {
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::exception&) {
    ok = false;
  }
  ::close(fd);
  return ok ? text : std::string();
}

}  // namespace

std::string host_id(const std::string& data) {
  std::string text = read_or_empty(data + "/host_id");
  if (!core::valid_utf8(text)) text.clear();
  // White space is never kept, so trimming it first would change nothing.
  std::string id;
  for (const char c : text) {
    if (id.size() == kMaxHostIdChars) break;
    if (id_char(c)) id += c;
  }
  return id.empty() ? kStandaloneHostId : id;
}

}  // namespace tervak::agent
