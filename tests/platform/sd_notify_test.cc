#include "platform/sd_notify.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tervak::platform {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Sets or clears one environment variable for the life of the object, then puts back what was
// there: the functions under test read the process environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A datagram socket standing in for the manager's, bound at a path or (leading NUL) an abstract
// name; the address length counts exactly the bytes of the name, as the manager binds it.
class Receiver {
 public:
  explicit Receiver(const std::string& address) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '\0' ? 0 : 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  // The next datagram, or "<none>" when nothing is queued (a send completes before it returns).
  std::string next() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
  bool bound_ = false;
};

std::string abstract_name(const char* what) {
  return fmt::format("tervak-test-{}-{}", what, ::getpid());
}

TEST(Notify, EachStateArrivesWholeAsOneDatagram) {
  testing::TempDir tmp;
  Receiver manager(tmp / "notify");
  ASSERT_TRUE(manager.bound());
  ScopedEnv env("NOTIFY_SOCKET", tmp / "notify");

  const std::string status = "READY=1\nSTATUS=watching exec on 3 mounts";
  EXPECT_EQ(notify(status), true);
  EXPECT_EQ(notify("WATCHDOG=1"), true);
  EXPECT_EQ(manager.next(), status);
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  EXPECT_EQ(manager.next(), "<none>");
}

// '@' stands for the leading NUL; a NUL sent after the name would make it a different name,
// and the send would find no socket.
TEST(Notify, AbstractNamespace) {
  const std::string name = abstract_name("abstract");
  Receiver manager(std::string(1, '\0') + name);
  ASSERT_TRUE(manager.bound());
  ScopedEnv env("NOTIFY_SOCKET", "@" + name);

  EXPECT_EQ(notify("STOPPING=1"), true);
  EXPECT_EQ(manager.next(), "STOPPING=1");
}

TEST(Notify, NoManagerListeningIsNotAnError) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional(std::string())}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    ScopedEnv env("NOTIFY_SOCKET", value);
    EXPECT_EQ(notify("READY=1"), false);
  }
}

TEST(Notify, ErrorsNameTheSocket) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    std::string socket;
    ErrorKind kind;
  } cases[] = {
      {"relative path", "run/notify", ErrorKind::kInvalidInput},
      {"path too long for an address", "/" + std::string(120, 'p'), ErrorKind::kInvalidInput},
      {"abstract name too long", "@" + std::string(120, 'a'), ErrorKind::kInvalidInput},
      {"nothing bound at the path", tmp / "absent", ErrorKind::kNotFound},
      {"nothing bound at the abstract name", "@" + abstract_name("nobody"), ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("NOTIFY_SOCKET", c.socket);
    auto r = notify("READY=1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().one_line();
    EXPECT_THAT(r.error().one_line(), HasSubstr("notify socket " + c.socket));
  }
}

// A manager that stopped reading fills its queue; the report fails at once instead of stalling
// the caller (the path that answers execs).
TEST(Notify, FullQueueFailsInsteadOfWaiting) {
  testing::TempDir tmp;
  Receiver manager(tmp / "notify");
  ASSERT_TRUE(manager.bound());
  ScopedEnv env("NOTIFY_SOCKET", tmp / "notify");

  Result<bool> r = true;
  for (int i = 0; i < 100000 && r; ++i) r = notify("WATCHDOG=1");
  ASSERT_FALSE(r.has_value()) << "the queue never filled";
  EXPECT_EQ(r.error().kind(), ErrorKind::kWouldBlock) << r.error().one_line();
}

TEST(WatchdogInterval, FromTheEnvironment) {
  const std::string self = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> want;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt, std::nullopt},
      {"interval, no pid", "30000000", std::nullopt, 30s},
      {"interval for this process", "15000000", self, 15s},
      {"interval for another process", "30000000", other, std::nullopt},
      {"pid not a number", "30000000", "12ab", std::nullopt},
      {"pid empty", "30000000", "", std::nullopt},
      {"zero", "0", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"negative", "-5", std::nullopt, std::nullopt},
      {"trailing text", "30s", std::nullopt, std::nullopt},
      {"leading space", " 30", std::nullopt, std::nullopt},
      {"beyond the representable", "18446744073709551615", std::nullopt, std::nullopt},
      {"beyond 64 bits", "18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv usec("WATCHDOG_USEC", c.usec);
    ScopedEnv pid("WATCHDOG_PID", c.pid);
    EXPECT_EQ(watchdog_interval(), c.want);
  }
}

}  // namespace
}  // namespace tervak::platform
