// The `enforce` subcommand in-process, with the authoriser started over the scripted
// exec-authorisation client: refusals and start failures (and what they leave behind), the
// wait of a supervised run for its first policy, the banner, --max, a stop signal with its
// wrap-up (high-water count, learn candidates), and a policy dropped into the inbox while
// running.
#include "agent/enforce.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/pipeline.h"
#include "enforce/decider.h"
#include "exec/authoriser.h"
#include "platform/accounts.h"
#include "platform/diag.h"
#include "platform/os_programs.h"
#include "platform/stop_signal.h"
#include "state/agent_runtime.h"
#include "state/persist_state.h"
#include "support/exec_source_fake.h"
#include "support/fanotify_marks_model.h"
#include "support/package_db.h"
#include "support/settled_files.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace tervak::agent {
namespace {

using namespace std::chrono_literals;
using exec::AuthResult;
using exec::ExecMessage;
using testing::FakeExecAuth;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::TestSigner;
using testing::write_file;

constexpr char kBody[] = "#pretend program\n";

core::Sha256 sha_of(const std::string& text) {
  return core::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class EnforceCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::STOP.store(false);
    platform::HANDOVER.store(false);
    diag::capture_for_test(captured_, "info");
    ASSERT_EQ(::mkdir(common_.data.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((common_.data + "/trust").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(common_.inbox.c_str(), 0700), 0);
    const auto& key = signer_.public_key();
    write_file(common_.data + "/trust/operator.pub", std::string(key.begin(), key.end()));
    write_file(prog_, kBody, 0755);
  }
  void TearDown() override {
    EXPECT_TRUE(fake_.all_answered_once());
    platform::STOP.store(false);
  }

  void offer_policy(core::Mode mode, core::Decision on_prog) {
    core::PolicyDoc p;
    p.policy_id = "baseline";
    p.version = ++version_;
    p.mode = mode;
    p.default_decision = core::Decision::kDeny;
    core::Rule r;
    r.id = "prog";
    r.action = on_prog;
    r.match = core::MatchHash{sha_of(kBody)};
    p.rules = {r};
    const auto bytes = testing::signed_policy_envelope(p, signer_);
    write_file(common_.inbox + "/policy.tvk", std::string(bytes.begin(), bytes.end()));
  }

  EnforceSeam seam(ident::DigestCacheSys& digest_sys = ident::real_digest_cache_sys(),
                   platform::Fs& fs = platform::real_fs()) {
    return EnforceSeam{.source =
                           [this](exec::ExecAuthClient::Handler handler) {
                             ++starts_;
                             return fake_.factory()(std::move(handler));
                           },
                       .stallable_source = nullptr,
                       .enforcement_seen =
                           [this](const enforce::Enforcement* running) {
                             std::lock_guard lock(running_mu_);
                             running_ = running;
                           },
                       .supervised = [] { return false; },
                       // The host's setting is left alone here; the kernel tests cover it.
                       .refuse_memfd_exec = [] { return Result<std::optional<int>>(); },
                       .restore_memfd_exec = [](int) { return Result<void>(); },
                       .userns_enabled = [] { return std::optional<bool>(false); },
                       .container = [] { return std::optional<std::string>(); },
                       .mark_list = []() -> const char* { return nullptr; },
                       .fs = fs,
                       .bootstrap = BootstrapSeam{.accounts = accounts_, .anchors_env = nullptr},
                       .tick = 20ms,
                       .digest_sys = digest_sys,
                       .native_code = std::nullopt};
  }

  // Runs enforce on its own thread, as the command's main thread.
  std::future<Result<void>> launch(Enforce cmd, EnforceSeam s) {
    return std::async(std::launch::async, [this, cmd, s] { return enforce(cmd, out_, s); });
  }
  bool wait_subscribed() {
    for (int i = 0; i < 3000 && !fake_.subscribed(); ++i) std::this_thread::sleep_for(10ms);
    return fake_.subscribed();
  }
  AuthResult exec_prog() { return exec_file(prog_); }
  // `fd`: the descriptor the event carries (none by default).
  AuthResult exec_file(const std::string& path, int fd = -1) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    ExecMessage m = testing::exec_message(path);
    m.target->executable.fd = fd;
    auto& s = m.target->executable.status;
    s = {static_cast<int64_t>(st.st_dev),
         st.st_ino,
         st.st_size,
         st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
         st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec,
         st.st_uid,
         st.st_mode};
    const size_t i = fake_.deliver(std::move(m));
    EXPECT_TRUE(fake_.wait_answered(i));
    auto c = fake_.counts(i);
    return c.answers.empty() ? AuthResult::kAllow : c.answers.front();
  }
  Enforce cmd(bool os_allow, bool observe, std::optional<uint64_t> max = std::nullopt) {
    return Enforce{common_, os_allow, observe, max};
  }
  std::vector<std::string> log_lines() {
    struct stat st {};
    if (::stat((common_.data + "/events.log").c_str(), &st) != 0) return {};
    std::vector<std::string> out;
    std::istringstream in(read_file(common_.data + "/events.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  uint64_t durable_hwm() {
    auto state = state::parse_persist_state(read_file(common_.data + "/state/replay.json"));
    return state ? state->log_hwm : 0;
  }

  TempDir tmp_;
  Common common_ = [this] {
    Common c;
    c.data = tmp_ / "data";
    c.inbox = tmp_ / "inbox";
    return c;
  }();
  std::string prog_ = tmp_ / "prog";
  TestSigner signer_{7};
  uint64_t version_ = 0;
  platform::FakeAccounts accounts_;
  FakeExecAuth fake_;
  int starts_ = 0;
  // The run's enforcement state while it runs (null before and after), under its mutex.
  std::mutex running_mu_;
  const enforce::Enforcement* running_ = nullptr;
  bool running() {
    std::lock_guard lock(running_mu_);
    return running_ != nullptr;
  }
  std::ostringstream out_;
  std::ostringstream captured_;
};

TEST_F(EnforceCmd, RefusalsStartNothing) {
  {
    auto r = enforce(cmd(true, false), out_, seam());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "refusing to enforce: no active policy provisioned");
  }
  offer_policy(core::Mode::kEnforce, core::Decision::kAllow);
  {
    auto r = enforce(cmd(false, false), out_, seam());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), enforce_refusal());
    EXPECT_EQ(out_.str(), "") << "refused before the banner";
  }
  {
    // A cached policy that no longer verifies is a fault to see, even under a service manager.
    ASSERT_TRUE(bootstrap(common_, BootstrapSeam{.accounts = accounts_, .anchors_env = nullptr}));
    std::filesystem::remove(common_.inbox + "/policy.tvk");
    const std::string cached = common_.data + "/state/policy.tvk";
    std::string bytes = read_file(cached);
    ASSERT_FALSE(bytes.empty());
    bytes.back() ^= 0x01;
    write_file(cached, bytes, 0600);
    EnforceSeam s = seam();
    s.supervised = [] { return true; };
    auto r = enforce(cmd(true, false), out_, s);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().one_line(), ::testing::StartsWith("refusing to enforce: cached policy "
                                                            "rejected: "));
  }
  EXPECT_EQ(starts_, 0);
  EXPECT_FALSE(fake_.created());
}

// Under a service manager a host with a key and no policy is a state, not a failure: the run
// reports ready and alive, holds no exec source (nothing can be blocked), says it waits, and
// judges under the first policy the inbox brings; a stop while it waits ends it cleanly.
TEST_F(EnforceCmd, SupervisedRunWithoutAPolicyWaitsForTheFirstOne) {
  std::mutex mu;
  std::vector<std::string> told;  // guarded by mu
  EnforceSeam s = seam();
  s.supervised = [] { return true; };
  s.notify = [&](std::string_view state) {
    std::lock_guard lock(mu);
    told.emplace_back(state);
  };
  s.watchdog_interval = [] { return std::optional<std::chrono::microseconds>(40ms); };
  auto count = [&](const std::string& what) {
    std::lock_guard lock(mu);
    return std::count(told.begin(), told.end(), what);
  };
  const std::string runtime = common_.data + "/state/agent.json";
  const auto waiting = [&] {
    const auto rt = state::parse_agent_runtime(read_file(runtime));
    return rt && rt->waiting;
  };

  auto done = launch(cmd(true, false), s);
  for (int i = 0; i < 3000 && count("WATCHDOG=1") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(count("WATCHDOG=1"), 2) << "alive while waiting";
  EXPECT_EQ(count("READY=1"), 1);
  EXPECT_EQ(count(std::string("STATUS=") + kWaitingForPolicy), 1);
  EXPECT_TRUE(waiting());
  EXPECT_FALSE(fake_.created()) << "no exec source, no mark, before a policy";
  EXPECT_EQ(out_.str(), "") << "no banner without a policy";
  EXPECT_THAT(captured_.str(), HasSubstr(std::string("WARN tervak_enforcer: ") + kWaitingForPolicy +
                                         " inbox=\"" + common_.inbox + "\"\n"));

  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  ASSERT_TRUE(wait_subscribed());
  EXPECT_EQ(exec_prog(), AuthResult::kDeny) << "judged under the first policy";
  EXPECT_FALSE(waiting());
  EXPECT_THAT(out_.str(), HasSubstr("fanotify ENFORCE, os-allow: policy baseline v1"));
  platform::STOP.store(true);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(count("READY=1"), 1) << "ready once";
  EXPECT_EQ(count("STATUS="), 1) << "the waiting status cleared once judging";
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(EnforceCmd, StopWhileWaitingForAPolicyEndsCleanly) {
  std::atomic<bool> ready{false};
  EnforceSeam s = seam();
  s.supervised = [] { return true; };
  s.notify = [&](std::string_view state) {
    if (state == "READY=1") ready = true;
  };
  auto done = launch(cmd(false, true), s);
  for (int i = 0; i < 3000 && !ready; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ready);
  platform::STOP.store(true);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(starts_, 0);
  EXPECT_FALSE(std::filesystem::exists(common_.data + "/state/agent.json"));
  // The writer lock went with the run.
  EXPECT_TRUE(bootstrap(common_, BootstrapSeam{.accounts = accounts_, .anchors_env = nullptr}));
}

TEST_F(EnforceCmd, StartFailureClosesTheRunAndReleasesTheLock) {
  offer_policy(core::Mode::kEnforce, core::Decision::kAllow);
  fake_.fail_creation(exec::ClientFailure::kNotPrivileged);
  auto r = enforce(cmd(true, false), out_, seam());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "fanotify start failed: not privileged (run as root) (code -4)");
  EXPECT_FALSE(running());
  // The writer lock went with the store: another writer opens the same data directory.
  EXPECT_TRUE(bootstrap(common_, BootstrapSeam{.accounts = accounts_, .anchors_env = nullptr}));
}

// The service manager hears READY=1 once execs are judged, WATCHDOG=1 only while the exec source
// proves it answers, and the run ends with the source's failure when its delivery dies (the
// kernel then allows everything, so the agent must be restarted, not left looking alive).
TEST_F(EnforceCmd, ReadinessLivenessAndADeadSourceEndTheRun) {
  offer_policy(core::Mode::kEnforce, core::Decision::kAllow);
  std::mutex mu;
  std::vector<std::string> told;  // guarded by mu
  std::atomic<bool> alive{true};
  EnforceSeam s = seam();
  s.notify = [&](std::string_view state) {
    std::lock_guard lock(mu);
    told.emplace_back(state);
  };
  s.watchdog_interval = [] { return std::optional<std::chrono::microseconds>(40ms); };
  fake_.set_heartbeat([&]() -> uint64_t {
    // A beat from now, or one from long ago.
    return alive ? testing::monotonic_now_ns() : 1;
  });
  auto count = [&](const std::string& what) {
    std::lock_guard lock(mu);
    return std::count(told.begin(), told.end(), what);
  };
  auto done = launch(cmd(true, false), s);
  ASSERT_TRUE(wait_subscribed());
  for (int i = 0; i < 3000 && count("WATCHDOG=1") < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(count("WATCHDOG=1"), 3);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), "READY=1") << "ready before the first liveness report";
  }
  alive = false;
  std::this_thread::sleep_for(100ms);  // a ping already under way may still land
  const auto pings = count("WATCHDOG=1");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count("WATCHDOG=1"), pings) << "no liveness without a fresh heartbeat";
  fake_.fail_delivery("fanotify delivery failed: read the fanotify group: Bad file descriptor");
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(),
            "fanotify delivery failed: read the fanotify group: Bad file descriptor");
  EXPECT_EQ(count("STOPPING=1"), 1);
  EXPECT_FALSE(running());
}

// SIGHUP hands the run over: the manager hears RELOADING=1 (and no STOPPING=1), what was read
// is judged and recorded, and the new image is executed with the source's group. A binary that
// cannot be handed over to leaves this image running, ready again; an exec that fails ends the
// run with its error (the service manager then starts a new agent).
TEST_F(EnforceCmd, SighupHandsTheRunOverToTheInstalledBinary) {
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  std::mutex mu;
  std::vector<std::string> told;   // guarded by mu
  std::optional<Handover> handed;  // guarded by mu
  bool binary_ok = false;          // guarded by mu
  EnforceSeam s = seam();
  s.notify = [&](std::string_view state) {
    std::lock_guard lock(mu);
    told.emplace_back(state);
  };
  s.open_next_image = [&]() -> Result<std::unique_ptr<NextImage>> {
    std::lock_guard lock(mu);
    if (!binary_ok) return fail(ErrorKind::kPermissionDenied, "not root's");
    auto next = std::make_unique<NextImage>();
    next->path = "/usr/bin/tervak-enforcer";
    return next;
  };
  s.exec_next_image = [&](const NextImage&, const Handover& h) {
    std::lock_guard lock(mu);
    handed = h;
    return Error("exec refused in a test");
  };
  auto told_count = [&](const std::string& what) {
    std::lock_guard lock(mu);
    return std::count(told.begin(), told.end(), what);
  };
  auto done = launch(cmd(true, false), s);
  ASSERT_TRUE(wait_subscribed());
  EXPECT_EQ(exec_prog(), AuthResult::kDeny);

  platform::HANDOVER.store(true);
  for (int i = 0; i < 3000 && told_count("READY=1") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(told_count("RELOADING=1"), 1);
  EXPECT_EQ(told_count("READY=1"), 2) << "ready again after the refused handover";
  EXPECT_THAT(captured_.str(), HasSubstr("cannot hand over to the agent's binary"));
  EXPECT_FALSE(fake_.paused());
  EXPECT_EQ(exec_prog(), AuthResult::kDeny) << "still judging";

  {
    std::lock_guard lock(mu);
    binary_ok = true;
  }
  platform::HANDOVER.store(true);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "hand over: exec refused in a test");
  EXPECT_TRUE(fake_.paused());
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->local, fake_.handed_fd());
    EXPECT_FALSE(handed->stallable);
  }
  EXPECT_EQ(told_count("RELOADING=1"), 2);
  EXPECT_EQ(told_count("STOPPING=1"), 0);
  EXPECT_FALSE(fake_.unsubscribed()) << "the marks stay for the new image";
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(durable_hwm(), 2u);
  // The failed exec's run closed the handed descriptor: it is no longer open.
  EXPECT_EQ(::fcntl(fake_.handed_fd(), F_GETFD), -1);
}

// What the marks may miss or reach (open user namespaces; default marks inside a container,
// which a list of mounts of the operator's choosing silences and an empty list does not) is
// said once per start: one warning, and nothing of it in the banner, which under systemd is a
// journal entry of its own.
struct BannerCase {
  const char* name;
  bool userns;
  std::optional<std::string> container;
  const char* marks;
  std::vector<std::string> warnings;
};

// The case's name, not its bytes, in test names and failure messages.
void PrintTo(const BannerCase& c, std::ostream* os) { *os << c.name; }

class EnforceBanner : public EnforceCmd, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(EnforceBanner, WarnsOnceOfWhatTheMarksMayMissOrReach) {
  const BannerCase& c = GetParam();
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  EnforceSeam s = seam();
  s.userns_enabled = [&] { return std::optional<bool>(c.userns); };
  s.container = [&] { return c.container; };
  s.mark_list = [&] { return c.marks; };
  auto done = launch(cmd(true, false, 1), s);
  ASSERT_TRUE(wait_subscribed());
  EXPECT_EQ(exec_prog(), AuthResult::kDeny);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(out_.str(),
            "fanotify ENFORCE, os-allow: policy baseline v1 mode=Enforce default=Deny. Fail-safe: "
            "a per-event error or a daemon exit allows execs.\n");
  std::vector<std::string> warned;
  std::istringstream diag(captured_.str());
  for (std::string line; std::getline(diag, line);) {
    const auto at = line.find(" WARN tervak_enforcer: ");
    if (at != std::string::npos) warned.push_back(line.substr(at + 1));
  }
  EXPECT_EQ(warned, c.warnings);
}

// The start-up refresh weighs the inbox once: what it says of a bundle there (here a rollback
// refused) is not said again by the run's first look at the inbox, nor is the policy it holds
// announced as a change.
TEST_F(EnforceCmd, TheInboxIsWeighedOncePerStart) {
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  const std::string first = read_file(common_.inbox + "/policy.tvk");
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  ASSERT_TRUE(bootstrap(common_, BootstrapSeam{.accounts = accounts_, .anchors_env = nullptr}));
  write_file(common_.inbox + "/policy.tvk", first);  // v1 under v2 in force
  captured_.str("");
  auto done = launch(cmd(true, false, 1), seam());
  ASSERT_TRUE(wait_subscribed());
  // The loop's first turn looks at the inbox before it sees that --max has ended the run.
  EXPECT_EQ(exec_prog(), AuthResult::kDeny);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(done.get());
  const std::string diag = captured_.str();
  const std::string refused = "policy rollback refused; keeping cache";
  EXPECT_NE(diag.find(refused), std::string::npos) << diag;
  EXPECT_EQ(diag.find(refused), diag.rfind(refused)) << diag;
  EXPECT_EQ(diag.find("policy in force after inbox change"), std::string::npos) << diag;
}

const std::string kUserns =
    "WARN tervak_enforcer: unprivileged user namespaces are enabled: execs from a file system "
    "mounted inside one are not seen (kernel.unprivileged_userns_clone=0 closes this)";
const std::string kInNspawn =
    "WARN tervak_enforcer: running in a container with the default marks: they may reach the "
    "host's file systems; set TERVAK_FANOTIFY_MOUNTS to the container's own mount points "
    "container=\"systemd-nspawn\"";

INSTANTIATE_TEST_SUITE_P(
    Cases, EnforceBanner,
    ::testing::Values(
        BannerCase{"plain_host", false, std::nullopt, nullptr, {}},
        BannerCase{"userns_open", true, std::nullopt, nullptr, {kUserns}},
        BannerCase{"container_default_marks", false, "systemd-nspawn", nullptr, {kInNspawn}},
        BannerCase{"container_empty_list", false, "systemd-nspawn", ":", {kInNspawn}},
        BannerCase{"container_chosen_mounts", false, "systemd-nspawn", "/srv:/opt", {}},
        BannerCase{"both", true, "systemd-nspawn", nullptr, {kUserns, kInNspawn}}),
    [](const ::testing::TestParamInfo<BannerCase>& info) { return info.param.name; });

// Where the kernel offers no hook for native code, the run goes on as before and says so.
TEST_F(EnforceCmd, SaysWhenNativeCodeIsNotJudged) {
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  EnforceSeam s = seam();
  NativeCodeSeam native;
  native.built = true;
  native.lsm_list = [] { return std::optional<std::string>("capability,landlock,yama"); };
  native.scope = [] { return hook::HookScope{}; };
  native.load = [](const hook::HookScope&, bool) -> Result<std::unique_ptr<hook::NativeCodeMaps>> {
    return fail(Error::os(EINVAL, "load the kernel hook"));
  };
  s.native_code = native;
  auto done = launch(cmd(true, false, 1), s);
  ASSERT_TRUE(wait_subscribed());
  EXPECT_EQ(exec_prog(), AuthResult::kDeny);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(out_.str(),
            "fanotify ENFORCE, os-allow: policy baseline v1 mode=Enforce default=Deny. Fail-safe: "
            "a per-event error or a daemon exit allows execs.\n"
            "native code: not judged: the BPF LSM is not active (boot with "
            "lsm=capability,landlock,yama,bpf)\n");
  EXPECT_THAT(captured_.str(), HasSubstr("WARN tervak_enforcer: native code is not judged"));
}

TEST(StartFailureText, EveryFailure) {
  using exec::StartFailure;
  EXPECT_EQ(start_failure_text(StartFailure::kInvalidArgument),
            "invalid argument (the kernel lacks fanotify exec permission events)");
  EXPECT_EQ(start_failure_text(StartFailure::kInternal), "internal error");
  EXPECT_EQ(start_failure_text(StartFailure::kNotPrivileged), "not privileged (run as root)");
  EXPECT_EQ(start_failure_text(StartFailure::kTooManyClients), "too many fanotify groups");
  EXPECT_EQ(start_failure_text(StartFailure::kSubscribe), "fanotify mark failed");
}

TEST_F(EnforceCmd, MaxThreeEndsTheRun) {
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  auto done = launch(cmd(true, false, 3), seam());
  ASSERT_TRUE(wait_subscribed());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exec_prog(), AuthResult::kDeny);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(out_.str(),
            "fanotify ENFORCE, os-allow: policy baseline v1 mode=Enforce default=Deny. Fail-safe: "
            "a per-event error or a daemon exit allows execs.\n");
  EXPECT_TRUE(fake_.unsubscribed());
  EXPECT_EQ(log_lines().size(), 3u);  // every verdict recorded ...
  EXPECT_EQ(durable_hwm(), 3u);
  // ... but one diagnostic line for the three, and the count of the folded two at the stop.
  const std::string diag = captured_.str();
  const std::string verdict_line = "WARN tervak_enforcer::backend::enforce: exec verdict pid=";
  EXPECT_EQ(diag.find(verdict_line), diag.rfind(verdict_line)) << diag;
  EXPECT_THAT(diag, HasSubstr("WARN tervak_enforcer::backend::enforce: exec verdict repeated "
                              "path=\"" +
                              prog_ + "\" decision=\"Deny\" blocked=true count=2\n"));
  EXPECT_FALSE(running());
}

// The metrics file follows the run and is replaced whole, readable by the collector, with the
// last word of a clean stop.
TEST_F(EnforceCmd, MetricsFileCountsTheRunsVerdicts) {
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  const std::string metrics = tmp_ / "tervak.prom";
  Enforce c = cmd(true, false, 3);
  c.metrics_file = metrics;
  auto done = launch(c, seam());
  ASSERT_TRUE(wait_subscribed());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exec_prog(), AuthResult::kDeny);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(done.get());
  const std::string text = read_file(metrics);
  for (const char* line : {"tervak_agent_up 0\n", "tervak_agent_observe 0\n",
                           "tervak_verdicts_total{decision=\"deny\",enforced=\"true\"} 3\n",
                           "tervak_verdicts_total{decision=\"allow\",enforced=\"false\"} 0\n",
                           "tervak_fail_opens_total{token=\"queue_timeout\"} 0\n",
                           "tervak_policy_info{policy_id=\"baseline\",mode=\"enforce\"} 1\n",
                           "tervak_policy_version{policy_id=\"baseline\"} 1\n",
                           "tervak_log_records 3\n", "tervak_native_hook_active 0\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  struct stat st {};
  ASSERT_EQ(::stat(metrics.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(metrics + ".tmp"));
}

// Under --os-allow the run trusts what dpkg installed, as its database says now: an upgrade is
// picked up by the supervision loop (an exec racing it waits for the rebuild), and a local
// change is judged.
TEST_F(EnforceCmd, PackageTrustFollowsDpkgsDatabase) {
  const std::string root = tmp_ / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  testing::FakePackageDb db(root);
  const std::string pkg = tmp_ / "pkg-prog";
  write_file(pkg, "#!/bin/true v1\n", 0755);
  db.md5sums("pkg", {{pkg, "#!/bin/true v1\n"}});
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  testing::RootOwnerFs fs;
  EnforceSeam s = seam(ident::real_digest_cache_sys(), fs);
  s.package_root = root;
  auto done = launch(cmd(true, false, 3), s);
  ASSERT_TRUE(wait_subscribed());
  EXPECT_EQ(exec_file(pkg), AuthResult::kAllow);

  write_file(pkg + ".dpkg-new", "#!/bin/true v2\n", 0755);
  ASSERT_EQ(::rename((pkg + ".dpkg-new").c_str(), pkg.c_str()), 0);
  db.md5sums("pkg", {{pkg, "#!/bin/true v2\n"}});
  EXPECT_EQ(exec_file(pkg), AuthResult::kAllow);

  write_file(pkg, "#!/bin/true v3\n", 0755);
  EXPECT_EQ(exec_file(pkg), AuthResult::kDeny);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().one_line();
  ASSERT_EQ(log_lines().size(), 1u) << "exempt execs are not recorded";
  EXPECT_THAT(log_lines()[0], HasSubstr("\"default_deny\""));
}

TEST_F(EnforceCmd, StopSignalWrapsUpWithHighWaterAndCandidates) {
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  auto done = launch(cmd(false, true), seam());
  ASSERT_TRUE(wait_subscribed());
  // The runtime file names this run while it holds the data directory, and goes with it.
  const std::string runtime = common_.data + "/state/agent.json";
  const auto marked = state::parse_agent_runtime(read_file(runtime));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->pid, ::getpid());
  EXPECT_EQ(marked->command, "enforce");
  EXPECT_TRUE(marked->observe);
  EXPECT_FALSE(marked->os_allow);
  EXPECT_EQ(exec_prog(), AuthResult::kAllow) << "--observe never denies";
  EXPECT_EQ(exec_prog(), AuthResult::kAllow);
  // The handler is installed once the client runs; wait for it rather than race it.
  for (int i = 0; i < 500; ++i) {
    struct sigaction sa {};
    ::sigaction(SIGTERM, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) break;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_THAT(out_.str(), HasSubstr("fanotify OBSERVE (allow+log): policy baseline v1"));
  EXPECT_THAT(out_.str(),
              HasSubstr("observe: spooled 1 candidate(s) to the report spool for `tervak-ctl "
                        "learn`\n"));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("decision":"deny","enforced":false)"));
  EXPECT_EQ(durable_hwm(), 2u);
  EXPECT_FALSE(std::filesystem::exists(runtime));
  auto spooled = platform::real_fs().list_dir(common_.inbox + "/spool");
  ASSERT_TRUE(spooled);
  EXPECT_EQ(spooled->size(), 1u);
}

// The program's digest is remembered from its first exec on (the cache's clock is moved ahead
// so the fresh file counts as settled); the verdict never is.
TEST_F(EnforceCmd, PolicyDroppedIntoTheInboxAppliesToLaterExecs) {
  offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  testing::SettledClockSys settled;
  auto done = launch(cmd(true, false), seam(settled));
  ASSERT_TRUE(wait_subscribed());
  EXPECT_EQ(exec_prog(), AuthResult::kDeny);
  offer_policy(core::Mode::kEnforce, core::Decision::kAllow);
  bool allowed = false;
  for (int i = 0; i < 100 && !allowed; ++i) {
    std::this_thread::sleep_for(100ms);
    allowed = exec_prog() == AuthResult::kAllow;
  }
  EXPECT_TRUE(allowed) << "the new policy never took effect";
  if (testing::gives_handles(prog_)) {
    std::lock_guard lock(running_mu_);
    EXPECT_TRUE(running_);
    if (running_) {
      const auto c = running_->view()->digests->counters();
      EXPECT_EQ(c.misses, 1u);
      EXPECT_GE(c.hits, 1u);
    }
  }
  platform::STOP.store(true);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines.back(), HasSubstr(R"("policy_version":2)"));
}

// The host's own program, allowed without a record, is given an ignore mark only where the hook
// is there; a policy dropped into the inbox takes every mark back, and so does the run's end.
class EnforceIgnoreMarks : public EnforceCmd {
 protected:
  void SetUp() override {
    EnforceCmd::SetUp();
    if (::stat(kProgram, &st_) != 0 || !platform::root_only(st_.st_uid, st_.st_mode) ||
        st_.st_nlink != 1) {
      GTEST_SKIP() << kProgram << " is not a root-owned, non-writable file of one link here";
    }
    fd_ = ::open(kProgram, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    fake_.on_attach_ignore_marks(
        [this](exec::IgnoreMarks& m) { m.attach(kernel_, testing::FanotifyMarksModel::kGroup); });
    offer_policy(core::Mode::kEnforce, core::Decision::kDeny);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    EnforceCmd::TearDown();
  }
  // Runs the program until the kernel is told not to ask about it again; false when it never is.
  bool marked_after_a_start() {
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(exec_file(kProgram, fd_), AuthResult::kAllow);
      if (kernel_.ignored(st_.st_ino)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void stop(std::future<Result<void>>& done) {
    platform::STOP.store(true);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto r = done.get();
    EXPECT_TRUE(r) << r.error().one_line();
  }

  static constexpr char kProgram[] = "/usr/bin/true";
  struct stat st_ {};
  int fd_ = -1;
  testing::FanotifyMarksModel kernel_;
  testing::WitnessModel witness_;
};

TEST_F(EnforceIgnoreMarks, NoneWithoutTheHook) {
  auto done = launch(cmd(true, false), seam());
  ASSERT_TRUE(wait_subscribed());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exec_file(kProgram, fd_), AuthResult::kAllow);
  stop(done);
  EXPECT_EQ(kernel_.ignored_count(), 0u);
  EXPECT_TRUE(log_lines().empty()) << "the host's program is still never recorded";
}

TEST_F(EnforceIgnoreMarks, ThePolicyAdoptedAndTheRunsEndTakeThemBack) {
  EnforceSeam s = seam();
  s.ignore_witness = [this](NativeCodeRun&) -> exec::IgnoreWitness* { return &witness_; };
  auto done = launch(cmd(true, false), s);
  ASSERT_TRUE(wait_subscribed());
  ASSERT_TRUE(marked_after_a_start());

  offer_policy(core::Mode::kEnforce, core::Decision::kAllow);
  for (int i = 0; i < 3000 && kernel_.ignored(st_.st_ino); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(kernel_.ignored(st_.st_ino)) << "the adopted policy did not flush the marks";
  ASSERT_TRUE(marked_after_a_start()) << "judged under the new policy, marked again";

  const int flushes = kernel_.flushes();
  stop(done);
  EXPECT_EQ(kernel_.ignored_count(), 0u);
  EXPECT_EQ(witness_.count(), 0u);
  EXPECT_GT(kernel_.flushes(), flushes);
}

}  // namespace
}  // namespace tervak::agent
