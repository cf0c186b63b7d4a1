#include "platform/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs.h"

namespace tervak::platform {

namespace {

// Fills `addr` from the manager's name for its socket and returns the address length, counting
// for an abstract name exactly its bytes (no terminating NUL: it would be part of the name).
Result<socklen_t> socket_address(std::string_view name, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const bool abstract = name.starts_with('@');
  if (!abstract && !name.starts_with('/')) {
    return fail(ErrorKind::kInvalidInput,
                "notify socket {}: neither an absolute path nor an abstract name ('@...')", name);
  }
  // A path needs room for its terminating NUL; an abstract name has the leading NUL instead of
  // the '@', so both take name.size() + 1 bytes of sun_path.
  if (name.size() + 1 > sizeof addr.sun_path) {
    return fail(ErrorKind::kInvalidInput, "notify socket {}: longer than a socket address allows",
                name);
  }
  if (abstract) {
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
}

// A whole string of decimal digits as an unsigned number; nullopt for anything else (a sign,
// spaces, trailing text, overflow).
std::optional<uint64_t> parse_decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

Result<bool> notify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return false;
  const std::string name(env);

  sockaddr_un addr;
  TERVAK_ASSIGN_OR_RETURN(auto len, socket_address(name, addr));

  UniqueFd fd(real_fs(), ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_os("create a socket for notify socket " + name, errno);
  // Never wait on the manager: the watchdog report goes out from the path that answers execs,
  // and a manager that stopped reading must not stall it. A full queue is an error to report.
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return fail_os("send to notify socket " + name, errno);
  if (static_cast<size_t>(sent) != state.size()) {
    return fail("send to notify socket {}: {} of {} bytes sent", name, sent, state.size());
  }
  return true;
}

std::optional<std::chrono::microseconds> watchdog_interval() {
  if (const char* pid_text = std::getenv("WATCHDOG_PID"); pid_text != nullptr) {
    const auto pid = parse_decimal(pid_text);
    if (!pid || *pid != static_cast<uint64_t>(::getpid())) return std::nullopt;
  }
  const auto usec = parse_decimal(std::getenv("WATCHDOG_USEC"));
  using Rep = std::chrono::microseconds::rep;
  if (!usec || *usec == 0 || *usec > static_cast<uint64_t>(std::numeric_limits<Rep>::max())) {
    return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<Rep>(*usec));
}

}  // namespace tervak::platform
