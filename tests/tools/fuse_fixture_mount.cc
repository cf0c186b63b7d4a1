#include "fuse_fixture_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "fuse_fixture_options.h"

namespace tervak::fuse_fixture {
namespace {

constexpr const char* kFsName = "tervak-fuse-fixture";
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

[[noreturn]] void fail_errno(const std::string& why, int err) { fail(why + ": " + strerror(err)); }

// Runs fusermount3 with `args` (after its name) and `env`; returns its exit status.
int fusermount(std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), "fusermount3");
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Its own name only: a set-user-ID program is found in the standard places, never by PATH.
  const char* kPaths[] = {"/usr/bin/fusermount3", "/bin/fusermount3"};
  int rc = ENOENT;
  for (const char* path : kPaths) {
    rc = posix_spawn(&pid, path, nullptr, nullptr, argv.data(), envp.data());
    if (rc != ENOENT) break;
  }
  if (rc != 0) fail_errno("cannot run fusermount3", rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The user's way: fusermount3 mounts and sends the descriptor back over a socket named in
// _FUSE_COMMFD, as one SCM_RIGHTS message.
int mount_through_fusermount(const MountRequest& r) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail_errno("socketpair", errno);
  ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
  std::string opts = std::string("fsname=") + kFsName + ",subtype=" + kFsName;
  if (r.allow_other) opts += ",allow_other";
  const int status =
      fusermount({"-o", opts, "--", r.point}, {"_FUSE_COMMFD=" + std::to_string(sv[1])});
  ::close(sv[1]);
  if (status != 0) fail_errno("fusermount3 refused to mount " + r.point, EPERM);
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC) <= 0)
    fail_errno("no descriptor from fusermount3", errno);
  ::close(sv[0]);
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
    fail_errno("no descriptor from fusermount3", EPROTO);
  }
  int fd = -1;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// Root's way, with the options fusermount3 would have used for the user.
int mount_directly(const MountRequest& r, std::pair<uid_t, gid_t> as) {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) fail_errno("cannot open /dev/fuse", errno);
  struct stat st {};
  if (::stat(r.point.c_str(), &st) != 0) fail_errno("cannot stat " + r.point, errno);
  std::ostringstream data;
  data << "fd=" << fd << ",rootmode=" << std::oct << (st.st_mode & S_IFMT) << std::dec
       << ",user_id=" << as.first << ",group_id=" << as.second;
  if (r.allow_other) data << ",allow_other";
  const std::string type = std::string("fuse.") + kFsName;
  if (::mount(kFsName, r.point.c_str(), type.c_str(), MS_NOSUID | MS_NODEV, data.str().c_str()) !=
      0) {
    fail_errno("cannot mount " + r.point, errno);
  }
  return fd;
}

[[noreturn]] void keep(pid_t server, const std::string& point, const sigset_t& waited) {
  int status = 0;
  for (;;) {
    const int sig = sigwaitinfo(&waited, nullptr);
    if (sig == SIGCHLD) {
      if (::waitpid(server, &status, WNOHANG) == server) break;
    } else if (sig > 0) {
      ::kill(server, sig);
    }
  }
  ::umount2(point.c_str(), MNT_DETACH);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
}

void become(std::pair<uid_t, gid_t> as) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(as.second, as.second, as.second) != 0 ||
      ::setresuid(as.first, as.first, as.first) != 0) {
    fail_errno("cannot become uid " + std::to_string(as.first), errno);
  }
  // Dumpable again, as the user's own process is (the sanitizers' leak check needs it).
  ::prctl(PR_SET_DUMPABLE, 1);
}

}  // namespace

int mount_for_user(const MountRequest& r) {
  if (!r.as) return mount_through_fusermount(r);
  if (::geteuid() != 0) fail_errno("--as needs root", EPERM);
  sigset_t waited;
  sigemptyset(&waited);
  for (int sig : kForwarded) sigaddset(&waited, sig);
  sigaddset(&waited, SIGCHLD);
  // Blocked before the fork, so none is lost between it and the keeper's first wait.
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  const int fd = mount_directly(r, *r.as);
  const pid_t keeper = ::getpid();
  const pid_t server = ::fork();
  if (server < 0) {
    ::umount2(r.point.c_str(), MNT_DETACH);
    fail_errno("fork", errno);
  }
  if (server > 0) {
    // Only the server may hold the device, so that its end ends the connection; and only the
    // server speaks on standard output.
    ::close(fd);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    keep(server, r.point, waited);
  }
  sigprocmask(SIG_UNBLOCK, &waited, nullptr);
  become(*r.as);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != keeper) ::_exit(2);
  return fd;
}

void unmount_for_user(const MountRequest& r) {
  if (!r.as) fusermount({"-u", "-q", "-z", "--", r.point}, {});
}

}  // namespace tervak::fuse_fixture
