/*
 * Starts a FUSE daemon as a child process, learns from its pipe when the mount is connected, and
 * takes both down again; separately, runs single reads or execs in child processes that report
 * back over a pipe. Each wait here polls against a steady-clock deadline, so a blocked child costs
 * the test bounded time. FuseFixture keeps its progress in pid_, connection_ and dir_, whose
 * cleared values tell release(), stop() and abort_connection() what is left to do. A Probe forks
 * in its constructor, acts at once or after go(), and has its results only once wait() has
 * returned true.
 */
#include "support/fuse_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/mount_table.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tervak::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Set for this file by tests/CMakeLists.txt; the program exists only when libfuse3 was found.
constexpr const char* kProgram = TERVAK_FUSE_FIXTURE_PROGRAM;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kFusermount = "/usr/bin/fusermount3";
// Bounds on what takes milliseconds when all is well; reached only when something is wrong.
constexpr auto kStartBound = std::chrono::seconds(20);
constexpr auto kStopBound = std::chrono::seconds(5);

// Exact string comparison, so `point` must be spelled as the mount table spells it, with symbolic
// links resolved.
bool is_mounted(const std::string& point) {
  const std::vector<platform::MountEntry> mounts = platform::current_mounts();
  return std::any_of(mounts.begin(), mounts.end(),
                     [&](const platform::MountEntry& m) { return m.mount_point == point; });
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Only a line that is exactly this word counts: one commented out or with trailing blanks does
// not, and an unreadable file means no.
bool user_allow_other() {
  std::ifstream in("/etc/fuse.conf");
  for (std::string line; std::getline(in, line);) {
    if (line == "user_allow_other") return true;
  }
  return false;
}

// Waits at most `bound` for `pid` to end; whether it did.
bool reap_within(pid_t pid, std::chrono::milliseconds bound, int* status = nullptr) {
  const auto give_up = Clock::now() + bound;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD counts as ended, since there is nothing left to wait for; the status handed back is
    // then 0.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status != nullptr) *status = st;
      return true;
    }
    // Checked after waitpid, so a child that has already ended is reaped even with a bound of
    // zero.
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::optional<std::string> FuseFixture::unavailable(const FuseOptions& options) {
  if (::geteuid() != 0) return "not root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
  if (::access(kProgram, X_OK) != 0) {
    return std::string("no ") + kProgram + " (libfuse3 was not found at configure time)";
  }
  // These conditions matter only when an ordinary user mounts; a daemon started as root needs
  // neither helper program.
  if (options.via_fusermount) {
    struct stat st {};
    if (::stat(kFusermount, &st) != 0 || st.st_uid != 0 || (st.st_mode & S_ISUID) == 0) {
      return std::string("no set-user-ID ") + kFusermount;
    }
    if (::access(kSetpriv, X_OK) != 0) return std::string("no ") + kSetpriv;
    // fusermount3 opens the device as the user: its mode says who may use FUSE at all.
    if (::stat("/dev/fuse", &st) != 0 || (st.st_mode & 0006) != 0006) {
      return "/dev/fuse is closed to ordinary users here";
    }
    if (options.allow_other && !user_allow_other()) {
      return "fusermount3 grants allow_other only with user_allow_other in /etc/fuse.conf";
    }
  }
  return std::nullopt;
}

// Every early return leaves connection_ at -1, so ready() is false, while dir_, once set, lets
// stop() remove what was already made.
FuseFixture::FuseFixture(FuseOptions options) {
  std::string tmpl = "/tmp/tervak-fuse-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    return;
  }
  char real[PATH_MAX];
  // Resolved because is_mounted() compares this path with the mount table, which lists real paths;
  // through a symbolic link stop() would miss its own mount.
  dir_ = ::realpath(tmpl.c_str(), real) != nullptr ? real : tmpl;
  mount_ = dir_ + "/mnt";
  log_path_ = dir_ + "/log";
  // The user serving the mount and the user reading it must reach the mount point; fusermount3
  // also wants the user to own it.
  if (::chmod(dir_.c_str(), 0755) != 0 || ::mkdir(mount_.c_str(), 0755) != 0 ||
      ::chown(mount_.c_str(), kNobody, kNobody) != 0) {
    ADD_FAILURE() << "cannot prepare " << mount_ << ": " << strerror(errno);
    return;
  }

  std::vector<std::string> args;
  if (options.via_fusermount) {
    // setpriv changes the account and then becomes the daemon by exec, so the pid from fork stays
    // the one to signal; 65534 is kNobody.
    args = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", kProgram};
  } else {
    args = {kProgram, "--as", std::to_string(kNobody) + ":" + std::to_string(kNobody)};
  }
  std::string match = options.match;
  // The daemon is given the file that match_pid() writes: "pid=@" becomes "pid=@" followed by dir_
  // and "/match.pid". Testing the end of the string covers "!pid=@" too.
  if (match.ends_with("pid=@")) match += dir_ + "/match.pid";
  args.insert(args.end(), {"--mount", mount_, "--match", match});
  for (const auto& [name, from] : options.files)
    args.insert(args.end(), {"--file", name + "=" + from});
  for (const auto& [name, from] : options.second_faces) {
    args.insert(args.end(), {"--two-faced", name + "=" + from});
  }
  if (options.refuse_open != 0)
    args.push_back("--refuse-open=" + std::to_string(options.refuse_open));
  if (options.stall_open) args.push_back("--stall-open");
  if (options.stall_read) args.push_back("--stall-read");
  if (options.allow_other) args.push_back("--allow-other");
  // The pointers lead into the strings of `args`, which must not change from here until the child
  // has called execve.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps these descriptors out of the daemon, except for the copies dup2 makes as
  // its standard streams, which do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  const int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(log_fd);
  ::close(null);
  if (pid_ < 0) {
    ::close(out[0]);
    ADD_FAILURE() << "fork: " << strerror(errno);
    return;
  }

  // "ready N\n", then EOF; EOF alone when the daemon failed.
  std::string said;
  const auto give_up = Clock::now() + kStartBound;
  for (;;) {
    // Worked out anew on each turn, so an interrupted poll or a partial line does not extend the
    // total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
    if (said.find('\n') != std::string::npos) break;
  }
  ::close(out[0]);
  // For "ready 42\n" the number starts at offset 6 and connection_ becomes 42; a line cut short by
  // EOF or the deadline lacks the newline and is refused.
  if (said.starts_with("ready ") && said.ends_with("\n")) {
    connection_ = std::atoi(said.c_str() + 6);
  } else {
    ADD_FAILURE() << "the FUSE fixture did not become ready; it logged:\n" << log();
    connection_ = -1;
  }
}

FuseFixture::~FuseFixture() { stop(); }

void FuseFixture::release() {
  // The guard matters: kill() with -1 would signal every process the test may signal, and with 0
  // its own process group.
  if (pid_ > 0) ::kill(pid_, SIGUSR1);
}

void FuseFixture::match_pid(pid_t pid) {
  // Whole or not at all: the daemon may read it at any moment.
  const std::string to = dir_ + "/match.pid";
  write_file(to + ".new", std::to_string(pid) + "\n", 0644);
  if (::rename((to + ".new").c_str(), to.c_str()) != 0) ADD_FAILURE() << "rename " << to;
}

// The whole log is searched each time, so a line written before the call matches at once.
bool FuseFixture::wait_for_log(const std::string& needle, std::chrono::milliseconds bound) {
  const auto give_up = Clock::now() + bound;
  for (;;) {
    if (log().find(needle) != std::string::npos) return true;
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string FuseFixture::log() const { return log_path_.empty() ? "" : slurp(log_path_); }

void FuseFixture::abort_connection() const {
  if (connection_ < 0) return;
  // Present only while the kernel holds the connection, and only where fusectl is mounted;
  // without it the daemon's death alone ends the connection.
  const std::string abort = "/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort";
  const int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, "1", 1);
  ::close(fd);
}

// The order matters: the daemon ends first, then the connection is aborted so that held requests
// fail, then the mount is detached, and only then can the directories go.
void FuseFixture::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!reap_within(pid_, kStopBound)) {
      ADD_FAILURE() << "the FUSE fixture ignored SIGTERM; killing it";
      abort_connection();
      ::kill(pid_, SIGKILL);
      reap_within(pid_, kStopBound);
    }
    pid_ = -1;
  }
  if (dir_.empty()) return;
  abort_connection();
  // The daemon's side detaches the mount as it goes; this covers a daemon that could not.
  if (is_mounted(mount_)) ::umount2(mount_.c_str(), MNT_DETACH);
  if (is_mounted(mount_)) {
    ADD_FAILURE() << "left mounted: " << mount_;
    // dir_ stays set, so a later call, the destructor's included, tries the cleanup again.
    return;
  }
  ::rmdir(mount_.c_str());
  ::unlink(log_path_.c_str());
  ::unlink((dir_ + "/match.pid").c_str());
  if (::rmdir(dir_.c_str()) != 0)
    ADD_FAILURE() << "cannot remove " << dir_ << ": " << strerror(errno);
  // An empty dir_ makes further calls return early, and an empty log_path_ makes log() return
  // nothing.
  dir_.clear();
  log_path_.clear();
}

Probe::Probe(Kind kind, const std::string& path, uid_t uid, bool gated) : kind_(kind) {
  int fds[2], gate[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0 || (gated && ::pipe2(gate, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    done_ = true;
    return;
  }
  // Copied before the fork, because argv needs a writable string and the child must not allocate.
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on: the test process has other threads.
    if (gated) {
      ::close(gate[1]);
      // No byte is ever sent: read returns 0 once go() closes the parent's write end. The child
      // had to close its own copy of that end first, or the end of file would never come.
      char c;
      while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
      }
    }
    int err = 0;
    // Groups go before the user ID, because after setresuid the child would no longer have the
    // privilege to change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      err = errno;
    } else if (kind == Kind::kExec) {
      ::execve(argv[0], argv, environ);
      err = errno;
    } else if (const int fd = ::open(argv[0], O_RDONLY | O_CLOEXEC); fd < 0) {
      err = errno;
    } else {
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) err = errno;
        if (n <= 0) break;
        if (::write(fds[1], buf, static_cast<size_t>(n)) != n) ::_exit(126);
      }
    }
    // The report's last four bytes; an exec that worked closed the pipe without them.
    (void)!::write(fds[1], &err, sizeof err);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (gated) {
    ::close(gate[0]);
    gate_ = gate[1];
  }
  if (pid_ < 0) {
    ::close(fds[0]);
    go();
    ADD_FAILURE() << "fork: " << strerror(errno);
    done_ = true;
    return;
  }
  pipe_ = fds[0];
  ::fcntl(pipe_, F_SETFL, O_NONBLOCK);
}

// Closing the write end is the signal itself; a second call, or one on an ungated probe, does
// nothing.
void Probe::go() {
  if (gate_ >= 0) ::close(gate_);
  gate_ = -1;
}

void Probe::drain() {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(pipe_, buf, sizeof buf);
    if (n > 0) {
      raw_.append(buf, static_cast<size_t>(n));
      continue;
    }
    // An empty pipe (EAGAIN) returns with pipe_ still open, to be drained again later; end of file
    // sets it to -1, which wait() takes as the end of the report.
    if (n == 0 || errno != EINTR) {
      if (n == 0) {
        ::close(pipe_);
        pipe_ = -1;
      }
      return;
    }
  }
}

bool Probe::wait(std::chrono::milliseconds bound) {
  if (done_) return true;
  const auto give_up = Clock::now() + bound;
  int status = 0;
  // Local to one call without harm: once the child is reaped this call can only finish, so no
  // later call waits for the same pid.
  bool reaped = false;
  for (;;) {
    // Drained while the child still runs, since a file larger than the pipe's capacity would
    // otherwise block its writes and it would never end.
    if (pipe_ >= 0) drain();
    if (!reaped && ::waitpid(pid_, &status, WNOHANG) == pid_) reaped = true;
    if (reaped && pipe_ < 0) break;
    if (Clock::now() > give_up) {
      if (reaped) break;  // the child ended; whatever it left in the pipe is all there is
      return false;
    }
    // With the pipe closed the count is 0 and poll is just a 5 ms sleep between looks at the
    // child.
    pollfd p{pipe_, POLLIN, 0};
    ::poll(&p, pipe_ >= 0 ? 1 : 0, 5);
  }
  done_ = true;
  pid_ = -1;
  int err = 0;
  // A read of a 10-byte file leaves 14 bytes, the last four being errno 0. For an exec, four bytes
  // mean it failed and none that the program started.
  const bool reported =
      kind_ == Kind::kRead ? raw_.size() >= sizeof err : raw_.size() == sizeof err;
  if (reported) {
    memcpy(&err, raw_.data() + raw_.size() - sizeof err, sizeof err);
    raw_.resize(raw_.size() - sizeof err);
  } else if (kind_ == Kind::kRead) {
    err = EPIPE;  // the child died before reporting
  }
  error_ = err;
  bytes_ = std::move(raw_);
  // After a failed exec the child still exits with 0, so exit_status() means something only when
  // error() is 0.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

Probe::~Probe() {
  if (!done_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap_within(pid_, std::chrono::seconds(2));
  }
  if (pipe_ >= 0) ::close(pipe_);
  go();
}

}  // namespace tervak::testing
