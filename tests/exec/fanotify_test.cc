// The fanotify exec-authorisation client. The kernel tests mark only a tmpfs they mount for
// themselves, and skip when they cannot mount one or create a fanotify group.
#include "exec/fanotify.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exec/elf_interp.h"
#include "support/exec_source_fake.h"
#include "support/fanotify_calls_fake.h"
#include "support/fuse_fixture.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace tervak::exec {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_program;
using testing::RunOutcome;
using testing::TmpfsMount;

// Each expected path is the first mount of its device that allows exec, in table order. /mnt/bind
// repeats device 8:1, which / already covers, so it drops out. /data is noexec and must not use up
// device 8:3, or /data2 would be lost with it. /sys and /sys/fs/cgroup carry no noexec option, so
// being pseudo file systems has to rule them out. The escape \040 comes back as a space, and the
// line that does not parse adds nothing.
TEST(ExecAuthMounts, DefaultMarkPointsSkipPseudoAndNoexecAndRepeats) {
  const char* mountinfo =
      "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "22 21 0:20 / /proc rw,nosuid,nodev,noexec shared:2 - proc proc rw\n"
      "23 21 0:21 / /sys rw,nosuid shared:3 - sysfs sysfs rw\n"
      "24 21 0:22 / /dev/shm rw,nosuid,nodev,noexec shared:4 - tmpfs tmpfs rw\n"
      "25 21 0:23 / /tmp rw,nosuid,nodev shared:5 - tmpfs tmpfs rw\n"
      "26 21 8:1 /srv /mnt/bind rw shared:1 - ext4 /dev/sda1 rw\n"
      "27 21 8:2 / /media/my\\040disk rw - vfat /dev/sda2 rw\n"
      "28 21 8:3 / /data rw,noexec - xfs /dev/sda3 rw\n"
      "29 21 8:3 / /data2 rw - xfs /dev/sda3 rw\n"
      "30 21 0:24 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "garbage line\n";
  EXPECT_EQ(default_mark_points(mountinfo),
            (std::vector<std::string>{"/", "/tmp", "/media/my disk", "/data2"}));
}

// Following the mount table: what is marked already (as the kernel lists the group's marks) is
// not marked again, what is not is, a device number seen again after an unmount included, and a
// file system whose mark failed is not tried again while the mount it was tried through stays.
TEST(ExecAuthMounts, MarksFollowTheMountTable) {
  const std::string root = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  const std::string tmpfs_a = "40 21 0:60 / /srv/a rw - tmpfs tmpfs rw\n";
  // Mounted after /srv/a went, under its device number (and its mount id, as the kernel may).
  const std::string tmpfs_b = "40 21 0:60 / /run/user/1000 rw - tmpfs tmpfs rw\n";
  const std::string fuse = "41 21 0:61 / /mnt/fuse rw - fuse.sshfs sshfs rw\n";
  const std::string fuse_again = "42 21 0:61 / /mnt/fuse rw - fuse.sshfs sshfs rw\n";
  using Marked = std::set<std::string>;
  using Unmarkable = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string mountinfo;
    Marked marked;
    Unmarkable unmarkable;
    std::vector<std::string> want;
    Unmarkable unmarkable_after;
  } cases[] = {
      {"marked already", root + tmpfs_a, {"8:1", "0:60"}, {}, {}, {}},
      {"newly mounted", root + tmpfs_a, {"8:1"}, {}, {"/srv/a"}, {}},
      {"a reused number whose mark went with its file system",
       root + tmpfs_b,
       {"8:1"},
       {},
       {"/run/user/1000"},
       {}},
      {"failed, its mount still there",
       root + fuse,
       {"8:1"},
       {{"0:61", "41"}},
       {},
       {{"0:61", "41"}}},
      {"failed, mounted again since",
       root + fuse_again,
       {"8:1"},
       {{"0:61", "41"}},
       {"/mnt/fuse"},
       {}},
      {"failed, unmounted", root, {"8:1"}, {{"0:61", "41"}}, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> points;
    for (const MountedFs& fs : marks_to_make(c.mountinfo, c.marked, c.unmarkable)) {
      points.push_back(fs.point);
    }
    EXPECT_EQ(points, c.want);
    EXPECT_EQ(c.unmarkable, c.unmarkable_after);
  }
}

// The kernel lists a group's marks of whole file systems with the device in its own encoding.
TEST(ExecAuthMounts, MarkedDevicesFromTheKernelsList) {
  const char* fdinfo =
      "pos:\t0\nflags:\t02004002\nmnt_id:\t21\nino:\t2054\n"
      "fanotify flags:2017 event-flags:88000\n"
      "fanotify sdev:2c mflags:0 mask:40000 ignored_mask:0\n"
      "fanotify sdev:800001 mflags:0 mask:40000 ignored_mask:0\n"
      "fanotify sdev:10300002 mflags:0 mask:40000 ignored_mask:0\n"
      "fanotify ino:1a sdev:800001 mflags:0 mask:40000 ignored_mask:0 fhandle-bytes:8\n"
      "fanotify mnt_id:30 mflags:0 mask:40000 ignored_mask:0\n"
      "fanotify sdev:zz mflags:0 mask:40000 ignored_mask:0\n";
  EXPECT_EQ(marked_devices(fdinfo), (std::set<std::string>{"0:44", "8:1", "259:2"}));
  EXPECT_TRUE(marked_devices("").empty());
}

TEST(ExecAuthMounts, SplitMountList) {
  // Empty pieces are dropped wherever they stand, so a doubled or trailing colon cannot turn into
  // an empty path to mark.
  EXPECT_EQ(split_mount_list("/a:/b::/c:"), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_TRUE(split_mount_list("").empty());
  EXPECT_TRUE(split_mount_list(":::").empty());
}

// The modes are whole st_mode values, with the regular-file bit 0100000 included. A row passes
// only with owner 0, neither write bit 020 nor 002, and a path below a listed directory: 0100775
// fails on 020 and 0100757 on 002. Prefixes end at a slash and respect case, so /usrlocal/x,
// /USR/bin/ls and /usr itself are refused.
TEST(ExecAuthPlatformBinary, PrefixOwnerAndMode) {
  struct Case {
    const char* path;
    uint32_t uid;
    uint32_t mode;
    bool want;
  } cases[] = {
      {"/usr/bin/ls", 0, 0100755, true},
      {"/usr/bin/ls", 0, 0100775, false},
      {"/usr/bin/ls", 0, 0100757, false},
      {"/usr/bin/ls", 1000, 0100755, false},
      {"/bin/true", 0, 0100555, true},
      {"/sbin/init", 0, 0100700, true},
      // Another platform's system directories mean nothing here.
      {"/System/Library/x", 0, 0100755, false},
      {"/Library/Apple/x", 0, 0100755, false},
      {"/usrlocal/x", 0, 0100755, false},
      {"/usr", 0, 0100755, false},
      {"/USR/bin/ls", 0, 0100755, false},
      {"/opt/bin/x", 0, 0100755, false},
      {"/home/u/usr/bin/x", 0, 0100755, false},
      // The package manager's maintainer scripts, installed and being unpacked; the rest of its
      // directory is not.
      {"/var/lib/dpkg/info/nano.postinst", 0, 0100755, true},
      {"/var/lib/dpkg/tmp.ci/preinst", 0, 0100755, true},
      {"/var/lib/dpkg/info/nano.postinst", 1000, 0100755, false},
      {"/var/lib/dpkg/tmp.ci/preinst", 0, 0100777, false},
      {"/var/lib/dpkg/status", 0, 0100755, false},
      {"/var/lib/dpkg/infox/nano.postinst", 0, 0100755, false},
      {"/var/lib/dpkg/tmp.cix/preinst", 0, 0100755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::is_platform_binary(c.path, c.uid, c.mode), c.want);
  }
}

// The start of the last path component decides, not the directory: /usr/bin/ld.so counts as a
// loader, while ld, ldd and libld-linux.so do not. A loader can run another file given as its
// argument, so an exemption for it would extend to whatever it loads.
TEST(DynamicLoader, ByNameNeverExempt) {
  struct Case {
    const char* path;
    bool loader;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", true},
      {"/lib64/ld-linux-x86-64.so.2", true},
      {"/usr/lib/ld-musl-x86_64.so.1", true},
      {"/usr/bin/ld.so", true},
      {"/usr/bin/ld", false},
      {"/usr/bin/ldd", false},
      {"/usr/lib/libld-linux.so", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::is_dynamic_loader(c.path), c.loader);
    // Owner 0 and mode 0755 pass for every row, which leaves the loader name as the only reason a
    // path under /usr/ can be refused.
    EXPECT_EQ(platform::is_platform_binary(c.path, 0, 0100755),
              !c.loader && std::string_view(c.path).starts_with("/usr/"));
  }
}

TEST(ElfInterpreter, FromTheProgramHeaders) {
  testing::TempDir dir;
  const std::string script = dir / "s.sh", cut = dir / "cut";
  testing::write_file(script, "#!/bin/sh\n", 0755);
  // In a 64-bit ELF file the header takes 64 bytes and a program header 56. With the table right
  // after the header, 80 bytes keep a readable header but only 16 bytes of the first entry, so the
  // parser must cope with a table that runs past the end of the file.
  testing::write_file(cut, testing::read_file("/bin/true").substr(0, 80), 0755);
  struct Case {
    std::string path;
    bool has;
  } cases[] = {{"/bin/true", true}, {script, false}, {cut, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto interp = elf_interpreter(fd);
    ::close(fd);
    EXPECT_EQ(interp.has_value(), c.has);
    if (interp) {
      // It names the loader of this very process, resolved as this process sees it.
      EXPECT_TRUE(platform::is_dynamic_loader(*interp)) << *interp;
      struct stat st {};
      ASSERT_EQ(::stat(interp->c_str(), &st), 0);
      // With the test's own pid, the process root is the root that stat used above, so both
      // lookups must reach the same inode.
      const auto id = resolve_in_process_root(::getpid(), *interp);
      ASSERT_TRUE(id);
      EXPECT_EQ(id->ino, st.st_ino);
    }
  }
}

// What the handler saw of one message.
struct Delivered {
  uint32_t version;
  uint64_t seq;
  ExecEventType type;
  pid_t pid;
  bool script;
  bool target;
  std::string path;
  FileStatus status;
  bool fd_is_the_file;
  uint64_t deadline_left_ns;
  std::optional<int> unopenable;
};

class FanotifyKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mnt_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs of our own";
    testing::copy_file("/bin/true", mnt_ / "allow_me");
    testing::copy_file("/bin/true", mnt_ / "deny_me");
  }
  void TearDown() override {
    // The references were made from the client, so they are released while it still exists. The
    // client in turn goes before mnt_, the mount it marks, which is destroyed with the fixture.
    refs_.clear();
    client_.reset();
  }

  // Creates a client marking only our tmpfs; skips when the kernel gives no group.
  void create(std::function<AuthResult(const ExecImage&)> decide,
              FanotifyMode mode = FanotifyMode::kAuthorise, uint64_t deadline_ns = 30'000'000'000,
              FanotifyCalls* kernel = nullptr, std::optional<int> group = std::nullopt) {
    FanotifyOptions options;
    options.mode = mode;
    options.mounts = std::vector<std::string>{mnt_.path()};
    options.deadline_ns = deadline_ns;
    options.kernel = kernel;
    options.group = group;
    auto client = new_fanotify_client(
        [this, decide](ExecAuthClient& c, const ExecMessage& m) { on_message(c, m, decide); },
        options);
    if (!client) GTEST_SKIP() << "fanotify: " << client.error().error.one_line();
    client_ = std::move(*client);
    ASSERT_TRUE(client_->subscribe());
  }

  void on_message(ExecAuthClient& c, const ExecMessage& m,
                  const std::function<AuthResult(const ExecImage&)>& decide) {
    // Tests may look at the file here; the agent does it on a worker, never on this thread.
    const ExecImage image = c.describe(m);
    const ExecFile& file = image.script ? *image.script : image.target->executable;
    struct stat st {};
    bool same = ::fstat(file.fd, &st) == 0 && st.st_ino == file.status.ino;
    uint64_t now = testing::monotonic_now_ns();
    {
      std::lock_guard lock(mu_);
      seen_.push_back({m.version, m.seq_num, m.event_type, m.process.pid, image.script.has_value(),
                       image.target.has_value(), file.path, file.status, same,
                       m.deadline_ns > now ? m.deadline_ns - now : 0, m.denied_unopenable});
      // Keep it unanswered: the deadline or the group's end must let the exec go. Held in the
      // same section as the sighting, so a waiter that sees it also finds its reference.
      if (!decide) refs_.emplace_back(c, m);
    }
    cv_.notify_all();
    if (!decide) return;
    EXPECT_TRUE(c.respond(m, decide(image)));
  }

  // Returns a copy, so a test can read it without the lock while the client's thread may still
  // append.
  std::vector<Delivered> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool wait_seen(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a message that came before this call is not
    // missed.
    return cv_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
  }

  TmpfsMount mnt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> seen_;
  std::vector<MessageRef> refs_;  // guarded by mu_
  std::unique_ptr<ExecAuthClient> client_;
};

AuthResult deny_named_deny_me(const ExecImage& m) {
  const ExecFile& f = m.script ? *m.script : m.target->executable;
  // The slash makes the whole last component match, so a name that merely ends in deny_me is
  // allowed.
  return f.path.ends_with("/deny_me") ? AuthResult::kDeny : AuthResult::kAllow;
}

TEST_F(FanotifyKernel, DeniesAndAllowsExecsOnTheMarkedMount) {
  create(deny_named_deny_me);
  RunOutcome denied = run_program(mnt_ / "deny_me");
  EXPECT_EQ(denied.exec_errno, EPERM);
  RunOutcome allowed = run_program(mnt_ / "allow_me");
  EXPECT_EQ(allowed.exit_status, 0);
  // Nothing outside the marked mount is asked about.
  EXPECT_EQ(run_program("/bin/true").exit_status, 0);

  auto s = seen();
  // Three programs ran but only two were reported, which shows that /bin/true lies outside the
  // mark.
  ASSERT_EQ(s.size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((mnt_ / "allow_me").c_str(), &st), 0);
  EXPECT_EQ(s[1].path, mnt_ / "allow_me");
  EXPECT_EQ(s[1].status.ino, st.st_ino);
  EXPECT_EQ(s[1].status.dev, static_cast<int64_t>(st.st_dev));
  EXPECT_EQ(s[1].status.size, st.st_size);
  EXPECT_EQ(s[1].status.mtime_ns, st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec);
  for (const auto& m : s) {
    EXPECT_EQ(m.version, kFanotifyMessageVersion);
    EXPECT_EQ(m.type, ExecEventType::kAuthExec);
    EXPECT_TRUE(m.target);
    EXPECT_FALSE(m.script);
    EXPECT_TRUE(m.fd_is_the_file);
    EXPECT_GT(m.pid, 0);
    EXPECT_NE(m.pid, getpid());
    // The default deadline is 30 seconds, so more than 20 must remain. That allows 10 seconds for
    // delivery on a slow machine.
    EXPECT_GT(m.deadline_left_ns, 20'000'000'000u);
  }
  EXPECT_EQ(s[1].seq, s[0].seq + 1);
}

TEST_F(FanotifyKernel, ScriptArrivesBeforeItsInterpreter) {
  // The interpreter is copied onto the marked mount because the system's own /bin/sh would raise
  // no message there.
  testing::copy_file("/bin/sh", mnt_ / "sh");
  testing::write_file(mnt_ / "run.sh", "#!" + (mnt_ / "sh") + "\nexit 3\n", 0755);
  testing::write_file(mnt_ / "deny_me", "#!" + (mnt_ / "sh") + "\nexit 0\n", 0755);
  create(deny_named_deny_me);
  EXPECT_EQ(run_program(mnt_ / "run.sh").exit_status, 3);
  // A denied script never starts its interpreter.
  EXPECT_EQ(run_program(mnt_ / "deny_me").exec_errno, EPERM);
  auto s = seen();
  // The allowed script gives two messages, one for run.sh and one for sh. The denied script gives
  // one, as the exec ends before its interpreter is opened.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[0].script);
  EXPECT_FALSE(s[0].target);
  EXPECT_EQ(s[0].path, mnt_ / "run.sh");
  EXPECT_FALSE(s[1].script);
  EXPECT_TRUE(s[1].target);
  EXPECT_EQ(s[1].path, mnt_ / "sh");
  EXPECT_TRUE(s[2].script);
  EXPECT_EQ(s[2].path, mnt_ / "deny_me");
}

TEST_F(FanotifyKernel, UnansweredExecIsAllowedAtItsDeadline) {
  create(nullptr, FanotifyMode::kAuthorise, 300'000'000);
  EXPECT_EQ(run_program(mnt_ / "deny_me").exit_status, 0);
  // seen() takes mu_ itself, so it has to be called before the lock below. The mutex is not
  // recursive.
  ASSERT_EQ(seen().size(), 1u);
  std::lock_guard lock(mu_);
  ASSERT_EQ(refs_.size(), 1u);
  // The deadline has already let the program run, so a late denial must come back as an error and
  // not look as if it had worked.
  auto late = client_->respond(*refs_[0], AuthResult::kDeny);
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), HasSubstr("already answered"));
}

// A claimed answer is what the deadline gives: the record written for it never lies.
TEST_F(FanotifyKernel, DeadlineGivesTheClaimedAnswer) {
  struct Case {
    AuthResult claim;
    bool runs;
  } cases[] = {{AuthResult::kDeny, false}, {AuthResult::kAllow, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runs);
    FanotifyOptions options;
    options.mounts = std::vector<std::string>{mnt_.path()};
    options.deadline_ns = 300'000'000;
    std::vector<MessageRef> held;
    std::mutex held_mu;
    auto client = new_fanotify_client(
        [&](ExecAuthClient& cl, const ExecMessage& m) {
          // A claim states the verdict without sending it. With kDeny the deadline must fail the
          // exec with EPERM, whereas an exec nobody claimed is allowed at its deadline.
          EXPECT_TRUE(cl.claim(m, c.claim));
          std::lock_guard lock(held_mu);
          held.emplace_back(cl, m);  // never answered by us
        },
        options);
    if (!client) GTEST_SKIP() << "fanotify: " << client.error().error.one_line();
    ASSERT_TRUE((*client)->subscribe());
    RunOutcome outcome = run_program(mnt_ / "deny_me");
    if (c.runs) {
      EXPECT_EQ(outcome.exit_status, 0);
    } else {
      EXPECT_EQ(outcome.exec_errno, EPERM);
    }
    std::lock_guard lock(held_mu);
    ASSERT_EQ(held.size(), 1u);
    // Answered already: a late claim says so, so its verdict is not recorded as the answer.
    EXPECT_FALSE((*client)->claim(*held[0], AuthResult::kAllow));
    // held is declared before client and would be destroyed after it, so the references are
    // dropped here while the client still exists.
    held.clear();
  }
}

TEST_F(FanotifyKernel, NotificationModeHoldsNothing) {
  create(nullptr, FanotifyMode::kNotify);
  EXPECT_EQ(run_program(mnt_ / "deny_me").exit_status, 0);
  // The exec did not wait for the handler, so the program may have exited before its message was
  // recorded.
  ASSERT_TRUE(wait_seen(1));
  EXPECT_EQ(seen()[0].type, ExecEventType::kNotifyExec);
  EXPECT_EQ(seen()[0].path, mnt_ / "deny_me");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(client_->respond(*refs_[0], AuthResult::kDeny));  // ignored
}

TEST_F(FanotifyKernel, ListedPathMustBeAMountPoint) {
  // A plain directory inside the tmpfs: it exists and can be opened, but nothing is mounted on it.
  ASSERT_EQ(::mkdir((mnt_ / "sub").c_str(), 0755), 0);
  FanotifyOptions options;
  options.mounts = std::vector<std::string>{mnt_ / "sub"};
  auto client = new_fanotify_client([](ExecAuthClient&, const ExecMessage&) {}, options);
  if (!client) GTEST_SKIP() << "fanotify: " << client.error().error.one_line();
  // Creating the client succeeds even with a bad path. The mount list is checked when it
  // subscribes.
  auto r = (*client)->subscribe();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().one_line(), HasSubstr("not a mount point"));
}

// Waits for one byte on `fd`; false after 30 seconds.
bool read_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  // A closed writer also wakes poll, but read then returns 0 and the result is false.
  return ::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) == 1;
}

// Runs `body` in a forked child (which creates its own client) and returns its exit status.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stream flushing inherited from the test process, which would
  // otherwise run a second time in the child.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FanotifyKernel, OwnExecsAreNotAsked) {
  const std::string target = mnt_ / "deny_me";
  const std::string mount = mnt_.path();
  // The child subscribes and then execs a file on its own marked mount, so its own handler is
  // asked and denies it. Unmuted, execv returns with EPERM and the child exits 91. Muted, the exec
  // goes through and the new program's 0 is the status. 90 means the client could not be set up,
  // and 92 that exec failed for another reason.
  auto attempt = [&](bool mute) {
    return in_child([&]() -> int {
      FanotifyOptions options;
      options.mounts = std::vector<std::string>{mount};
      auto client = new_fanotify_client(
          [](ExecAuthClient& c, const ExecMessage& m) { (void)c.respond(m, AuthResult::kDeny); },
          options);
      if (!client || !(*client)->subscribe()) return 90;
      if (mute) (void)(*client)->mute_process(getpid());
      char* argv[] = {const_cast<char*>(target.c_str()), nullptr};
      ::execv(target.c_str(), argv);  // /bin/true's copy exits 0
      return errno == EPERM ? 91 : 92;
    });
  };
  EXPECT_EQ(attempt(false), 91);
  EXPECT_EQ(attempt(true), 0);
}

// The group's holder dies with an exec waiting on it: the kernel lets the exec go.
TEST_F(FanotifyKernel, KilledHolderLeavesNoExecHanging) {
  // Both pipes are made before the fork so that parent and child share them. ready tells that the
  // mark is in place, got that an exec is now waiting on the holder.
  int ready[2], got[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(got), 0);
  const std::string mount = mnt_.path();
  pid_t holder = ::fork();
  if (holder == 0) {
    FanotifyOptions options;
    options.mounts = std::vector<std::string>{mount};
    auto client = new_fanotify_client(
        [&](ExecAuthClient& c, const ExecMessage& m) {
          new MessageRef(c, m);  // held for ever, never answered
          (void)!::write(got[1], "g", 1);
        },
        options);
    if (!client || !(*client)->subscribe()) ::_exit(90);
    (void)!::write(ready[1], "r", 1);
    // The main thread only has to keep the process alive, since messages are handled on the
    // client's thread.
    for (;;) ::pause();
  }
  if (!read_byte(ready[0])) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "the holder could not create its group";
  }
  RunOutcome outcome;
  // The exec blocks until the holder is gone, so it needs a thread of its own while this one does
  // the killing.
  std::thread exec([&] { outcome = run_program(mnt_ / "allow_me"); });
  // The kill must wait for this byte. Sent earlier, it could remove the group before the exec was
  // held, and the test would prove nothing.
  EXPECT_TRUE(read_byte(got[0]));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // outcome is written by the other thread and may be read only after the join.
  exec.join();
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 0);
  for (int fd : {ready[0], ready[1], got[0], got[1]}) ::close(fd);
}

// An exec started in a child of its own, to be waited for later.
struct PendingExec {
  pid_t pid = -1;
  int err_fd = -1;  // the child writes its exec's errno here

  explicit PendingExec(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      ::execv(path.c_str(), argv);
      const int err = errno;
      (void)!::write(fds[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(fds[1]);
    err_fd = fds[0];
  }
  // How the exec ended.
  RunOutcome wait() {
    RunOutcome out;
    int status = 0;
    ::waitpid(pid, &status, 0);
    int err = 0;
    if (::read(err_fd, &err, sizeof err) == static_cast<ssize_t>(sizeof err)) out.exec_errno = err;
    ::close(err_fd);
    if (out.exec_errno == 0 && WIFEXITED(status)) out.exit_status = WEXITSTATUS(status);
    return out;
  }
  // Waits until the child sleeps inside execve, which it does only once its exec is queued for an
  // answer (a killable sleep, shown as D); false after 30 seconds.
  bool held() const { return wait_held(pid); }
  static bool wait_held(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
      std::ifstream sys("/proc/" + std::to_string(pid) + "/syscall");
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      long nr = -1;
      std::string pid_text, comm, state;
      sys >> nr;
      stat >> pid_text >> comm >> state;
      if (nr == SYS_execve && (state == "D" || state == "S")) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// The handover of a group from one client (an old image of the agent) to the next: what the old
// one read is answered before it lets go (here its claim, as at a deadline), what the kernel
// queued meanwhile reaches the new one over the marks as they were, and an ignore mark lets one
// file's execs through unasked (the old image's own exec) until the inode marks go.
TEST_F(FanotifyKernel, AHandedOverGroupLosesNoExec) {
  create(nullptr);  // holds every message unanswered
  PendingExec read_first(mnt_ / "deny_me");
  ASSERT_TRUE(wait_seen(1));
  {
    std::lock_guard lock(mu_);
    ASSERT_TRUE(client_->claim(*refs_.front(), AuthResult::kDeny));
  }
  ASSERT_TRUE(client_->pause());
  PendingExec queued(mnt_ / "deny_me");
  ASSERT_TRUE(queued.held());
  auto group = client_->hand_over();
  ASSERT_TRUE(group) << group.error().one_line();
  EXPECT_EQ(read_first.wait().exec_errno, EPERM);
  {
    std::lock_guard lock(mu_);
    refs_.clear();
  }
  client_.reset();
  EXPECT_EQ(seen().size(), 1u) << "nothing read after the pause";
  EXPECT_EQ(::fcntl(*group, F_GETFD), 0) << "open across an exec, and not closed by the old client";

  create(deny_named_deny_me, FanotifyMode::kAuthorise, 30'000'000'000, nullptr, *group);
  EXPECT_EQ(queued.wait().exec_errno, EPERM);
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[1].path, mnt_ / "deny_me");

  FanotifyCalls& kernel = system_fanotify_calls();
  const int file = ::open((mnt_ / "deny_me").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_TRUE(ignore_execs_of(kernel, *group, file));
  ::close(file);
  EXPECT_EQ(run_program(mnt_ / "deny_me").exit_status, 0) << "ignored: not asked";
  EXPECT_EQ(seen().size(), 2u);
  ASSERT_TRUE(drop_inode_marks(kernel, *group));
  EXPECT_EQ(run_program(mnt_ / "deny_me").exec_errno, EPERM) << "the file-system mark stays";
  EXPECT_EQ(seen().size(), 3u);
}

// A new image that dies before it reads takes the handed group with it: the kernel lets what was
// queued go, and the host is left unjudged, never locked.
TEST_F(FanotifyKernel, AHandedGroupNobodyTakesOverLocksNothing) {
  // The exec'ing child is forked before the group exists: a child forked later would hold the
  // group's descriptor until its own exec, which waits on that very group.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const std::string target = mnt_ / "deny_me";
  const pid_t child = ::fork();
  if (child == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(90);
    char* argv[] = {const_cast<char*>(target.c_str()), nullptr};
    ::execv(target.c_str(), argv);  // /bin/true's copy exits 0
    ::_exit(91);
  }
  ::close(go[0]);
  create(deny_named_deny_me);
  ASSERT_TRUE(client_->pause());
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::close(go[1]);
  ASSERT_TRUE(PendingExec::wait_held(child));
  auto group = client_->hand_over();
  ASSERT_TRUE(group) << group.error().one_line();
  client_.reset();
  ::close(*group);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(seen().empty());
}

// A group taken over is told apart by what the kernel lists for it.
TEST(FanotifyGroupFlags, FromTheKernelsListing) {
  struct Listing : FanotifyCalls {
    std::string text;
    std::string marks(int) override { return text; }
  };
  struct Case {
    const char* text;
    bool ok;
    FanotifyMode mode;
    bool fd_errors;
  };
  const Case cases[] = {
      {"pos:\t0\nfanotify flags:2005 event-flags:8000\n", true, FanotifyMode::kAuthorise, true},
      {"fanotify flags:5 event-flags:8000\nfanotify mnt_id:1 mflags:0 mask:1000\n", true,
       FanotifyMode::kAuthorise, false},
      {"fanotify flags:3 event-flags:0\n", true, FanotifyMode::kNotify, false},
      {"pos:\t0\nflags:\t02\n", false, {}, false},
      {"", false, {}, false},
  };
  for (const Case& c : cases) {
    Listing kernel;
    kernel.text = c.text;
    auto flags = group_flags(kernel, 7);
    ASSERT_EQ(flags.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(flags.error().kind(), ErrorKind::kInvalidInput);
      continue;
    }
    EXPECT_EQ(flags->mode, c.mode) << c.text;
    EXPECT_EQ(flags->fd_errors, c.fd_errors) << c.text;
  }
}

// A file the kernel cannot open for the agent costs that one exec, which the kernel denies itself,
// whatever error the open gave (a FUSE daemon chooses it freely, so errors a group could give
// come from it too): the client delivers the exec once, flagged to be recorded, answers nothing
// for it, and goes on judging.
TEST_F(FanotifyKernel, AnExecWhoseFileCannotBeOpenedIsDeniedByTheKernelAndDeliveryGoesOn) {
  testing::copy_file("/bin/true", mnt_ / "unopenable");
  for (const bool old_kernel : {false, true}) {
    for (const int error :
         {EACCES, ENOENT, EIO, ESTALE, EPERM, ENXIO, EMFILE, EBADF, EINVAL, EFAULT}) {
      SCOPED_TRACE(std::string(old_kernel ? "old kernel, " : "") + strerror(error));
      testing::ScriptedFanotify kernel;
      kernel.old_kernel = old_kernel;
      kernel.fail_opens_of(mnt_ / "unopenable", error);
      create(deny_named_deny_me, FanotifyMode::kAuthorise, 30'000'000'000, &kernel);
      if (IsSkipped()) return;
      const RunOutcome refused = run_program(mnt_ / "unopenable");
      EXPECT_FALSE(refused.timed_out);
      EXPECT_EQ(refused.exec_errno, EPERM);
      EXPECT_EQ(run_program(mnt_ / "allow_me").exit_status, 0);
      EXPECT_EQ(run_program(mnt_ / "deny_me").exec_errno, EPERM);
      EXPECT_FALSE(client_->failure());
      auto s = seen();
      ASSERT_EQ(s.size(), 3u);
      EXPECT_EQ(s[0].unopenable, error);
      EXPECT_EQ(s[0].type, ExecEventType::kAuthExec);
      EXPECT_EQ(s[0].path, "");
      EXPECT_FALSE(s[0].fd_is_the_file);
      // Only an event carrying the error says whose exec it was.
      if (old_kernel) {
        EXPECT_EQ(s[0].pid, 0);
      } else {
        EXPECT_GT(s[0].pid, 0);
      }
      EXPECT_EQ(s[1].seq, s[0].seq + 1);
      EXPECT_EQ(s[1].path, mnt_ / "allow_me");
      EXPECT_FALSE(s[1].unopenable);
      EXPECT_EQ(kernel.refused_opens(), 1);
      EXPECT_EQ(kernel.answers(), 2) << "answers for allow_me and deny_me only";
      TearDown();
      seen_.clear();
    }
  }
}

// Without FAN_REPORT_FD_ERROR a read that meets such an exec behind another event returns that
// event and drops the error; read one event at a time, the exec is still accounted for.
TEST_F(FanotifyKernel, AnUnopenableExecQueuedBehindAnotherIsStillReported) {
  testing::copy_file("/bin/true", mnt_ / "blocker");
  testing::copy_file("/bin/true", mnt_ / "unopenable");
  for (const bool old_kernel : {false, true}) {
    SCOPED_TRACE(old_kernel ? "old kernel" : "FAN_REPORT_FD_ERROR");
    testing::ScriptedFanotify kernel;
    kernel.old_kernel = old_kernel;
    kernel.fail_opens_of(mnt_ / "unopenable", EACCES);
    std::mutex mu;
    std::condition_variable cv;
    bool go_on = false;
    std::vector<std::pair<std::string, std::optional<int>>> got;
    // However the case ends, the delivery thread is let go before the client is destroyed.
    struct LetGo {
      std::mutex& mu;
      std::condition_variable& cv;
      bool& go_on;
      ~LetGo() {
        {
          std::lock_guard lock(mu);
          go_on = true;
        }
        cv.notify_all();
      }
    };
    FanotifyOptions options;
    options.mounts = std::vector<std::string>{mnt_.path()};
    options.kernel = &kernel;
    auto client = new_fanotify_client(
        [&](ExecAuthClient& c, const ExecMessage& m) {
          const ExecImage image = c.describe(m);
          const std::string path = image.target->executable.path;
          std::unique_lock lock(mu);
          got.emplace_back(path, m.denied_unopenable);
          cv.notify_all();
          // The delivery thread waits here: the next execs queue up behind this one.
          if (path.ends_with("/blocker")) cv.wait(lock, [&] { return go_on; });
          lock.unlock();
          (void)c.respond(m, AuthResult::kAllow);
        },
        options);
    if (!client) GTEST_SKIP() << "fanotify: " << client.error().error.one_line();
    LetGo let_go{mu, cv, go_on};
    ASSERT_TRUE((*client)->subscribe());
    PendingExec blocker(mnt_ / "blocker");
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !got.empty(); }));
    }
    PendingExec allowed(mnt_ / "allow_me");
    ASSERT_TRUE(allowed.held());
    PendingExec refused(mnt_ / "unopenable");
    ASSERT_TRUE(refused.held());
    {
      std::lock_guard lock(mu);
      go_on = true;
    }
    cv.notify_all();
    EXPECT_EQ(blocker.wait().exit_status, 0);
    EXPECT_EQ(allowed.wait().exit_status, 0);
    EXPECT_EQ(refused.wait().exec_errno, EPERM);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return got.size() >= 3; }));
    EXPECT_EQ(got[1].first, mnt_ / "allow_me");
    EXPECT_EQ(got[2].second, EACCES);
    lock.unlock();
    client->reset();
  }
}

// Only the group's own failure ends delivery, with the error that ended it: with
// FAN_REPORT_FD_ERROR every error of a read is the group's; without it, one that leaves the
// descriptor no group. Closing the group then lets every exec go. (The client runs in a process
// of its own: an exec'ing child of its process would hold the group open until its exec ended.)
TEST_F(FanotifyKernel, OnlyTheGroupsOwnFailureEndsDelivery) {
  struct Case {
    bool old_kernel;
    int error;
    bool group_gone;
  } cases[] = {
      {false, EINVAL, false},
      {false, EFAULT, false},
      {false, EBADF, true},
      {true, EBADF, true},
  };
  const std::string mount = mnt_.path();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.old_kernel ? "old kernel, " : "") + strerror(c.error));
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      testing::ScriptedFanotify kernel;
      kernel.old_kernel = c.old_kernel;
      FanotifyOptions options;
      options.mounts = std::vector<std::string>{mount};
      options.kernel = &kernel;
      std::atomic<int> delivered{0};
      auto client = new_fanotify_client(
          [&](ExecAuthClient& cl, const ExecMessage& m) {
            delivered.fetch_add(1);
            (void)cl.respond(m, AuthResult::kDeny);
          },
          options);
      if (!client || !(*client)->subscribe()) ::_exit(90);
      kernel.fail_reads(c.error, c.group_gone);
      (void)!::write(ready[1], "r", 1);
      std::optional<Error> failure;
      for (int i = 0; i < 3000 && !(failure = (*client)->failure()); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      const std::string text = (failure ? failure->one_line() : std::string("(none)")) +
                               (delivered.load() != 0 ? " (delivered)" : "");
      (void)!::write(report[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    const bool up = read_byte(ready[0]);
    RunOutcome after;
    if (up) after = run_program(mnt_ / "deny_me");
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(report[0]);
    if (!up) GTEST_SKIP() << "the holder could not create its group";
    EXPECT_FALSE(after.timed_out);
    EXPECT_EQ(after.exit_status, 0) << "the closed group let it go";
    EXPECT_THAT(text, HasSubstr("fanotify delivery failed"));
    EXPECT_THAT(text, HasSubstr("read the fanotify group"));
    EXPECT_THAT(text, HasSubstr(strerror(c.error)));
    EXPECT_THAT(text, Not(HasSubstr("(delivered)")));
  }
}

// The real kernel, with no descriptor left for the agent: with FAN_REPORT_FD_ERROR the event
// carries EMFILE (without it, the read fails with it), and the kernel has denied the exec already,
// without waiting for an answer nobody could give.
TEST_F(FanotifyKernel, NoDescriptorLeftDeniesThatExecOnly) {
  int report[2], ready[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const std::string mount = mnt_.path();
  pid_t holder = ::fork();
  if (holder == 0) {
    FanotifyOptions options;
    options.mounts = std::vector<std::string>{mount};
    auto client = new_fanotify_client(
        [&](ExecAuthClient& c, const ExecMessage& m) {
          const int what = m.denied_unopenable.value_or(-1);
          (void)!::write(report[1], &what, sizeof what);
          (void)c.respond(m, AuthResult::kAllow);
        },
        options);
    if (!client || !(*client)->subscribe()) ::_exit(90);
    // Every descriptor taken: the kernel cannot install the event's.
    while (::dup(report[1]) >= 0) {
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  const bool up = read_byte(ready[0]);
  RunOutcome outcome;
  if (up) outcome = run_program(mnt_ / "allow_me");
  int what = 0;
  pollfd p{report[0], POLLIN, 0};
  const bool reported = up && ::poll(&p, 1, 30000) == 1 &&
                        ::read(report[0], &what, sizeof what) == static_cast<ssize_t>(sizeof what);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  for (int fd : {report[0], report[1], ready[0], ready[1]}) ::close(fd);
  if (!up) GTEST_SKIP() << "the holder could not create its group";
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exec_errno, EPERM);
  ASSERT_TRUE(reported);
  EXPECT_EQ(what, EMFILE);
}

// A tmpfs is unmounted and another mounted under its device number, as the kernel hands the
// lowest free one to the next mount (a user's /run/user/<uid> at login, after some tmpfs went):
// the client following the mount table marks the second too, and a program denied there is
// refused. Of all the file systems it marks, only the test's own reach the kernel.
TEST_F(FanotifyKernel, AFileSystemMountedUnderAReusedDeviceNumberIsMarked) {
  testing::TempDir base;
  const std::string a = base / "a", b = base / "b";
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  const auto mount_tmpfs = [](const std::string& at) {
    return ::mount("tervak-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                   "size=16m,mode=0755") == 0;
  };
  const auto device_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : dev_t{0};
  };
  struct Unmount {
    std::vector<std::string> points;
    ~Unmount() {
      for (const auto& p : points) ::umount2(p.c_str(), MNT_DETACH);
    }
  } unmount;
  if (!mount_tmpfs(a)) GTEST_SKIP() << "cannot mount a tmpfs of our own";
  unmount.points.push_back(a);
  const dev_t reused = device_of(a);

  // The default set, as under the unit: every file system, followed as the mount table changes.
  struct Env {
    std::optional<std::string> saved;
    Env() {
      if (const char* v = std::getenv("TERVAK_FANOTIFY_MOUNTS")) saved = v;
      ::unsetenv("TERVAK_FANOTIFY_MOUNTS");
    }
    ~Env() {
      if (saved) ::setenv("TERVAK_FANOTIFY_MOUNTS", saved->c_str(), 1);
    }
  } env;
  testing::ScriptedFanotify calls;
  calls.mark_only_under(base.path());
  // The client's threads use `calls`: it goes first on every way out of this test, a skip or a
  // failed assertion included.
  struct ClientFirst {
    std::unique_ptr<ExecAuthClient>& client;
    ~ClientFirst() { client.reset(); }
  } client_first{client_};
  FanotifyOptions options;
  options.kernel = &calls;
  auto client = new_fanotify_client(
      [this](ExecAuthClient& c, const ExecMessage& m) { on_message(c, m, deny_named_deny_me); },
      options);
  if (!client) GTEST_SKIP() << "fanotify: " << client.error().error.one_line();
  client_ = std::move(*client);
  ASSERT_TRUE(client_->subscribe());
  ASSERT_TRUE(calls.wait_marked(a, 1));
  testing::copy_file("/bin/true", a + "/deny_me");
  EXPECT_EQ(run_program(a + "/deny_me").exec_errno, EPERM);

  // Busy until the client has closed the descriptor of that exec's event, which it does off its
  // delivery thread.
  int unmounted = -1;
  for (int i = 0; i < 3000 && (unmounted = ::umount2(a.c_str(), 0)) != 0 && errno == EBUSY; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(unmounted, 0) << strerror(errno);
  unmount.points.clear();
  ASSERT_TRUE(mount_tmpfs(b));
  unmount.points.push_back(b);
  if (device_of(b) != reused) {
    GTEST_SKIP() << "the next tmpfs got another device number than the one just freed";
  }
  ASSERT_TRUE(calls.wait_marked(b, 1)) << "the file system under the reused number is unmarked";
  testing::copy_file("/bin/true", b + "/deny_me");
  testing::copy_file("/bin/true", b + "/allow_me");
  EXPECT_EQ(run_program(b + "/deny_me").exec_errno, EPERM);
  EXPECT_EQ(run_program(b + "/allow_me").exit_status, 0);
  client_.reset();
}

// The real kernel and a user's FUSE daemon that refuses root's opens (EACCES), as a mount without
// allow_other does by itself (with it, the daemon's choice; root could not mark the mount
// otherwise). The exec, its own open served, is denied by the kernel, once, on a kernel with
// FAN_REPORT_FD_ERROR and on one without (where the read that meets it fails with EACCES), and
// the client goes on.
TEST_F(FanotifyKernel, AUsersFileSystemRefusingTheAgentsOpenCostsThatExecOnly) {
  testing::FuseOptions fuse_options;
  fuse_options.files = {{"prog", "/bin/true"}};
  fuse_options.match = "uid=0";
  fuse_options.refuse_open = EACCES;
  fuse_options.allow_other = true;
  if (auto why = testing::FuseFixture::unavailable(fuse_options)) GTEST_SKIP() << *why;
  for (const bool old_kernel : {false, true}) {
    SCOPED_TRACE(old_kernel ? "without FAN_REPORT_FD_ERROR" : "FAN_REPORT_FD_ERROR");
    testing::FuseFixture fuse(fuse_options);
    ASSERT_TRUE(fuse.ready()) << fuse.log();
    testing::ScriptedFanotify calls;
    calls.old_kernel = true;
    struct ClientFirst {  // as above: the client goes before `calls` on every way out
      std::unique_ptr<ExecAuthClient>& client;
      ~ClientFirst() { client.reset(); }
    } client_first{client_};
    FanotifyOptions options;
    options.mounts = std::vector<std::string>{mnt_.path(), fuse.path()};
    options.kernel = old_kernel ? &calls : nullptr;
    auto client = new_fanotify_client(
        [this](ExecAuthClient& c, const ExecMessage& m) { on_message(c, m, deny_named_deny_me); },
        options);
    if (!client) GTEST_SKIP() << "fanotify: " << client.error().error.one_line();
    client_ = std::move(*client);
    ASSERT_TRUE(client_->subscribe());

    testing::Probe exec(testing::Probe::Kind::kExec, fuse / "prog", testing::kNobody);
    const pid_t execing = exec.pid();
    ASSERT_TRUE(exec.wait(20000ms)) << "the exec is still held: " << fuse.log();
    EXPECT_EQ(exec.error(), EPERM) << "exit status " << exec.exit_status();
    EXPECT_THAT(fuse.log(), HasSubstr("-> EACCES"));
    EXPECT_EQ(run_program(mnt_ / "allow_me").exit_status, 0);
    EXPECT_EQ(run_program(mnt_ / "deny_me").exec_errno, EPERM);
    EXPECT_FALSE(client_->failure());
    const auto s = seen();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].unopenable, EACCES);
    if (!old_kernel) {
      EXPECT_EQ(s[0].pid, execing);
    }
    EXPECT_EQ(s[1].path, mnt_ / "allow_me");
    TearDown();
    seen_.clear();
  }
}

}  // namespace
}  // namespace tervak::exec
