// A hostile FUSE file system served by an ordinary account (tests/tools/fuse_fixture.cc, whose
// header comment describes the misbehaviours and how readers are told apart), and probes that
// touch it from child processes.
//
// Rule for tests: never touch the mount from the test's own process. A request the daemon holds
// blocks its caller in the kernel, unkillably once the daemon has read it, until the daemon
// answers or the connection goes; a probe's child can be left so, the test cannot. The fixture
// itself touches nothing under the mount (the mount table and /sys only).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervak::testing {

// The ordinary account the file system's daemon and the tests' unprivileged readers run as.
inline constexpr uid_t kNobody = 65534;

struct FuseOptions {
  // Files in the root directory: name and the file their bytes are read from.
  std::vector<std::pair<std::string, std::string>> files = {};
  // --two-faced: name (one of `files`) and the file whose bytes the selected openers read.
  std::vector<std::pair<std::string, std::string>> second_faces = {};
  // --match: whom the misbehaviours apply to ("all", "uid=0", "pid=N", "exec", "!..."); "pid=@"
  // selects the process named later by match_pid() (none until then).
  std::string match = "all";
  int refuse_open = 0;  // an errno for --refuse-open; 0 for none
  bool stall_open = false;
  bool stall_read = false;
  bool allow_other = false;
  // Started as kNobody through setpriv and mounted by fusermount3, as a user does it; otherwise
  // started as root, which mounts for kNobody the same way and drops to it (--as).
  bool via_fusermount = false;
};

// The daemon, mounted on a fresh directory of its own under /tmp, served as kNobody.
//
// The constructor starts it and waits (within a bound) until the kernel has connected; a start
// that fails is a test failure and leaves ready() false. The destructor stops it (stop()).
// Not thread-safe; one test thread drives it.
class FuseFixture {
 public:
  // Why no FUSE fixture can run here (not root, no /dev/fuse, the daemon not built because
  // libfuse3 was missing), for GTEST_SKIP; nullopt when it can.
  static std::optional<std::string> unavailable(const FuseOptions& options = {});

  explicit FuseFixture(FuseOptions options);
  ~FuseFixture();
  FuseFixture(const FuseFixture&) = delete;
  FuseFixture& operator=(const FuseFixture&) = delete;

  bool ready() const { return connection_ >= 0; }
  // The mount point, and a path in the served directory.
  const std::string& path() const { return mount_; }
  std::string operator/(const std::string& name) const { return mount_ + "/" + name; }
  // The FUSE connection's number (/sys/fs/fuse/connections/N); -1 before ready.
  int connection() const { return connection_; }
  // The pid of the process started (under --as, root's keeper, which forwards signals).
  pid_t pid() const { return pid_; }

  // Every held request is answered, and none is held any more (SIGUSR1).
  void release();
  // With match "pid=@" (or "!pid=@"): the process selected from the next open on, such as an
  // agent started after the mount.
  void match_pid(pid_t pid);
  // Waits at most `bound` for a line of the daemon's log containing `needle` (such as
  // "stalled open prog"); whether one came.
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds bound);
  // What the daemon logged so far.
  std::string log() const;

  // Stops the daemon (SIGTERM, then SIGKILL past a bound), aborts the connection when the
  // kernel still has it (requests still held then fail with ENOTCONN), detaches the mount and
  // removes the directories. Idempotent; the destructor calls it. A failure to clean up is a
  // test failure naming what was left.
  void stop();

 private:
  void abort_connection() const;

  std::string dir_;    // the mkdtemp directory; empty once removed
  std::string mount_;  // dir_/mnt
  std::string log_path_;
  pid_t pid_ = -1;
  int connection_ = -1;
};

// One access to a path from a child process running as `uid` (groups dropped): a read of the
// whole file, or an exec of it with no arguments. The test waits for it with a bound and is
// never itself blocked by what the file system does.
class Probe {
 public:
  enum class Kind { kRead, kExec };

  // A gated probe's child waits for go() before it acts, so that its pid can be named first.
  Probe(Kind kind, const std::string& path, uid_t uid, bool gated = false);
  // Kills the child if it is still running and reaps it when it ends within a bound (a child
  // held in the kernel by the file system ends only once the connection goes).
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Waits at most `bound` for the child to end; whether it did. False also means the child was
  // still blocked, which a test may expect (an open the daemon holds).
  bool wait(std::chrono::milliseconds bound);
  void go();
  pid_t pid() const { return pid_; }
  bool done() const { return done_; }
  // Once done: the errno of the failed open, read or exec, 0 when it succeeded.
  int error() const { return error_; }
  // Once done: kRead, the bytes read; kExec, the program's exit status (-1 if it did not exit).
  const std::string& bytes() const { return bytes_; }
  int exit_status() const { return exit_status_; }

 private:
  void drain();

  Kind kind_;
  pid_t pid_ = -1;
  int pipe_ = -1;  // the child's report: for kRead the bytes, then an errno (4 bytes)
  int gate_ = -1;  // a gated probe's go: closing it lets the child act
  std::string raw_;
  bool done_ = false;
  int error_ = 0;
  std::string bytes_;
  int exit_status_ = -1;
};

}  // namespace tervak::testing
