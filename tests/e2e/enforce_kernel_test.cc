// `tervak-enforcer enforce` against the real kernel, as root, marking only a tmpfs the test mounts
// for itself (TERVAK_FANOTIFY_MOUNTS names exactly that mount). Skipped where the mount or
// fanotify permission events are not available. Some tests run `enforce` inside this process
// instead, so that the test can act as the agent itself or step in between the kernel's report of
// an exec and the examination of the file.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/enforce.h"
#include "backend/pipeline.h"
#include "e2e/ctl_support.h"
#include "e2e/process_support.h"
#include "exec/fanotify.h"
#include "platform/stop_signal.h"
#include "state/persist_state.h"
#include "support/fanotify_calls_fake.h"
#include "support/forwarding_source.h"
#include "support/fuse_fixture.h"
#include "support/signer.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace tervak::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// In-process runs: a file to rewrite in place (a few bytes appended) once the worker has
// looked at its exec, after the kernel has reported it and before the decider examines it.
std::string g_rewrite_path;  // written before the exec it applies to
std::atomic<bool> g_rewrite{false};
std::atomic<int> g_rewrite_errno{0};

// The fanotify source, with the rewrite above done when an exec's file is described.
class RewritingSource final : public testing::ForwardingSource {
 public:
  static exec::ClientResult make(Handler handler) {
    return ForwardingSource::make<RewritingSource>(std::move(handler));
  }

  exec::ExecImage describe(const exec::ExecMessage& m) override {
    exec::ExecImage image = ForwardingSource::describe(m);
    if (image.target && g_rewrite.load() && g_rewrite_path == image.target->executable.path) {
      g_rewrite.store(false);
      const int fd = ::open(g_rewrite_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "\0\0\0\0", 4) != 4) g_rewrite_errno.store(errno);
      if (fd >= 0) ::close(fd);
    }
    return image;
  }
};

core::Sha256 sha_of_file(const std::string& path) {
  const std::string body = read_file(path);
  return core::sha256(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

class EnforceKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!mnt_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs of our own";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data_ + "/trust").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(inbox_.c_str(), 0700), 0);
    const auto& key = signer_.public_key();
    write_file(data_ + "/trust/operator.pub", std::string(key.begin(), key.end()));
    copy_file("/bin/true", allowed_);
    copy_file("/bin/false", denied_);
    write_file(script_, "#!/bin/sh\nexit 0\n", 0755);
  }
  void TearDown() override {
    stop_here();
    ::unsetenv("TERVAK_FANOTIFY_MOUNTS");
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Allows the copy of true, denies the copy of false and the script by their digests.
  // `extra` rules follow the three by hash.
  void offer_policy(core::Mode mode, bool deny_false = true, std::vector<core::Rule> extra = {}) {
    core::PolicyDoc p;
    p.policy_id = "kernel";
    p.version = ++version_;
    p.mode = mode;
    p.default_decision = core::Decision::kDeny;
    const auto rule = [](const char* id, core::Decision d, const std::string& path) {
      core::Rule r;
      r.id = id;
      r.action = d;
      r.match = core::MatchHash{sha_of_file(path)};
      return r;
    };
    p.rules = {rule("true", core::Decision::kAllow, allowed_),
               rule("false", deny_false ? core::Decision::kDeny : core::Decision::kAllow, denied_),
               rule("script", core::Decision::kDeny, script_)};
    p.rules.insert(p.rules.end(), extra.begin(), extra.end());
    const auto bytes = signed_policy_envelope(p, signer_);
    const std::string tmp = inbox_ + "/policy.tvk.tmp";
    write_file(tmp, std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(::rename(tmp.c_str(), (inbox_ + "/policy.tvk").c_str()), 0);
  }

  // Starts the agent and waits until its client answers execs on the mount (an allowed exec is
  // recorded). False when fanotify is not available here.
  bool start(std::vector<std::string> flags) {
    std::vector<std::string> args = {"tervak-enforcer", "enforce", "--data", data_,
                                     "--inbox",         inbox_};
    args.insert(args.end(), flags.begin(), flags.end());
    const int rc = spawn_with_output(
        kEnforcerBinary, args,
        {"TERVAK_FANOTIFY_MOUNTS=" + mnt_.path() + extra_mounts_, "TERVAK_LOG=info"}, out_, &pid_);
    EXPECT_EQ(rc, 0);
    for (int i = 0; i < 200; ++i) {
      run_program(allowed_);
      if (!records().empty()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Runs `enforce --os-allow` in this process, as the agent, with the decision path behind
  // the rewriting source (or `source`), and waits until it answers execs on the mount. False
  // when fanotify is not available here.
  bool start_here(platform::Fs& fs = platform::real_fs(),
                  exec::ClientFactory source = &RewritingSource::make) {
    ::setenv("TERVAK_FANOTIFY_MOUNTS", mnt_.path().c_str(), 1);
    agent::Enforce cmd;
    cmd.common.data = data_;
    cmd.common.inbox = inbox_;
    cmd.os_allow = true;
    agent::EnforceSeam seam{.fs = fs, .native_code = std::nullopt};
    seam.source = std::move(source);
    platform::STOP.store(false);
    here_ = std::async(std::launch::async, [this, cmd, seam = std::move(seam)] {
      return agent::enforce(cmd, here_out_, seam);
    });
    const size_t before = records().size();
    for (int i = 0; i < 200; ++i) {
      run_program(allowed_);
      if (records().size() > before) return true;
      if (here_.wait_for(50ms) == std::future_status::ready) {
        (void)here_.get();  // it could not start: nothing to stop
        return false;
      }
    }
    return false;
  }
  void stop_here() {
    if (!here_.valid()) return;
    platform::STOP.store(true);
    EXPECT_EQ(here_.wait_for(30s), std::future_status::ready);
    auto r = here_.get();
    EXPECT_TRUE(r) << r.error().one_line();
    platform::STOP.store(false);
  }

  int stop(int signo) {
    ::kill(pid_, signo);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  std::vector<std::string> records() {
    std::ifstream in(data_ + "/events.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string output() { return read_file(out_); }

  TmpfsMount mnt_;
  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string inbox_ = tmp_ / "inbox";
  std::string out_ = tmp_ / "agent.out";
  std::string allowed_ = mnt_ / "allowed";
  std::string denied_ = mnt_ / "denied";
  std::string script_ = mnt_ / "denied.sh";
  TestSigner signer_{9};
  uint64_t version_ = 0;
  pid_t pid_ = -1;
  std::string extra_mounts_;  // ":/other/mount" marked as well
  std::future<Result<void>> here_;
  std::ostringstream here_out_;
};

#define START_OR_SKIP(...)                                                                       \
  do {                                                                                           \
    if (!start(__VA_ARGS__)) GTEST_SKIP() << "no fanotify exec permission events: " << output(); \
  } while (0)

TEST_F(EnforceKernel, DeniesByHashAndEndsCleanlyOnSigterm) {
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  EXPECT_THAT(output(), HasSubstr("fanotify ENFORCE, os-allow: policy kernel v1 mode=Enforce"));

  EXPECT_EQ(run_program(denied_).exec_errno, EPERM);
  EXPECT_EQ(run_program(script_).exec_errno, EPERM) << "a script denied by hash does not run";
  EXPECT_EQ(run_program(allowed_).exit_status, 0);
  auto recs = records();
  ASSERT_GE(recs.size(), 4u);
  EXPECT_THAT(
      recs[recs.size() - 3],
      HasSubstr(R"("decision":"deny","enforced":true,"reason":"deny_rule","rule_id":"false")"));
  EXPECT_THAT(recs[recs.size() - 2], HasSubstr(R"("rule_id":"script")"));

  EXPECT_EQ(stop(SIGTERM), 0) << output();
  auto state = state::parse_persist_state(read_file(data_ + "/state/replay.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->log_hwm, records().size());
  // Stopped: nothing is judged any more.
  EXPECT_EQ(run_program(denied_).exit_status, 1);
}

// The record of a live exec names who ran it: the process, its real user and its parent.
// SIGHUP: the agent executes its binary again, handing its groups over. A denied program exec'd
// in a loop all along never runs, and the same process goes on judging.
TEST_F(EnforceKernel, AHandoverLetsNothingThroughAndKeepsTheProcess) {
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  std::atomic<bool> go{true};
  std::atomic<int> ran{0}, tries{0};
  std::thread loop([&] {
    while (go) {
      if (run_program(denied_).exec_errno == 0) ++ran;
      ++tries;
    }
  });
  for (int i = 0; i < 500 && tries < 5; ++i) std::this_thread::sleep_for(10ms);
  // What the agent holds for itself, as targets: those it keeps (in each of a few looks a moment
  // apart), or every one it showed in any of them. The descriptors of execs in flight (the
  // loop's, on the mount) and of short reads come and go; a descriptor leaked from the old image
  // stays.
  const auto descriptors = [this](bool kept) {
    std::multiset<std::string> out;
    for (int look = 0; look < 3; ++look) {
      std::multiset<std::string> now;
      for (const auto& e :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && !target.starts_with(mnt_.path() + "/")) now.insert(target);
      }
      std::multiset<std::string> both;
      if (look == 0) {
        both = now;
      } else if (kept) {
        std::set_intersection(out.begin(), out.end(), now.begin(), now.end(),
                              std::inserter(both, both.begin()));
      } else {
        std::set_union(out.begin(), out.end(), now.begin(), now.end(),
                       std::inserter(both, both.begin()));
      }
      out = std::move(both);
      std::this_thread::sleep_for(50ms);
    }
    return out;
  };
  const std::multiset<std::string> held_before = descriptors(false);
  ASSERT_EQ(::kill(pid_, SIGHUP), 0);
  bool took_over = false;
  for (int i = 0; i < 600 && !took_over; ++i) {
    took_over =
        output().find("took over the exec groups of the previous image") != std::string::npos;
    if (!took_over) std::this_thread::sleep_for(50ms);
  }
  const int before_end = tries;
  for (int i = 0; i < 500 && tries < before_end + 5; ++i) std::this_thread::sleep_for(10ms);
  go = false;
  loop.join();
  ASSERT_TRUE(took_over) << output();
  EXPECT_EQ(ran, 0) << "of " << tries << " tries";
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the same process runs on";
  // Nothing of the old image's but its groups reached the new one: what it keeps, it held before.
  const std::multiset<std::string> kept_after = descriptors(true);
  EXPECT_TRUE(
      std::includes(held_before.begin(), held_before.end(), kept_after.begin(), kept_after.end()))
      << ::testing::PrintToString(kept_after) << " against "
      << ::testing::PrintToString(held_before);
  EXPECT_EQ(kept_after.count("anon_inode:[fanotify]"), 2u);
  EXPECT_EQ(run_program(denied_).exec_errno, EPERM);
  EXPECT_EQ(run_program(allowed_).exit_status, 0);
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(EnforceKernel, RecordsWhoRanIt) {
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  // The ordinary account reaches the mount through the test's own directory.
  const std::string dir = mnt_.path().substr(0, mnt_.path().rfind('/'));
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  Probe exec(Probe::Kind::kExec, denied_, kNobody);
  const pid_t pid = exec.pid();
  ASSERT_TRUE(exec.wait(20s));
  EXPECT_EQ(exec.error(), EPERM);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_THAT(records().back(),
              HasSubstr(R"("process":{"pid":)" + std::to_string(pid) + R"(,"uid":65534,)"));
  EXPECT_THAT(records().back(), HasSubstr(R"("ppid":)" + std::to_string(::getpid()) +
                                          R"(,"parent_exe":")" + self + R"("})"));
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(EnforceKernel, ObserveAllowsAndRecordsTheDeny) {
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--observe"});
  EXPECT_EQ(run_program(denied_).exit_status, 1) << "ran: false exits 1";
  auto recs = records();
  EXPECT_THAT(recs.back(), HasSubstr(R"("decision":"deny","enforced":false)"));
  EXPECT_EQ(stop(SIGINT), 0);
  EXPECT_THAT(output(), HasSubstr("observe: spooled "));
}

TEST_F(EnforceKernel, NewPolicyInTheInboxAppliesToTheNextExec) {
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  EXPECT_EQ(run_program(denied_).exec_errno, EPERM);
  offer_policy(core::Mode::kEnforce, /*deny_false=*/false);
  bool ran = false;
  for (int i = 0; i < 100 && !ran; ++i) {
    std::this_thread::sleep_for(100ms);
    ran = run_program(denied_).exit_status == 1;
  }
  EXPECT_TRUE(ran) << "policy v2 never applied: " << output();
  EXPECT_THAT(records().back(), HasSubstr(R"("policy_version":2)"));
}

TEST_F(EnforceKernel, SigkillLeavesNoExecHanging) {
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  EXPECT_EQ(stop(SIGKILL), -SIGKILL);
  const RunOutcome after = run_program(denied_, "", 10);
  EXPECT_FALSE(after.timed_out);
  EXPECT_EQ(after.exit_status, 1) << "the kernel no longer asks a client that is gone";
}

// The kernel reports the exec, then the file is rewritten in place before the decision path
// examines it: the verdict is about a file that is no longer the one the kernel opened.
TEST_F(EnforceKernel, ABinaryRewrittenAfterItsExecIsRecordedAsImageChanged) {
  offer_policy(core::Mode::kEnforce);
  const std::string prog = mnt_ / "rewritten";
  copy_file("/bin/true", prog);  // the digest the policy allows
  if (!start_here()) GTEST_SKIP() << "no fanotify exec permission events here";
  EXPECT_EQ(run_program(prog).exit_status, 0) << "allowed by its digest while unchanged";
  g_rewrite_path = prog;
  g_rewrite.store(true);
  EXPECT_EQ(run_program(prog).exec_errno, EPERM);
  EXPECT_FALSE(g_rewrite.load()) << "the decision path was never asked";
  ASSERT_EQ(g_rewrite_errno.load(), 0) << "could not rewrite the file while its exec waited";
  EXPECT_THAT(records().back(),
              HasSubstr(R"("decision":"deny","enforced":true,"reason":"default_deny")"));
  EXPECT_THAT(records().back(), HasSubstr(R"("image":{"unidentified":"image_changed"})"));
}

// The agent's own process execs a file on the mount while a default-deny policy is in force: it
// is answered without judgement (never waiting on itself) and leaves no record, where a child's
// exec of the same file is judged and denied.
TEST_F(EnforceKernel, TheAgentsOwnExecsAreNeitherJudgedNorHeld) {
  offer_policy(core::Mode::kEnforce);
  const std::string junk = mnt_ / "not_a_program";
  write_file(junk, "not a program\n", 0755);
  if (!start_here()) GTEST_SKIP() << "no fanotify exec permission events here";
  const size_t before = records().size();
  // No binary format accepts the file, so once the kernel has its answer the exec fails with
  // ENOEXEC and this process lives on; EPERM would mean it was judged.
  std::string arg0 = junk;
  char* const argv[] = {arg0.data(), nullptr};
  char* const envp[] = {nullptr};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(::syscall(SYS_execve, junk.c_str(), argv, envp), -1);
    EXPECT_EQ(errno, ENOEXEC);
  }
  EXPECT_EQ(records().size(), before);
  EXPECT_EQ(run_program(junk).exec_errno, EPERM);
  EXPECT_EQ(records().size(), before + 1);
}

// A program copied into a memfd lives on no file system a mark reaches: while the agent enforces
// no memfd may be executable at all, and the host's setting comes back when it stops.
TEST_F(EnforceKernel, MemfdProgramsDoNotRunWhileEnforcing) {
  const std::string setting = "/proc/sys/vm/memfd_noexec";
  struct stat st {};
  if (::stat(setting.c_str(), &st) != 0) GTEST_SKIP() << "this kernel has no " << setting;
  const std::string before = read_file(setting);
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  EXPECT_EQ(read_file(setting), "2\n");
  const std::string body = read_file("/bin/false");
  auto run_from_memfd = [&]() -> int {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = static_cast<int>(::syscall(SYS_memfd_create, "x", 0));
      if (fd < 0) ::_exit(errno == EACCES || errno == EINVAL ? 80 : 81);
      if (::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) ::_exit(82);
      char* argv[] = {const_cast<char*>("x"), nullptr};
      char* envp[] = {nullptr};
      ::fexecve(fd, argv, envp);
      ::_exit(errno == EACCES ? 83 : 84);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const int outcome = run_from_memfd();
  EXPECT_TRUE(outcome == 80 || outcome == 83)
      << "false ran from a memfd (status " << outcome << ")";
  EXPECT_EQ(stop(SIGTERM), 0) << output();
  EXPECT_EQ(read_file(setting), before);
}

// The dynamic loader run as a program maps the file it is given without an exec the kernel could
// ask about: it is judged itself (a default-deny policy refuses it), never exempt by its place.
TEST_F(EnforceKernel, TheLoaderRunAsAProgramIsJudged) {
  const char* loaders[] = {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"};
  std::string loader;
  for (const char* l : loaders) {
    if (::access(l, X_OK) == 0) loader = l;
  }
  if (loader.empty()) GTEST_SKIP() << "no known dynamic loader here";
  const std::string copy = mnt_ / loader.substr(loader.rfind('/') + 1);
  copy_file(loader, copy);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  EXPECT_EQ(run_program(copy, denied_).exec_errno, EPERM);
  EXPECT_EQ(run_program(allowed_).exit_status, 0) << "a program's own loader still runs";
  EXPECT_THAT(records().back(), HasSubstr(R"("decision":"allow")"));
  bool loader_denied = false;
  for (const auto& rec : records()) {
    if (rec.find(copy) != std::string::npos &&
        rec.find(R"("decision":"deny","enforced":true)") != std::string::npos) {
      loader_denied = true;
    }
  }
  EXPECT_TRUE(loader_denied);
}

// An ordinary account writes another program's bytes into its own file through a shared mapping,
// which moves none of the file's times, between two execs of it. The second exec is judged by
// what the file holds now: the agent never remembers digests of files others than root can write.
TEST_F(EnforceKernel, ARewriteThroughASharedMappingIsSeen) {
  // The allowed and the denied program, padded to one size (the loader ignores the padding), so
  // the one can be written over the other through a mapping.
  std::string yes = read_file("/bin/true"), no = read_file("/bin/false");
  const size_t size = std::max(yes.size(), no.size()) + 4096;
  yes.resize(size, '\0');
  no.resize(size, '\0');
  write_file(allowed_, yes, 0755);
  write_file(denied_, no, 0755);
  const std::string dir = mnt_ / "user";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const std::string above = mnt_.path().substr(0, mnt_.path().rfind('/'));
  ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});

  const std::string mine = dir + "/mine";
  auto exec_errno = [&]() -> int {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(mine.c_str()), nullptr};
      ::execv(mine.c_str(), argv);
      ::_exit(100 + errno);  // apart from what a program that ran exits with (true 0, false 1)
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return -1;
    const int code = WEXITSTATUS(status);
    return code >= 100 ? code - 100 : 1000 + code;
  };
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(90);
    }
    const int fd = ::open(mine.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755);
    if (fd < 0 || ::write(fd, yes.data(), size) != static_cast<ssize_t>(size)) ::_exit(91);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) ::_exit(92);
    ::close(fd);
    // Long enough for the file's times to count as settled: a digest cache that trusted times
    // alone would now remember what it reads.
    ::sleep(4);
    // Refused for the writable mapping, but looked at by the agent on the way.
    if (exec_errno() != ETXTBSY) ::_exit(93);
    std::memcpy(map, no.data(), size);
    ::munmap(map, size);
    const int second = exec_errno();
    if (second != EPERM) ::_exit(second == 1001 ? 94 : 95);
    // And back: the allowed program's bytes, written the same way, run again (read anew).
    const int again = ::open(mine.c_str(), O_RDWR | O_CLOEXEC);
    void* remap = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, again, 0);
    if (again < 0 || remap == MAP_FAILED) ::_exit(96);
    ::close(again);
    std::memcpy(remap, yes.data(), size);
    ::munmap(remap, size);
    ::_exit(exec_errno() == 1000 ? 0 : 97);
  }
  int status = 0;
  ::waitpid(attacker, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "90-93, 96: setup failed; 94: the denied program ran; 95: another outcome; 97: the "
         "allowed program did not run again; the log: "
      << read_file(data_ + "/events.log");
  const auto recs = records();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_THAT(recs[recs.size() - 2], HasSubstr(R"("decision":"deny","enforced":true)"));
  EXPECT_THAT(recs[recs.size() - 2], HasSubstr(R"("rule_id":"false")"));
  EXPECT_THAT(
      recs.back(),
      HasSubstr(R"("decision":"allow","enforced":false,"reason":"allow_rule","rule_id":"true")"));
}

// In a user namespace of its own an ordinary account bind-mounts its own directory over one the
// policy allows by path. The path the exec reports names, in the agent's view, no such file: the
// program is judged by its contents alone (default deny), and the record keeps the path as seen.
TEST_F(EnforceKernel, APathForgedInAUserNamespaceAllowsNothing) {
  const std::string allowed_dir = mnt_ / "trusted", own = mnt_ / "own";
  ASSERT_EQ(::mkdir(allowed_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  copy_file("/bin/true", allowed_dir + "/tool");  // what the rule is for
  copy_file("/bin/echo", own + "/tool");          // the account's own program
  ASSERT_EQ(::chown((own + "/tool").c_str(), 65534, 65534), 0);
  const std::string above = mnt_.path().substr(0, mnt_.path().rfind('/'));
  ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
  core::Rule by_path;
  by_path.id = "trusted-dir";
  by_path.action = core::Decision::kAllow;
  by_path.match = core::MatchPath{allowed_dir + "/**"};
  offer_policy(core::Mode::kEnforce, true, {by_path});
  START_OR_SKIP({"--os-allow"});
  EXPECT_EQ(run_program(allowed_dir + "/tool").exit_status, 0) << "the real one runs";

  const std::string target = allowed_dir + "/tool";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(90);
    }
    // Dropping root made this process undumpable, which keeps it from its own /proc files.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(90);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(91);  // closed on this host
    auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 65534 1") ||
        !put("/proc/self/gid_map", "0 65534 1")) {
      ::_exit(92);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(93);
    if (::mount(own.c_str(), allowed_dir.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(94);
    const pid_t child = ::fork();
    if (child == 0) {
      char* argv[] = {const_cast<char*>(target.c_str()), const_cast<char*>("forged"), nullptr};
      ::execv(target.c_str(), argv);
      ::_exit(errno == EPERM ? 95 : 96);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 97);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  if (code == 91) GTEST_SKIP() << "unprivileged user namespaces are closed here";
  EXPECT_EQ(code, 95) << "0: the forged program ran; 90-94: setup failed; " << output();
  EXPECT_THAT(records().back(), HasSubstr(R"("path":")" + target + R"(")"));
  EXPECT_THAT(records().back(),
              HasSubstr(R"("decision":"deny","enforced":true,"reason":"default_deny")"));
}

// The exemption of the host's own programs covers the allow side only: on a file system of the
// test's own mounted under /usr, a root-owned copy of the program the policy denies by hash is
// denied, while one nothing denies runs without being recorded.
TEST_F(EnforceKernel, DenyRulesReachTheHostsOwnPrograms) {
  char dir[] = "/usr/local/tervak-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) GTEST_SKIP() << "cannot make a directory under /usr/local";
  struct Cleanup {
    std::string path;
    bool mounted = false;
    ~Cleanup() {
      if (mounted) ::umount2(path.c_str(), MNT_DETACH);
      ::rmdir(path.c_str());
    }
  } cleanup{dir};
  if (::mount("tervak-test", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs under /usr/local";
  }
  cleanup.mounted = true;
  const std::string system_false = std::string(dir) + "/false";
  const std::string system_true = std::string(dir) + "/true";
  copy_file(denied_, system_false);
  copy_file(allowed_, system_true);
  ASSERT_EQ(::chmod(system_false.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(system_true.c_str(), 0755), 0);
  extra_mounts_ = std::string(":") + dir;
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  const size_t before = records().size();
  EXPECT_EQ(run_program(system_false).exec_errno, EPERM) << output();
  EXPECT_EQ(run_program(system_true).exit_status, 0);
  const auto recs = records();
  ASSERT_EQ(recs.size(), before + 1) << "the exempt program leaves no record";
  EXPECT_THAT(recs.back(), HasSubstr(R"("rule_id":"false")"));
  EXPECT_THAT(recs.back(), HasSubstr(system_false));
  EXPECT_EQ(stop(SIGTERM), 0);
}

// The fanotify source over scripted kernel calls.
exec::ClientFactory over(ScriptedFanotify& calls) {
  return [&calls](exec::ExecAuthClient::Handler handler) {
    exec::FanotifyOptions options;
    options.kernel = &calls;
    return exec::new_fanotify_client(std::move(handler), options);
  };
}

// A file system that refuses the agent the open of one program (as an ordinary user's FUSE daemon
// may, a mount without allow_other refusing root) costs each exec of it, which the kernel denies
// itself, and nothing more, on a kernel with FAN_REPORT_FD_ERROR and on one without: the run goes
// on judging, and the log and `tervak-ctl events` show each deny as what the kernel did.
TEST_F(EnforceKernel, AFileTheAgentCannotOpenCostsOneExecNotTheRun) {
  offer_policy(core::Mode::kEnforce);
  const std::string refused = mnt_ / "refused";
  copy_file("/bin/true", refused);  // the digest the policy allows: only the kernel denies it
  for (const bool old_kernel : {false, true}) {
    SCOPED_TRACE(old_kernel ? "old kernel" : "FAN_REPORT_FD_ERROR");
    ScriptedFanotify calls;
    calls.old_kernel = old_kernel;
    calls.fail_opens_of(refused, EACCES);
    if (!start_here(platform::real_fs(), over(calls))) {
      GTEST_SKIP() << "no fanotify exec permission events here";
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(run_program(refused).exec_errno, EPERM);
    EXPECT_EQ(run_program(allowed_).exit_status, 0);
    EXPECT_EQ(run_program(denied_).exec_errno, EPERM);
    EXPECT_EQ(here_.wait_for(0s), std::future_status::timeout) << "the run ended";
    stop_here();
    EXPECT_EQ(calls.refused_opens(), 2);
  }
  const std::string unopenable =
      R"({"path":"<exec'd file the kernel could not open for the agent: EACCES>"},)"
      R"("decision":"deny","enforced":true,"reason":"default_deny","mode":"enforce",)"
      R"("policy_version":1,"image":{"unidentified":"unopenable"}})";
  int kernel_denies = 0;
  for (const auto& rec : records()) kernel_denies += rec.find(unopenable) != std::string::npos;
  EXPECT_EQ(kernel_denies, 4) << read_file(data_ + "/events.log");
  const ProcessResult events = ctl({"events", "--data", data_, "--decision", "deny"});
  EXPECT_EQ(events.exit_status, 0) << events.err;
  EXPECT_THAT(events.out,
              HasSubstr(R"(deny  exec "<exec'd file the kernel could not open for the agent: )"
                        R"(EACCES>" (default_deny)  mode enforce, policy v1, enforced  )"
                        R"([unidentified: unopenable])"));
}

// The same on the real kernel, from the built agent: a user's FUSE daemon refuses root's opens
// (EACCES, as a mount without allow_other does by itself; with it root can mark the mount), and
// serves the exec's own.
TEST_F(EnforceKernel, AUsersFileSystemRefusingTheAgentCostsThatExecNotTheRun) {
  FuseOptions fuse_options;
  fuse_options.files = {{"prog", allowed_}};
  fuse_options.match = "uid=0";
  fuse_options.refuse_open = EACCES;
  fuse_options.allow_other = true;
  if (auto why = FuseFixture::unavailable(fuse_options)) GTEST_SKIP() << *why;
  FuseFixture fuse(fuse_options);
  ASSERT_TRUE(fuse.ready()) << fuse.log();
  extra_mounts_ = ":" + fuse.path();
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  for (int i = 0; i < 2; ++i) {
    Probe exec(Probe::Kind::kExec, fuse / "prog", kNobody);
    ASSERT_TRUE(exec.wait(20s)) << "the exec is still held: " << output();
    EXPECT_EQ(exec.error(), EPERM) << "exit status " << exec.exit_status();
  }
  EXPECT_EQ(run_program(allowed_).exit_status, 0) << output();
  EXPECT_EQ(run_program(denied_).exec_errno, EPERM);
  int kernel_denies = 0;
  for (const auto& rec : records()) {
    kernel_denies += rec.find(R"("image":{"unidentified":"unopenable"})") != std::string::npos &&
                     rec.find(R"("decision":"deny","enforced":true)") != std::string::npos;
  }
  EXPECT_EQ(kernel_denies, 2) << read_file(data_ + "/events.log");
  EXPECT_THAT(output(), HasSubstr("no descriptor for an exec's file: the kernel denied that exec"));
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// The group's own failure still ends the run, with the error that ended it.
TEST_F(EnforceKernel, TheGroupsOwnFailureEndsTheRun) {
  offer_policy(core::Mode::kEnforce);
  ScriptedFanotify calls;
  if (!start_here(platform::real_fs(), over(calls))) {
    GTEST_SKIP() << "no fanotify exec permission events here";
  }
  calls.fail_reads(EBADF, true);
  // This process's own child holds the group open until its exec ends, so the closed group does
  // not let it go: it is killed once the run has ended.
  const pid_t child = ::fork();
  if (child == 0) {
    char* argv[] = {const_cast<char*>(allowed_.c_str()), nullptr};
    ::execv(allowed_.c_str(), argv);
    ::_exit(127);
  }
  ASSERT_EQ(here_.wait_for(30s), std::future_status::ready);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto r = here_.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().one_line(),
              HasSubstr("fanotify delivery failed: read the fanotify group: Bad file descriptor"));
}

// Each flush of the event log takes as long as on a saturated disk.
class SlowFlushFs final : public platform::ForwardingFs {
 public:
  SlowFlushFs() : ForwardingFs(platform::real_fs()) {}
  Result<void> fdatasync(int fd) override {
    std::this_thread::sleep_for(1200ms);
    return ForwardingFs::fdatasync(fd);
  }
};

// Decisions that wait on a slow disk are still answered with what their records say: an exec
// recorded as an enforced deny never ran, and every one that ran has an allow of its own.
TEST_F(EnforceKernel, ASlowFlushNeverRecordsADenyForAnExecThatRan) {
  offer_policy(core::Mode::kEnforce);
  SlowFlushFs slow;
  if (!start_here(slow)) GTEST_SKIP() << "no fanotify exec permission events here";
  const size_t before = records().size();
  constexpr int kExecs = 8;
  std::vector<std::future<RunOutcome>> runs;
  for (int i = 0; i < kExecs; ++i) {
    runs.push_back(std::async(std::launch::async, [this] { return run_program(denied_); }));
  }
  int ran = 0, refused = 0;
  for (auto& r : runs) {
    const RunOutcome o = r.get();
    if (o.exec_errno == EPERM) {
      ++refused;
    } else {
      ++ran;
    }
  }
  stop_here();
  int enforced_denies = 0, allows = 0;
  const auto recs = records();
  for (size_t i = before; i < recs.size(); ++i) {
    if (recs[i].find(denied_) == std::string::npos) continue;
    if (recs[i].find(R"("decision":"deny","enforced":true)") != std::string::npos)
      ++enforced_denies;
    if (recs[i].find(R"("decision":"allow")") != std::string::npos) ++allows;
  }
  EXPECT_EQ(enforced_denies, refused);
  EXPECT_EQ(allows, ran);
  EXPECT_EQ(refused + ran, kExecs);
}

// An ordinary user floods the host with execs of a huge sparse file. The agent answers them
// at once from the file's size (it could never hash it in time) instead of tying up its workers,
// so a program the policy denies stays denied and root's allowed program runs.
TEST_F(EnforceKernel, AnUnprivilegedFloodOfHugeExecsStarvesNobody) {
  offer_policy(core::Mode::kEnforce);
  const std::string huge = mnt_ / "huge";
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 64LL << 30), 0) << "a 64 GiB sparse file";
    ::close(fd);
  }
  START_OR_SKIP({"--os-allow"});
  // The flooding account must reach the file: open up the directory the mount sits in.
  const std::string above = mnt_.path().substr(0, mnt_.path().rfind('/'));
  ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
  {
    const pid_t probe = ::fork();
    if (probe == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(90);
      }
      ::_exit(::access(huge.c_str(), X_OK) == 0 ? 0 : 91);
    }
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      GTEST_SKIP() << "uid 65534 cannot reach the mount";
    }
  }

  constexpr int kFlooders = 16;
  const std::vector<pid_t> flooders = start_flood(huge, 65534, kFlooders);
  ASSERT_EQ(flooders.size(), static_cast<size_t>(kFlooders));
  std::this_thread::sleep_for(500ms);  // the flood is under way
  int denied_ran = 0, allowed_ran = 0;
  for (int i = 0; i < 6; ++i) {
    if (run_program(denied_).exec_errno != EPERM) ++denied_ran;
    if (run_program(allowed_).exit_status == 0) ++allowed_ran;
  }
  stop_flood(flooders);

  EXPECT_EQ(denied_ran, 0) << output();
  EXPECT_EQ(allowed_ran, 6) << output();
  EXPECT_EQ(stop(SIGTERM), 0) << output();
  int huge_records = 0;
  for (const auto& rec : records()) {
    if (rec.find(denied_) != std::string::npos) {
      EXPECT_THAT(rec, HasSubstr(R"("decision":"deny","enforced":true)"));
    }
    if (rec.find(huge) != std::string::npos) {
      ++huge_records;
      EXPECT_THAT(rec, HasSubstr(R"("unidentified":"hash_timeout")"));
    }
  }
  EXPECT_GT(huge_records, 0) << output();
}

// A user's own FUSE file system beside the tmpfs, marked too, and served by the tests' hostile
// daemon as an ordinary account. What the daemon does is aimed at the agent's opens only: the
// kernel's own open for the exec ("exec") is served as asked.
class EnforceKernelFuse : public EnforceKernel {
 protected:
  void SetUp() override {
    EnforceKernel::SetUp();
    if (IsSkipped()) return;
    FuseOptions probe;
    probe.allow_other = true;
    if (auto why = FuseFixture::unavailable(probe)) GTEST_SKIP() << *why;
  }
  // Starts the daemon with `options` (allow_other, so that root can mark it) serving "prog".
  void serve(FuseOptions options) {
    options.allow_other = true;
    fuse_.emplace(std::move(options));
    ASSERT_TRUE(fuse_->ready()) << fuse_->log();
    extra_mounts_ = ":" + fuse_->path();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    fuse_.reset();
    EnforceKernel::TearDown();
  }
  std::optional<FuseFixture> fuse_;
};

// The daemon serves the agent the bytes the policy allows and the exec the bytes it denies: the
// agent never reads a user's file system, so its bytes vouch for nothing, and with no path rule
// the program is denied by default, recorded as served by its user.
TEST_F(EnforceKernelFuse, BytesAUserServesCannotVouchForThemselves) {
  serve({.files = {{"prog", denied_}}, .second_faces = {{"prog", allowed_}}, .match = "!exec"});
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  Probe exec(Probe::Kind::kExec, *fuse_ / "prog", kNobody);
  ASSERT_TRUE(exec.wait(20s)) << "the exec is still held: " << output();
  EXPECT_EQ(exec.error(), EPERM) << "exit status " << exec.exit_status();
  const auto recs = records();
  ASSERT_FALSE(recs.empty());
  EXPECT_THAT(recs.back(), HasSubstr(R"("decision":"deny","enforced":true)"));
  EXPECT_THAT(recs.back(), HasSubstr(R"("image":{"unidentified":"user_served"})"));
  EXPECT_THAT(recs.back(), ::testing::Not(HasSubstr("sha256_hex")));
  EXPECT_THAT(fuse_->log(), ::testing::Not(HasSubstr("read prog")))
      << "the agent read the user's file";
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// The daemon holds the kernel's open of an exec's file for the agent. Execs elsewhere are
// answered as without it, and the held exec never runs unjudged: it is denied once the open
// fails (the connection aborted past the deadline, or the daemon gone).
TEST_F(EnforceKernelFuse, AStalledOpenHoldsNoExecElsewhereAndNeverRunsUnjudged) {
  serve({.files = {{"prog", allowed_}}, .second_faces = {}, .match = "!exec", .stall_open = true});
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  Probe held(Probe::Kind::kExec, *fuse_ / "prog", kNobody);
  ASSERT_TRUE(fuse_->wait_for_log("stalled open prog", 20s)) << fuse_->log();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run_program(allowed_, "", 10).exit_status, 0) << "root's allowed program";
    EXPECT_EQ(run_program(denied_, "", 10).exec_errno, EPERM) << "the denied program";
  }
  // Past the deadline: the guard aborts the connection where the kernel offers one; otherwise
  // the daemon's end fails the open the same way.
  const bool abortable =
      ::access("/sys/fs/fuse/connections", W_OK) == 0 &&
      ::access(
          ("/sys/fs/fuse/connections/" + std::to_string(fuse_->connection()) + "/abort").c_str(),
          W_OK) == 0;
  if (!abortable || !held.wait(15s)) fuse_->stop();
  ASSERT_TRUE(held.wait(20s)) << output();
  EXPECT_NE(held.error(), 0) << "the held exec ran, exit status " << held.exit_status();
  if (abortable) {
    EXPECT_THAT(output(), HasSubstr("aborted a user's FUSE connection"));
  }
  EXPECT_EQ(run_program(allowed_, "", 10).exit_status, 0);
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// The daemon refuses the agent every open. Under enforcement the kernel then denies the exec (and
// the agent records it and goes on); while the run only observes, nothing may fail because of the
// agent, so these file systems are watched through notification events and the program runs.
TEST_F(EnforceKernelFuse, ObservingNeverFailsAnExecTheAgentCannotOpen) {
  serve({.files = {{"prog", allowed_}}, .match = "!exec", .refuse_open = EACCES});
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow", "--observe"});
  for (int i = 0; i < 2; ++i) {
    Probe exec(Probe::Kind::kExec, *fuse_ / "prog", kNobody);
    ASSERT_TRUE(exec.wait(20s)) << output();
    EXPECT_EQ(exec.error(), 0) << "refused while observing";
    EXPECT_EQ(exec.exit_status(), 0);
  }
  EXPECT_EQ(run_program(allowed_, "", 10).exit_status, 0) << "the agent still answers";
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

// The same under a policy that audits, and then, once the inbox brings one that enforces, the
// file systems a user serves move to permission events with it.
TEST_F(EnforceKernelFuse, TheGroupFollowsThePolicysMode) {
  serve({.files = {{"prog", allowed_}}, .match = "!exec", .refuse_open = EACCES});
  offer_policy(core::Mode::kAudit);
  START_OR_SKIP({"--os-allow"});
  {
    Probe exec(Probe::Kind::kExec, *fuse_ / "prog", kNobody);
    ASSERT_TRUE(exec.wait(20s)) << output();
    EXPECT_EQ(exec.error(), 0) << "refused under a policy that audits";
  }
  offer_policy(core::Mode::kEnforce);
  bool denied = false;
  for (int i = 0; i < 100 && !denied; ++i) {
    std::this_thread::sleep_for(100ms);
    Probe exec(Probe::Kind::kExec, *fuse_ / "prog", kNobody);
    ASSERT_TRUE(exec.wait(20s)) << output();
    denied = exec.error() != 0;
  }
  EXPECT_TRUE(denied) << "never watched through permission events: " << output();
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

TEST_F(EnforceKernelFuse, EnforcingDeniesAnExecTheAgentCannotOpenAndGoesOn) {
  serve({.files = {{"prog", allowed_}}, .match = "!exec", .refuse_open = EACCES});
  offer_policy(core::Mode::kEnforce);
  START_OR_SKIP({"--os-allow"});
  Probe exec(Probe::Kind::kExec, *fuse_ / "prog", kNobody);
  ASSERT_TRUE(exec.wait(20s)) << output();
  EXPECT_NE(exec.error(), 0) << "ran although the agent could not look at it";
  EXPECT_EQ(run_program(denied_, "", 10).exec_errno, EPERM) << "the agent still judges";
  // The kernel's own deny is recorded off the delivery thread: it may land after the next verdict.
  bool judged = false, unopenable = false;
  for (int i = 0; i < 100 && !(judged && unopenable); ++i) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    for (const auto& r : records()) {
      judged |= r.find(R"("rule_id":"false")") != r.npos;
      unopenable |= r.find(R"("unidentified":"unopenable")") != r.npos;
    }
  }
  EXPECT_TRUE(judged);
  EXPECT_TRUE(unopenable) << "the kernel's deny is not recorded";
  EXPECT_EQ(stop(SIGTERM), 0) << output();
}

}  // namespace
}  // namespace tervak::testing
