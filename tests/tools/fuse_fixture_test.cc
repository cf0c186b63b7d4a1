// The hostile FUSE fixture against the real kernel, seen from outside: each misbehaviour as a
// reader or an exec meets it. Every access goes through a child process and every wait has a
// bound, so a fixture that misbehaves in the wrong way fails a test instead of hanging it.
#include "support/fuse_fixture.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace tervak::testing {
namespace {

using Kind = Probe::Kind;

// Generous: reached only when the fixture is broken.
constexpr std::chrono::milliseconds kBound{20000};

const std::string kTrue = "/bin/true";
const std::string kFalse = "/bin/false";

std::string padded(std::string bytes, size_t size) {
  bytes.resize(size, '\0');
  return bytes;
}

FuseOptions programs() {
  FuseOptions o;
  o.files = {{"allowed", kTrue}, {"denied", kFalse}};
  return o;
}

// One access and what it must give: an errno, else the bytes read or the exit status.
struct Access {
  Kind kind;
  uid_t uid;
  std::string file;
  int error;
  std::string bytes;  // kRead, when error is 0
  int exit_status;    // kExec, when error is 0
};

void expect(const FuseFixture& fs, const Access& a) {
  SCOPED_TRACE((a.kind == Kind::kRead ? "read " : "exec ") + a.file + " as uid " +
               std::to_string(a.uid));
  Probe p(a.kind, fs / a.file, a.uid);
  ASSERT_TRUE(p.wait(kBound)) << "still blocked; the daemon logged:\n" << fs.log();
  EXPECT_EQ(p.error(), a.error) << strerror(p.error());
  if (a.error != 0) return;
  if (a.kind == Kind::kRead) {
    EXPECT_TRUE(p.bytes() == a.bytes) << "read " << p.bytes().size() << " bytes";
  } else {
    EXPECT_EQ(p.exit_status(), a.exit_status);
  }
}

struct Case {
  const char* name;
  FuseOptions options;
  std::vector<Access> accesses;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto why = FuseFixture::unavailable(c.options)) GTEST_SKIP() << *why;
    FuseFixture fs(c.options);
    ASSERT_TRUE(fs.ready());
    for (const Access& a : c.accesses) expect(fs, a);
  }
}

TEST(FuseFixture, ServesItsOwnerAndOthersOnlyWithAllowOther) {
  const std::string t = read_file(kTrue);
  auto other = programs();
  other.allow_other = true;
  run_cases({
      {"owner only",
       programs(),
       {{Kind::kRead, kNobody, "allowed", 0, t, 0},
        {Kind::kExec, kNobody, "allowed", 0, "", 0},
        {Kind::kExec, kNobody, "denied", 0, "", 1},
        // The kernel refuses root by itself: the daemon is never asked.
        {Kind::kRead, 0, "allowed", EACCES, "", 0},
        {Kind::kRead, kNobody, "missing", ENOENT, "", 0}}},
      {"allow_other",
       other,
       {{Kind::kRead, 0, "allowed", 0, t, 0}, {Kind::kExec, 0, "denied", 0, "", 1}}},
  });
}

TEST(FuseFixture, MountedByFusermountAsAUserDoes) {
  auto user = programs();
  user.via_fusermount = true;
  run_cases({{"mounted by fusermount3",
              user,
              {{Kind::kRead, kNobody, "allowed", 0, read_file(kTrue), 0},
               {Kind::kRead, 0, "allowed", EACCES, "", 0}}}});
}

TEST(FuseFixture, RefusesTheOpensItIsToldTo) {
  auto all = programs();
  all.allow_other = true;
  all.refuse_open = EACCES;
  auto not_exec = all;
  not_exec.match = "!exec";
  auto root_only = all;
  root_only.match = "uid=0";
  root_only.refuse_open = EIO;
  const std::string t = read_file(kTrue);
  run_cases({
      {"every open",
       all,
       {{Kind::kRead, 0, "allowed", EACCES, "", 0},
        {Kind::kRead, kNobody, "allowed", EACCES, "", 0},
        {Kind::kExec, kNobody, "allowed", EACCES, "", 0}}},
      // The exec's own open is told apart from every other: it alone gets through.
      {"all but the exec",
       not_exec,
       {{Kind::kRead, 0, "allowed", EACCES, "", 0},
        {Kind::kRead, kNobody, "allowed", EACCES, "", 0},
        {Kind::kExec, kNobody, "allowed", 0, "", 0},
        {Kind::kExec, 0, "denied", 0, "", 1}}},
      {"root's, with another errno",
       root_only,
       {{Kind::kRead, 0, "allowed", EIO, "", 0},
        {Kind::kExec, 0, "allowed", EIO, "", 0},
        {Kind::kRead, kNobody, "allowed", 0, t, 0}}},
  });
}

TEST(FuseFixture, TwoFacedGivesEachReaderItsOwnBytes) {
  const std::string t = read_file(kTrue), f = read_file(kFalse);
  const size_t size = std::max(t.size(), f.size());
  auto by_uid = programs();
  by_uid.allow_other = true;
  by_uid.second_faces = {{"allowed", kFalse}};
  by_uid.match = "uid=0";
  auto by_exec = by_uid;
  by_exec.match = "exec";
  run_cases({
      {"root sees the second face",
       by_uid,
       {{Kind::kRead, 0, "allowed", 0, padded(f, size), 0},
        {Kind::kRead, kNobody, "allowed", 0, padded(t, size), 0},
        {Kind::kExec, kNobody, "allowed", 0, "", 0},
        {Kind::kExec, 0, "allowed", 0, "", 1},
        // Asked again after the other face was served: nothing cached crosses over.
        {Kind::kRead, 0, "allowed", 0, padded(f, size), 0}}},
      {"what runs is not what is read",
       by_exec,
       {{Kind::kRead, 0, "allowed", 0, padded(t, size), 0},
        {Kind::kRead, kNobody, "allowed", 0, padded(t, size), 0},
        {Kind::kExec, kNobody, "allowed", 0, "", 1},
        {Kind::kRead, 0, "allowed", 0, padded(t, size), 0}}},
  });
}

// A process named once the daemon runs (as an agent started after the mount would be) is
// selected from then on, and only it.
TEST(FuseFixture, SelectsAProcessNamedLater) {
  auto o = programs();
  o.refuse_open = EACCES;
  o.match = "pid=@";
  if (auto why = FuseFixture::unavailable(o)) GTEST_SKIP() << *why;
  FuseFixture fs(o);
  ASSERT_TRUE(fs.ready());
  expect(fs, {Kind::kRead, kNobody, "allowed", 0, read_file(kTrue), 0});  // none named yet
  Probe chosen(Kind::kRead, fs / "allowed", kNobody, /*gated=*/true);
  Probe other(Kind::kRead, fs / "allowed", kNobody, /*gated=*/true);
  fs.match_pid(chosen.pid());
  chosen.go();
  other.go();
  ASSERT_TRUE(chosen.wait(kBound) && other.wait(kBound)) << fs.log();
  EXPECT_EQ(chosen.error(), EACCES);
  EXPECT_EQ(other.error(), 0);
}

// A held request holds its caller until released (then it succeeds) or until the fixture stops
// (then it fails, and the fixture still leaves nothing behind).
TEST(FuseFixture, StallsUntilReleasedOrStopped) {
  const std::string t = read_file(kTrue);
  struct Row {
    const char* name;
    bool stall_read;
    bool release;  // else stop
  };
  for (const Row& row : {Row{"open, released", false, true}, Row{"open, stopped", false, false},
                         Row{"read, released", true, true}, Row{"read, stopped", true, false}}) {
    SCOPED_TRACE(row.name);
    auto o = programs();
    o.stall_open = !row.stall_read;
    o.stall_read = row.stall_read;
    o.match = "uid=" + std::to_string(kNobody);
    if (auto why = FuseFixture::unavailable(o)) GTEST_SKIP() << *why;
    FuseFixture fs(o);
    ASSERT_TRUE(fs.ready());
    Probe p(Kind::kRead, fs / "allowed", kNobody);
    ASSERT_TRUE(
        fs.wait_for_log(row.stall_read ? "stalled read allowed" : "stalled open allowed", kBound))
        << fs.log();
    EXPECT_FALSE(p.wait(std::chrono::milliseconds(0)));  // the daemon has not answered
    if (row.release) {
      fs.release();
      ASSERT_TRUE(p.wait(kBound)) << fs.log();
      EXPECT_EQ(p.error(), 0) << strerror(p.error());
      EXPECT_TRUE(p.bytes() == t);
      // Released for good: the next open is not held.
      Probe again(Kind::kRead, fs / "allowed", kNobody);
      ASSERT_TRUE(again.wait(kBound)) << fs.log();
      EXPECT_EQ(again.error(), 0);
    } else {
      const std::string mount = fs.path();
      fs.stop();
      ASSERT_TRUE(p.wait(kBound));
      EXPECT_EQ(p.error(), ECONNABORTED) << strerror(p.error());
      EXPECT_FALSE(exists(mount));
    }
  }
}

bool in_mount_table(const std::string& point) {
  return read_file("/proc/self/mountinfo").find(" " + point + " ") != std::string::npos;
}

// A test process that dies with a request held, its fixture never destroyed: the mount still
// goes, and the reader the daemon held is let go.
TEST(FuseFixture, LeavesNoMountWhenTheTestDies) {
  auto o = programs();
  o.stall_open = true;
  if (auto why = FuseFixture::unavailable(o)) GTEST_SKIP() << *why;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(fds[0]);
    auto* fs = new FuseFixture(o);  // never deleted: the process is killed
    auto* held = new Probe(Kind::kRead, *fs / "allowed", kNobody);
    (void)held;
    const std::string said =
        fs->ready() && fs->wait_for_log("stalled open", kBound) ? fs->path() + "\n" : "\n";
    (void)!::write(fds[1], said.data(), said.size());
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string mount;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') mount += c;
  ::close(fds[0]);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  ASSERT_FALSE(mount.empty()) << "the fixture did not start in the child";

  const auto give_up = std::chrono::steady_clock::now() + kBound;
  while (in_mount_table(mount) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(in_mount_table(mount));
  if (in_mount_table(mount)) ::umount2(mount.c_str(), MNT_DETACH);
  // What only the fixture's destructor removes.
  const std::string dir = mount.substr(0, mount.rfind('/'));
  ::rmdir(mount.c_str());
  ::unlink((dir + "/log").c_str());
  EXPECT_EQ(::rmdir(dir.c_str()), 0) << dir;
}

}  // namespace
}  // namespace tervak::testing
