// Ignore marks against the real kernel: `enforce --os-allow` runs in this process over the fanotify
// source, marking only a tmpfs of the test's own mounted under an operating-system prefix, so its
// root-owned programs are the host's own. The native-code hook cannot load on every kernel, so
// the run is given a model of its part (the witness the marks follow); what a mark does and
// what takes it back is then the kernel's own behaviour. A counting source in front of the client
// says which starts the agent was asked about. Skipped without root, the mount, or fanotify
// permission events.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/enforce.h"
#include "exec/fanotify.h"
#include "platform/stop_signal.h"
#include "support/fanotify_marks_model.h"
#include "support/forwarding_source.h"
#include "support/signer.h"
#include "support/tmpfs_mount.h"

namespace tervak::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The fanotify source, counting the execs it hands over for judging by the path they name.
class CountingSource final : public testing::ForwardingSource {
 public:
  static exec::ClientFactory factory(CountingSource*& made) {
    return [&made](Handler handler) {
      return ForwardingSource::make<CountingSource>(std::move(handler), &made);
    };
  }

  int asked(const std::string& path) {
    std::lock_guard lock(mu_);
    return asked_[path];
  }

  exec::ExecImage describe(const exec::ExecMessage& m) override {
    exec::ExecImage image = ForwardingSource::describe(m);
    if (image.target) {
      std::lock_guard lock(mu_);
      ++asked_[image.target->executable.path];
    }
    return image;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> asked_;
};

core::Sha256 digest_of_file(const std::string& path) {
  const std::string body = read_file(path);
  return core::sha256(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

core::Rule by_digest(const char* id, core::Decision action, const std::string& path) {
  core::Rule r;
  r.id = id;
  r.action = action;
  r.match = core::MatchHash{digest_of_file(path)};
  return r;
}

class IgnoreMarksKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::mkdtemp(os_dir_) == nullptr) GTEST_SKIP() << "cannot make a directory under /usr/local";
    made_dir_ = true;
    tool_ = std::string(os_dir_) + "/tool";
    probe_ = std::string(os_dir_) + "/probe";
    if (::mount("ignore-test", os_dir_, "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs under /usr/local";
    }
    mounted_ = true;
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((data_ + "/trust").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(inbox_.c_str(), 0700), 0);
    const auto& key = signer_.public_key();
    write_file(data_ + "/trust/operator.pub", std::string(key.begin(), key.end()));
    // The host's own program, and a copy the group may write, which is judged every time.
    copy_file("/bin/true", tool_, 0755);
    copy_file("/bin/true", probe_, 0775);
    ASSERT_EQ(::chmod(probe_.c_str(), 0775), 0);
  }
  void TearDown() override {
    stop();
    ::unsetenv("TERVAK_FANOTIFY_MOUNTS");
    if (mounted_) ::umount2(os_dir_, MNT_DETACH);
    if (made_dir_) ::rmdir(os_dir_);
  }

  // Default deny; `rules` come first.
  void offer_policy(std::vector<core::Rule> rules) {
    core::PolicyDoc p;
    p.policy_id = "marks";
    p.version = ++version_;
    p.mode = core::Mode::kEnforce;
    p.default_decision = core::Decision::kDeny;
    p.rules = std::move(rules);
    const auto bytes = signed_policy_envelope(p, signer_);
    const std::string tmp = inbox_ + "/policy.tvk.tmp";
    write_file(tmp, std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(::rename(tmp.c_str(), (inbox_ + "/policy.tvk").c_str()), 0);
  }
  std::string last_record() {
    const std::vector<std::string> lines = lines_of(read_file(data_ + "/events.log"));
    return lines.empty() ? std::string() : lines.back();
  }
  // Runs the judged copy until its record says policy `version` judged it.
  bool wait_adopted(uint64_t version) {
    const std::string in_force = R"("policy_version":)" + std::to_string(version);
    for (int i = 0; i < 200; ++i) {
      (void)run_program(probe_);
      if (last_record().find(in_force) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Runs `enforce --os-allow` here, the hook said to be there when `hook`, and waits until the
  // run has said it is ready (its marks in place, ignore marks on when they are to be). False when
  // fanotify is not available.
  bool start(bool hook) {
    ::setenv("TERVAK_FANOTIFY_MOUNTS", os_dir_, 1);
    agent::Enforce cmd;
    cmd.common.data = data_;
    cmd.common.inbox = inbox_;
    cmd.os_allow = true;
    agent::EnforceSeam seam{.native_code = std::nullopt};
    seam.source = CountingSource::factory(source_);
    seam.notify = [this](std::string_view state) {
      if (state == "READY=1") ready_.store(true);
    };
    seam.ignore_witness = [this, hook](agent::NativeCodeRun&) -> exec::IgnoreWitness* {
      return hook ? &witness_ : nullptr;
    };
    platform::STOP.store(false);
    run_ = std::async(std::launch::async, [this, cmd, seam = std::move(seam)] {
      return agent::enforce(cmd, out_, seam);
    });
    for (int i = 0; i < 600 && !ready_.load(); ++i) {
      if (run_.wait_for(50ms) == std::future_status::ready) {
        (void)run_.get();
        return false;
      }
    }
    return ready_.load();
  }
  void stop() {
    if (!run_.valid()) return;
    platform::STOP.store(true);
    EXPECT_EQ(run_.wait_for(30s), std::future_status::ready);
    auto r = run_.get();
    EXPECT_TRUE(r) << r.error().one_line();
    platform::STOP.store(false);
  }
  int asked(const std::string& path) { return source_ ? source_->asked(path) : 0; }

  char os_dir_[64] = "/usr/local/ignore-marks-XXXXXX";
  bool made_dir_ = false;
  bool mounted_ = false;
  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string inbox_ = tmp_ / "inbox";
  std::string tool_, probe_;  // in os_dir_, once made
  TestSigner signer_{11};
  uint64_t version_ = 0;
  std::atomic<bool> ready_{false};
  CountingSource* source_ = nullptr;
  // The hook's part, where the run is told it is there: it holds every marked file.
  WitnessModel witness_;
  std::future<Result<void>> run_;
  std::ostringstream out_;
};

#define MARKS_START_OR_SKIP(hook)                                                           \
  do {                                                                                      \
    if (!start(hook)) GTEST_SKIP() << "no fanotify exec permission events: " << out_.str(); \
  } while (0)

// After the host's program was allowed once, the kernel no longer asks about its starts; a policy
// adopted later with a deny rule for it flushes the mark, and its next start is judged and denied.
// With the hook there the dynamic loader, run as a program, is the host's own too, and marked.
TEST_F(IgnoreMarksKernel, AllowedOnceThenUnaskedUntilADenyRuleIsAdopted) {
  offer_policy({});
  MARKS_START_OR_SKIP(true);
  EXPECT_EQ(run_program(tool_).exit_status, 0);
  EXPECT_EQ(asked(tool_), 1);
  EXPECT_EQ(run_program(tool_).exit_status, 0);
  EXPECT_EQ(run_program(tool_).exit_status, 0);
  EXPECT_EQ(asked(tool_), 1) << "its later starts were still asked about";

  offer_policy({by_digest("no-tool", core::Decision::kDeny, tool_)});
  ASSERT_TRUE(wait_adopted(2)) << out_.str();
  EXPECT_EQ(run_program(tool_).exec_errno, EPERM);
  EXPECT_EQ(asked(tool_), 2);
  EXPECT_THAT(last_record(), HasSubstr(R"("reason":"deny_rule","rule_id":"no-tool")"));
  EXPECT_THAT(last_record(), HasSubstr(tool_));
  EXPECT_EQ(run_program(tool_).exec_errno, EPERM) << "a deny is never marked";
  EXPECT_EQ(asked(tool_), 3);
}

// Root writes another program's bytes over the marked one, in place: the kernel takes the mark
// away with the write, so the next start is asked about and the deny rule on the new contents
// answers it.
TEST_F(IgnoreMarksKernel, ARewriteByRootBringsItsJudgementBack) {
  offer_policy({by_digest("no-false", core::Decision::kDeny, "/bin/false")});
  MARKS_START_OR_SKIP(true);
  EXPECT_EQ(run_program(tool_).exit_status, 0);
  EXPECT_EQ(run_program(tool_).exit_status, 0);
  ASSERT_EQ(asked(tool_), 1);

  const std::string other = read_file("/bin/false");
  const int fd = ::open(tool_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(run_program(tool_).exec_errno, EPERM);
  EXPECT_EQ(asked(tool_), 2);
  EXPECT_THAT(last_record(), HasSubstr(R"("rule_id":"no-false")"));
}

// A mark is the inode's, never the path's. Once the host's program is marked, a process that
// mounts another directory over the program's, in a mount namespace of its own, and starts the
// file there by the program's path is still asked about: the path names another file in the
// agent's view, so the start is judged by its contents alone, and the default denies it.
TEST_F(IgnoreMarksKernel, AStartThroughAPathTheAgentCannotConfirmIsStillJudged) {
  const std::string sys = std::string(os_dir_) + "/sys", own = std::string(os_dir_) + "/own";
  ASSERT_EQ(::mkdir(sys.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  const std::string tool = sys + "/tool";
  copy_file("/bin/true", tool, 0755);
  copy_file("/bin/echo", own + "/tool", 0755);
  offer_policy({});
  MARKS_START_OR_SKIP(true);
  EXPECT_EQ(run_program(tool).exit_status, 0);
  EXPECT_EQ(run_program(tool).exit_status, 0);
  ASSERT_EQ(asked(tool), 1);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(90);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    if (::mount(own.c_str(), sys.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(92);
    for (int i = 0; i < 2; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("forged"), nullptr};
        ::execv(tool.c_str(), argv);
        ::_exit(errno == EPERM ? 95 : 96);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 95) ::_exit(WIFEXITED(status) ? 93 : 94);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90-92: setup failed; 93: the forged start ran";
  EXPECT_EQ(asked(tool), 3);
  EXPECT_THAT(last_record(), HasSubstr(R"("path":")" + tool + R"(")"));
  EXPECT_THAT(last_record(),
              HasSubstr(R"("decision":"deny","enforced":true,"reason":"default_deny")"));
  EXPECT_EQ(run_program(tool).exit_status, 0) << "the host's program itself still runs";
  EXPECT_EQ(asked(tool), 3);
}

// Without the hook nothing is marked: the host's program is asked about at every start, and the
// dynamic loader, run as a program from under the prefixes, is judged rather than counted among
// the host's own (a default-deny policy refuses it). With the hook it is the host's own, and
// marked like any of them.
TEST_F(IgnoreMarksKernel, WithoutTheHookEveryStartIsAskedAndTheLoaderRunDirectlyIsJudged) {
  std::string loader;
  for (const char* l : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
    if (::access(l, X_OK) == 0) loader = l;
  }
  if (loader.empty()) GTEST_SKIP() << "no known dynamic loader here";
  const std::string copy = std::string(os_dir_) + loader.substr(loader.rfind('/'));
  copy_file(loader, copy, 0755);
  ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
  offer_policy({});
  for (const bool hook : {false, true}) {
    SCOPED_TRACE(hook ? "the hook there" : "no hook");
    ready_.store(false);
    MARKS_START_OR_SKIP(hook);
    const int tool_before = asked(tool_), loader_before = asked(copy);
    EXPECT_EQ(run_program(tool_).exit_status, 0);
    EXPECT_EQ(run_program(tool_).exit_status, 0);
    EXPECT_EQ(asked(tool_) - tool_before, hook ? 1 : 2);
    const RunOutcome first = run_program(copy, tool_);
    const RunOutcome second = run_program(copy, tool_);
    if (hook) {
      EXPECT_EQ(first.exit_status, 0);
      EXPECT_EQ(second.exit_status, 0);
      EXPECT_EQ(asked(copy) - loader_before, 1);
    } else {
      EXPECT_EQ(first.exec_errno, EPERM);
      EXPECT_EQ(second.exec_errno, EPERM);
      EXPECT_EQ(asked(copy) - loader_before, 2);
      EXPECT_THAT(last_record(), HasSubstr(copy));
      EXPECT_THAT(last_record(), HasSubstr(R"("reason":"default_deny")"));
    }
    stop();
  }
}

#undef MARKS_START_OR_SKIP

}  // namespace
}  // namespace tervak::testing
