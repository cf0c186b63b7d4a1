// `tervak-enforcer enforce` against the real kernel, as root, marking only a tmpfs the test mounts
// for itself (TERVAK_FANOTIFY_MOUNTS names exactly that mount). Skipped where the mount or
// fanotify permission events are not available.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/process_support.h"
#include "state/persist_state.h"
#include "support/signer.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

extern char** environ;

namespace tervak::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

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
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Allows the copy of true, denies the copy of false and the script by their digests.
  void offer_policy(core::Mode mode, bool deny_false = true) {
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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"TERVAK_FANOTIFY_MOUNTS=" + mnt_.path(),
                                         "TERVAK_LOG=info"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("TERVAK_")) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc =
        posix_spawn(&pid_, kEnforcerBinary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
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

}  // namespace
}  // namespace tervak::testing
