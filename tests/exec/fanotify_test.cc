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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exec/elf_interp.h"
#include "support/exec_source_fake.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace tervak::exec {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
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

// Following the mount table: a second reading yields only the file systems not marked yet.
TEST(ExecAuthMounts, LaterReadingsYieldOnlyNewFileSystems) {
  // The set carries the covered file systems from one call to the next, and the call itself adds
  // to it. After the first reading it covers 8:1, so in the second /srv, another view of 8:1, is
  // skipped and only 0:60 at /mnt/usb is new. The third reading of the same text then yields
  // nothing.
  std::set<std::string> marked;
  const std::string before =
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "22 21 0:5 / /proc rw - proc proc rw\n";
  EXPECT_EQ(default_mark_points(before, &marked), (std::vector<std::string>{"/"}));
  const std::string after = before +
                            "40 21 0:60 / /mnt/usb rw - vfat /dev/sdb1 rw\n"
                            "41 21 8:1 /home /srv rw - ext4 /dev/sda1 rw\n";
  EXPECT_EQ(default_mark_points(after, &marked), (std::vector<std::string>{"/mnt/usb"}));
  EXPECT_TRUE(default_mark_points(after, &marked).empty());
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
  // True when fstat on the descriptor in the message gives the inode that the reported status
  // gives.
  bool fd_is_the_file;
  // Time left when the handler looked, or 0 if the deadline had already passed.
  uint64_t deadline_left_ns;
};

// The test thread runs a program, which blocks in exec while the client's thread calls on_message.
// That records the sighting and then answers through the test's decide function. A sighting is
// stored before its answer is sent, so in authorise mode seen() is complete once run_program
// returns. In notify mode nothing waits for the handler, and a test needs wait_seen first.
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
              FanotifyMode mode = FanotifyMode::kAuthorise, uint64_t deadline_ns = 30'000'000'000) {
    FanotifyOptions options;
    options.mode = mode;
    // Marking only this mount keeps an exec left unanswered by a test from holding up other
    // programs on the machine.
    options.mounts = std::vector<std::string>{mnt_.path()};
    options.deadline_ns = deadline_ns;
    // decide is captured by value because the handler goes on running after create has returned.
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
    // An image describes either a script or a target. The script is looked at first, and target is
    // read only when there is none.
    const ExecFile& file = image.script ? *image.script : image.target->executable;
    struct stat st {};
    bool same = ::fstat(file.fd, &st) == 0 && st.st_ino == file.status.ino;
    uint64_t now = testing::monotonic_now_ns();
    {
      std::lock_guard lock(mu_);
      seen_.push_back({m.version, m.seq_num, m.event_type, m.process.pid, image.script.has_value(),
                       image.target.has_value(), file.path, file.status, same,
                       m.deadline_ns > now ? m.deadline_ns - now : 0});
      // Keep it unanswered: the deadline or the group's end must let the exec go. Held in the
      // same section as the sighting, so a waiter that sees it also finds its reference.
      if (!decide) refs_.emplace_back(c, m);
    }
    cv_.notify_all();
    // A null decide means the test wants the exec left waiting. Otherwise the answer is sent with
    // mu_ already released.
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

}  // namespace
}  // namespace tervak::exec
