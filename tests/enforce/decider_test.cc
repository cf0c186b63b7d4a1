// The exec decision path driven through the authoriser over the scripted exec source:
// the outcome of each kind of file, the answer and the event under each mode, what is allowed
// without an event, the learn-candidate cap, publisher verification and the --max count. Every
// test also proves that each message was answered exactly once and released as often as
// retained.
#include "enforce/decider.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "enforce/examine.h"
#include "eventlog/event_log.h"
#include "exec/authoriser.h"
#include "platform/diag.h"
#include "support/exec_source_fake.h"
#include "support/package_db.h"
#include "support/settled_files.h"
#include "support/temp_dir.h"

namespace tervak::enforce {
namespace {

using namespace std::chrono_literals;
using exec::AuthResult;
using exec::ExecMessage;
using recording::kMaxCandidates;
using recording::Recorder;
using testing::FakeExecAuth;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using testing::write_file;

constexpr char kBody[] =
    "\x7f"
    "ELF pretend program";

core::Sha256 sha_of(const std::string& text) {
  return core::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

exec::FileStatus status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  exec::FileStatus s;
  s.dev = static_cast<int64_t>(st.st_dev);
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  s.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  s.uid = st.st_uid;
  s.mode = st.st_mode;
  return s;
}

// An exec of `path` as the kernel saw it at exec time (its current status).
ExecMessage exec_of(const std::string& path, std::chrono::nanoseconds deadline_in = 30s,
                    uint64_t seq = 0) {
  ExecMessage m = testing::exec_message(path, deadline_in, seq);
  m.target->executable.status = status_of(path);
  return m;
}

core::Rule hash_rule(const std::string& id, core::Decision action, const std::string& body) {
  core::Rule r;
  r.id = id;
  r.action = action;
  r.match = core::MatchHash{sha_of(body)};
  return r;
}

class Decide : public ::testing::Test {
 protected:
  void SetUp() override {
    diag::capture_for_test(captured_, "debug");
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    write_file(prog_, kBody, 0755);
  }
  void TearDown() override {
    stop();
    EXPECT_TRUE(fake_.all_answered_once());
    disarm();
  }

  // What the next run is made of; tests change it between `arm` and the first exec.
  struct Setup {
    core::PolicyDoc policy;
    EnforceOptions options;
    size_t digest_capacity = ident::DigestCache::kDefaultCapacity;
    ident::DigestCacheSys* digest_sys = &ident::real_digest_cache_sys();
    std::shared_ptr<const ident::PackageIndex> packages;
    platform::Fs* log_fs = &platform::real_fs();
  };

  // Sets up an enforcement run over the fake; it starts (the state made, the authoriser started
  // with the decider) at the first exec delivered or state asked for.
  void arm(core::Mode mode, std::vector<core::Rule> rules = {}, bool observe = false,
           bool os_allow = false, std::optional<uint64_t> max = std::nullopt) {
    Setup setup;
    setup.policy.policy_id = "baseline";
    setup.policy.version = 3;
    setup.policy.mode = mode;
    setup.policy.default_decision = core::Decision::kDeny;
    setup.policy.rules = std::move(rules);
    setup.options.observe = observe;
    setup.options.os_allow = os_allow;
    setup.options.max = max;
    setup.options.own_pid = ::getpid();
    setup_ = std::move(setup);
  }
  // The setup of the armed run, which must not have started.
  Setup& setup() {
    EXPECT_FALSE(enforcement_) << "the run has started";
    return *setup_;
  }
  void start() {
    if (enforcement_ || !setup_) return;
    auto log = eventlog::open_log(data_, {}, 0, *setup_->log_fs);
    ASSERT_TRUE(log) << log.error().one_line();
    enforcement_ = std::make_unique<Enforcement>(
        setup_->policy, std::move(*log), 0, store_, setup_->options,
        std::make_unique<ident::DigestCache>(setup_->digest_capacity, *setup_->digest_sys),
        setup_->packages);
    decider_ = std::make_unique<Decider>(*enforcement_);
    authoriser_ = std::make_unique<exec::Authoriser>(*decider_);
    ASSERT_TRUE(authoriser_->start(fake_.factory()));
  }
  Enforcement& state() {
    start();
    return *enforcement_;
  }
  size_t deliver(ExecMessage m) {
    start();
    return fake_.deliver(std::move(m));
  }
  void stop() {
    if (authoriser_) authoriser_->stop();
    authoriser_.reset();
  }
  void disarm() {
    stop();
    decider_.reset();
    enforcement_.reset();
    setup_.reset();
  }
  // A fresh data directory and program inside `dir`, for one case of a table.
  void start_afresh(const TempDir& dir) {
    data_ = dir / "data";
    prog_ = dir / "prog";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    write_file(prog_, kBody, 0755);
  }

  AuthResult run(ExecMessage m) {
    const size_t i = deliver(std::move(m));
    EXPECT_TRUE(fake_.wait_answered(i));
    EXPECT_TRUE(fake_.wait_settled());
    auto c = fake_.counts(i);
    return c.answers.empty() ? AuthResult::kAllow : c.answers.front();
  }

  // Gives the armed state a digest cache whose clock is moved ahead, so the test's fresh files
  // count as settled; false when the file system gives no handles.
  bool remember_digests() {
    if (!testing::gives_handles(prog_)) return false;
    setup().digest_capacity = 8;
    setup().digest_sys = &settled_;
    return true;
  }
  ident::DigestCache::Counters counters() { return state().view()->digests->counters(); }
  // Swaps a new enforcing policy into the running state, as the supervision loop does.
  void swap_in(std::vector<core::Rule> rules) {
    core::PolicyDoc p;
    p.policy_id = "baseline";
    p.version = 4;
    p.mode = core::Mode::kEnforce;
    p.default_decision = core::Decision::kDeny;
    p.rules = std::move(rules);
    std::shared_ptr<const core::IndexedPolicy> fresh =
        std::make_shared<const core::IndexedPolicy>(std::move(p));
    std::shared_ptr<const ident::PackageIndex> same;
    EXPECT_TRUE(state().adopt(fresh, same));
  }

  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    struct stat st {};
    if (::stat((data_ + "/events.log").c_str(), &st) != 0) return out;
    std::istringstream in(testing::read_file(data_ + "/events.log"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      if (j.contains("event")) out.push_back(j["event"]);
    }
    return out;
  }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string prog_ = tmp_ / "prog";
  testing::SettledClockSys settled_;
  FakeExecAuth fake_;
  std::optional<Setup> setup_;
  GuardedStore store_;
  std::unique_ptr<Enforcement> enforcement_;
  std::unique_ptr<Decider> decider_;
  std::unique_ptr<exec::Authoriser> authoriser_;
  std::ostringstream captured_;
};

// An exec the kernel denied itself, its file not openable for the agent: no descriptor, no path.
void unopenable(ExecMessage& m, const std::string&) {
  m.denied_unopenable = EACCES;
  m.target->executable.path.clear();
}

// The answer and the event for each kind of file and each mode.
TEST_F(Decide, OutcomesTable) {
  struct Case {
    const char* name;
    core::Mode mode;
    bool observe;
    bool deny_by_hash;  // a rule denies the program's digest; otherwise one allows it
    std::function<void(ExecMessage&, const std::string& prog)> tweak;
    AuthResult answer;
    std::optional<std::string> decision;  // none: no event
    bool enforced;
    std::optional<std::string> token;
  } cases[] = {
      {"identified, denied under enforce", core::Mode::kEnforce, false, true, nullptr,
       AuthResult::kDeny, "deny", true, std::nullopt},
      {"identified, allowed under enforce", core::Mode::kEnforce, false, false, nullptr,
       AuthResult::kAllow, "allow", false, std::nullopt},
      {"identified, denied with --observe", core::Mode::kEnforce, true, true, nullptr,
       AuthResult::kAllow, "deny", false, std::nullopt},
      {"identified, denied under audit", core::Mode::kAudit, false, true, nullptr,
       AuthResult::kAllow, "deny", false, std::nullopt},
      {"replaced: another inode", core::Mode::kEnforce, false, false,
       [](ExecMessage& m, const std::string&) { m.target->executable.status.ino += 1; },
       AuthResult::kDeny, "deny", true, "image_changed"},
      {"replaced: same inode, another size", core::Mode::kEnforce, false, false,
       [](ExecMessage& m, const std::string&) { m.target->executable.status.size += 1; },
       AuthResult::kDeny, "deny", true, "image_changed"},
      {"replaced: same inode, another change time", core::Mode::kEnforce, false, false,
       [](ExecMessage& m, const std::string&) { m.target->executable.status.ctime_ns -= 1; },
       AuthResult::kDeny, "deny", true, "image_changed"},
      {"replaced, under --observe", core::Mode::kEnforce, true, false,
       [](ExecMessage& m, const std::string&) { m.target->executable.status.ino += 1; },
       AuthResult::kAllow, "deny", false, "image_changed"},
      {"path of 5000 bytes", core::Mode::kEnforce, false, false,
       [](ExecMessage& m, const std::string&) {
         m.target->executable.path = "/" + std::string(4999, 'a');
       },
       AuthResult::kDeny, "deny", true, "path_truncated"},
      {"gone before examination", core::Mode::kEnforce, false, false,
       [](ExecMessage& m, const std::string& prog) { m.target->executable.path = prog + ".gone"; },
       AuthResult::kDeny, "deny", true, "unreadable"},
      {"a FIFO", core::Mode::kEnforce, false, false,
       [](ExecMessage& m, const std::string& prog) {
         ASSERT_EQ(::mkfifo((prog + ".fifo").c_str(), 0755), 0);
         m.target->executable.path = prog + ".fifo";
       },
       AuthResult::kDeny, "deny", true, "unreadable"},
      {"unreadable under audit", core::Mode::kAudit, false, false,
       [](ExecMessage& m, const std::string& prog) { m.target->executable.path = prog + ".gone"; },
       AuthResult::kAllow, "deny", false, "unreadable"},
      {"the agent's own exec", core::Mode::kEnforce, false, true,
       [](ExecMessage& m, const std::string&) { m.process.pid = ::getpid(); }, AuthResult::kAllow,
       std::nullopt, false, std::nullopt},
      {"under a second of time left: allowed, recorded unjudged", core::Mode::kEnforce, false, true,
       [](ExecMessage& m, const std::string&) { m.deadline_ns = 0; }, AuthResult::kAllow, "allow",
       false, "queue_timeout"},
      // The kernel could not open the file for the agent and denied the exec itself: whatever
      // the run would have decided, the record says what the kernel did.
      {"unopenable for the agent", core::Mode::kEnforce, false, false, unopenable,
       AuthResult::kDeny, "deny", true, "unopenable"},
      {"unopenable, under --observe", core::Mode::kEnforce, true, false, unopenable,
       AuthResult::kDeny, "deny", true, "unopenable"},
      {"unopenable, under audit", core::Mode::kAudit, false, false, unopenable, AuthResult::kDeny,
       "deny", true, "unopenable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(start_afresh(dir));
    arm(c.mode,
        {hash_rule("r1", c.deny_by_hash ? core::Decision::kDeny : core::Decision::kAllow, kBody)},
        c.observe);
    ExecMessage m = exec_of(prog_);
    if (c.tweak) c.tweak(m, prog_);
    EXPECT_EQ(run(std::move(m)), c.answer);
    stop();
    auto evs = events();
    if (!c.decision) {
      EXPECT_TRUE(evs.empty());
    } else {
      ASSERT_EQ(evs.size(), 1u);
      const auto& e = evs[0];
      EXPECT_EQ(e["decision"], *c.decision);
      EXPECT_EQ(e["enforced"], c.enforced);
      EXPECT_EQ(e["policy_version"], 3);
      EXPECT_EQ(e["surface"], "exec");
      if (c.token) {
        EXPECT_EQ(e["image"]["unidentified"], *c.token);
        EXPECT_FALSE(e["subject"].contains("sha256_hex"));
      } else {
        EXPECT_FALSE(e.contains("image"));
        EXPECT_EQ(e["subject"]["sha256_hex"], core::hex_encode(sha_of(kBody)));
        EXPECT_EQ(e["rule_id"], "r1");
      }
    }
    EXPECT_TRUE(fake_.all_answered_once());
    disarm();
  }
}

// Same size as kBody.
constexpr char kChanged[] =
    "\x7f"
    "ELF changed program";
static_assert(sizeof kChanged == sizeof kBody);

// Only digests are remembered: a second exec of the unchanged file is not read again, and a
// policy swapped in judges the very next exec of it.
TEST_F(Decide, RemembersDigestsNotVerdicts) {
  arm(core::Mode::kEnforce, {hash_rule("deny", core::Decision::kDeny, kBody)});
  if (!remember_digests()) GTEST_SKIP() << "no file handles here";
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kDeny);
  EXPECT_EQ(counters().misses, 1u);
  EXPECT_EQ(counters().hits, 0u);
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kDeny);
  EXPECT_EQ(counters().hits, 1u);
  // A burst the authoriser's workers decide at once, all from the one remembered digest.
  std::vector<size_t> burst;
  for (int i = 0; i < 16; ++i) burst.push_back(deliver(exec_of(prog_)));
  for (size_t i : burst) {
    ASSERT_TRUE(fake_.wait_answered(i));
    EXPECT_EQ(fake_.counts(i).answers, std::vector<AuthResult>{AuthResult::kDeny});
  }
  ASSERT_TRUE(fake_.wait_settled());
  EXPECT_EQ(counters().hits, 17u);

  swap_in({hash_rule("allow", core::Decision::kAllow, kBody)});
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kAllow);
  EXPECT_EQ(counters().hits, 18u);
  EXPECT_EQ(counters().misses, 1u);
  stop();
  auto evs = events();
  ASSERT_EQ(evs.size(), 19u);
  for (const auto& e : evs) {
    EXPECT_EQ(e["subject"]["sha256_hex"], core::hex_encode(sha_of(kBody)));
  }
  EXPECT_EQ(evs[17]["rule_id"], "deny");
  EXPECT_EQ(evs[18]["rule_id"], "allow");
  EXPECT_EQ(evs[18]["policy_version"], 4);
}

// A file rewritten in place, with its size and times put back, is read again and judged by
// its new contents; an exec that no longer matches the file is "image_changed" even though
// the old contents were remembered.
TEST_F(Decide, ChangedFileIsReadAgain) {
  arm(core::Mode::kEnforce, {hash_rule("old", core::Decision::kDeny, kBody),
                             hash_rule("new", core::Decision::kAllow, kChanged)});
  if (!remember_digests()) GTEST_SKIP() << "no file handles here";
  const ExecMessage stale = exec_of(prog_);
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kDeny);
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kDeny);
  EXPECT_EQ(counters().hits, 1u);

  testing::rewrite_in_place(prog_, kChanged);
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kAllow);
  EXPECT_EQ(counters().misses, 2u);
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kAllow);
  EXPECT_EQ(counters().hits, 2u);
  EXPECT_EQ(run(stale), AuthResult::kDeny);
  EXPECT_EQ(counters().hits, 2u) << "a stale exec never looks up the file's digest";
  stop();
  auto evs = events();
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs[2]["subject"]["sha256_hex"], core::hex_encode(sha_of(kChanged)));
  EXPECT_EQ(evs[2]["rule_id"], "new");
  EXPECT_EQ(evs[4]["image"]["unidentified"], "image_changed");
}

// The real clock until `leap` is set, then a clock that leaps ahead at every reading: every hash
// deadline has passed when first tested.
class LeapingClock final : public platform::Clock {
 public:
  int64_t unix_now() override { return leap ? 1800000000 : platform::real_clock().unix_now(); }
  uint64_t unix_nanos() override {
    return leap ? 1800000000ull * 1000000000ull : platform::real_clock().unix_nanos();
  }
  uint64_t monotonic_ns() override {
    return leap ? mono_ += 10'000'000'000 : platform::real_clock().monotonic_ns();
  }
  void sleep_ns(uint64_t ns) override {
    if (leap) {
      mono_ += ns;
    } else {
      platform::real_clock().sleep_ns(ns);
    }
  }
  std::atomic<bool> leap{false};

 private:
  std::atomic<uint64_t> mono_{0};
};

// A hash that runs out of time is "hash_timeout" and remembers nothing; a digest already
// remembered needs no hashing and so no time.
TEST_F(Decide, HashTimeoutRemembersNothing) {
  LeapingClock leaping;
  const std::string other = tmp_ / "other";
  write_file(other, "another program", 0755);
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kAllow, kBody)});
  if (!remember_digests()) GTEST_SKIP() << "no file handles here";
  setup().options.clock = &leaping;
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kAllow);
  leaping.leap = true;
  EXPECT_EQ(run(exec_of(other)), AuthResult::kDeny);
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kAllow);
  EXPECT_EQ(counters().entries, 1u);
  EXPECT_EQ(counters().hits, 1u);
  stop();
  auto evs = events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1]["image"]["unidentified"], "hash_timeout");
  EXPECT_EQ(evs[2]["rule_id"], "r1");
}

// Fails every read with `fail_with` while it is set, as a network file system that gives up on
// its server does.
class FailingReadsFs : public platform::ForwardingFs {
 public:
  FailingReadsFs() : ForwardingFs(platform::real_fs()) {}
  Result<size_t> read(int fd, std::span<std::byte> buf) override {
    if (const int e = fail_with.load()) return fail(Error::os(e));
    return ForwardingFs::read(fd, buf);
  }
  std::atomic<int> fail_with{0};
};

// A read that fails with ETIMEDOUT is not the hash running out of time: the file is not
// remembered as too slow to hash, and its next exec, the file readable again, is hashed and
// allowed by its rule.
TEST_F(Decide, ReadTimingOutIsNotAHashTimeout) {
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kAllow, kBody)});
  if (!remember_digests()) GTEST_SKIP() << "no file handles here";
  FailingReadsFs fs;
  fs.fail_with = ETIMEDOUT;
  setup().options.fs = &fs;
  (void)run(exec_of(prog_));
  fs.fail_with = 0;
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kAllow);
  stop();
  auto evs = events();
  ASSERT_FALSE(evs.empty());
  for (const auto& e : evs) EXPECT_THAT(e.dump(), Not(HasSubstr("hash_timeout")));
  EXPECT_EQ(evs.back()["rule_id"], "r1");
}

TEST_F(Decide, LogLinesOfAVerdict) {
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kDeny, kBody)});
  ExecMessage m = exec_of(prog_);
  m.target->executable.status.ino += 1;
  EXPECT_EQ(run(std::move(m)), AuthResult::kDeny);
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kDeny);
  const std::string log = captured_.str();
  EXPECT_THAT(log, HasSubstr("WARN tervak_enforcer::backend::enforce: exec'd file not "
                             "identified; default-deny path=\"" +
                             prog_ + "\" reason=\"image_changed\""));
  EXPECT_THAT(log,
              HasSubstr("WARN tervak_enforcer::backend::enforce: exec verdict pid=4242 path=\"" +
                        prog_ + "\" decision=\"Deny\" blocked=true"));
}

// The examination reads the descriptor the exec holds, not whatever the path names now.
TEST_F(Decide, HashesTheExecsOwnDescriptor) {
  const std::string decoy = tmp_ / "decoy";
  write_file(decoy, "something else", 0755);
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kDeny, kBody)});
  const int fd = ::open(prog_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ExecMessage m = exec_of(prog_);
  m.target->executable.path = decoy;
  m.target->executable.fd = fd;
  EXPECT_EQ(run(std::move(m)), AuthResult::kDeny);
  stop();
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["subject"]["sha256_hex"], core::hex_encode(sha_of(kBody)));
  EXPECT_EQ(evs[0]["subject"]["path"], decoy);
  // Still open: the decision path never closes the exec's descriptor.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
  ::close(fd);
}

// Runs `on_read` before every read the examination makes: the file changes while it is hashed.
class ChangingFs : public platform::ForwardingFs {
 public:
  explicit ChangingFs(std::function<void()> on_read)
      : ForwardingFs(platform::real_fs()), on_read_(std::move(on_read)) {}
  Result<size_t> read(int fd, std::span<std::byte> buf) override {
    on_read_();
    return ForwardingFs::read(fd, buf);
  }

 private:
  std::function<void()> on_read_;
};

// Files the exec holds open that change or were never programs: each exec is answered by the
// decision path itself (not the late path) before its deadline, denied under enforce with the
// token that says why, though a rule allows the program's digest.
TEST_F(Decide, BadFilesHeldByTheExecAreAnsweredInTime) {
  struct Case {
    const char* name;
    const char* target;  // empty: the program
    std::function<void(const std::string& prog)> on_read;
    const char* token;
  } cases[] = {
      {"a character device", "/dev/null", nullptr, "unreadable"},
      {"truncated while hashed", "", [](const std::string& prog) { ::truncate(prog.c_str(), 0); },
       "image_changed"},
      {"deleted while hashed", "",
       [](const std::string& prog) {
         // Past the coarsest time-stamp tick, so that the unlink moves the change time.
         std::this_thread::sleep_for(20ms);
         ::unlink(prog.c_str());
       },
       "image_changed"},
      {"grows without end", "",
       [](const std::string& prog) {
         // Another 64 KiB lands before every read, a little slower than the reader would go.
         static const std::string more(64 * 1024, 'x');
         const int fd = ::open(prog.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
         ::close(fd);
         std::this_thread::sleep_for(10ms);
       },
       "hash_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(start_afresh(dir));
    const std::string target = *c.target ? c.target : prog_;
    arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kAllow, kBody)});
    ChangingFs fs([&] {
      if (c.on_read) c.on_read(prog_);
    });
    setup().options.fs = &fs;
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Time enough for a worker to take it however loaded the machine (one second must be left
    // when it starts), and a hashing budget of about half of that.
    ExecMessage m = exec_of(target, 3s);
    m.target->executable.fd = fd;
    const uint64_t deadline = m.deadline_ns;
    const size_t i = deliver(std::move(m));
    ASSERT_TRUE(fake_.wait_answered(i));
    EXPECT_TRUE(fake_.wait_settled());
    const auto counts = fake_.counts(i);
    ASSERT_EQ(counts.answers.size(), 1u);
    EXPECT_EQ(counts.answers[0], AuthResult::kDeny);
    EXPECT_LT(counts.answered_at_ns, deadline);
    stop();
    ::close(fd);
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["image"]["unidentified"], c.token);
    EXPECT_EQ(evs[0]["subject"]["path"], target);
    disarm();
  }
}

// Holds the calls it is told to hold until the test lets them go: the file's first read (the
// decision is examining the file) or the log's first flush (the verdict is written, not durable).
class GateFs : public platform::ForwardingFs {
 public:
  enum class At { kRead, kFlush };
  explicit GateFs(At at) : ForwardingFs(platform::real_fs()), at_(at) {}
  Result<size_t> read(int fd, std::span<std::byte> buf) override {
    if (at_ == At::kRead) hold();
    return ForwardingFs::read(fd, buf);
  }
  Result<void> fdatasync(int fd) override {
    if (at_ == At::kFlush) hold();
    return ForwardingFs::fdatasync(fd);
  }
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    if (std::exchange(entered_, true)) return;  // only the first call waits
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  const At at_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// When the deadline answers before the verdict is recorded, the record says what the kernel was
// told: allowed at the deadline. When it answers after the verdict was claimed (the record written
// but not yet durable), it gives the recorded answer. Either way one answer, one matching record.
TEST_F(Decide, DeadlineAnswerAndRecordAgree) {
  struct Case {
    const char* name;
    GateFs::At at;
    AuthResult answer;
    const char* decision;
    bool enforced;
    std::optional<std::string> token;
  } cases[] = {
      {"deadline while the file is examined", GateFs::At::kRead, AuthResult::kAllow, "allow", false,
       "deadline"},
      {"deadline while the record is flushed", GateFs::At::kFlush, AuthResult::kDeny, "deny", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(start_afresh(dir));
    arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kDeny, kBody)});
    GateFs gate(c.at);
    if (c.at == GateFs::At::kRead) {
      setup().options.fs = &gate;
    } else {
      setup().log_fs = &gate;
    }
    const size_t i = deliver(exec_of(prog_));
    ASSERT_TRUE(gate.wait_entered());
    EXPECT_EQ(fake_.answer_at_deadline(i), c.answer);
    gate.open();
    ASSERT_TRUE(fake_.wait_settled());
    stop();
    EXPECT_EQ(fake_.counts(i).answers, std::vector<AuthResult>{c.answer});
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["decision"], c.decision);
    EXPECT_EQ(evs[0]["enforced"], c.enforced);
    // What ran is known either way.
    EXPECT_EQ(evs[0]["subject"]["sha256_hex"], core::hex_encode(sha_of(kBody)));
    if (c.token) {
      EXPECT_EQ(evs[0]["image"]["unidentified"], *c.token);
      EXPECT_FALSE(evs[0].contains("rule_id"));
    } else {
      EXPECT_EQ(evs[0]["rule_id"], "r1");
    }
    disarm();
  }
}

// Every exec the agent lets go without a judgement is in the log, as an allow with the token that
// says why, so the log accounts for each answer the source gave.
TEST_F(Decide, EveryUnjudgedAnswerIsRecorded) {
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kDeny, kBody)});
  // Let go by the source itself, its descriptors all taken.
  ExecMessage capped = exec_of(prog_, 30s, 1);
  capped.allowed_unjudged = exec::AllowedUnjudged::kDescriptorCap;
  const size_t a = deliver(std::move(capped));
  // The source skipped two sequence numbers (a queue overflow) before this judged one.
  const size_t b = deliver(exec_of(prog_, 30s, 4));
  // The source could not allocate three messages before this one.
  ExecMessage after_no_memory = exec_of(prog_, 30s, 5);
  after_no_memory.unseen_no_memory = 3;
  const size_t c = deliver(std::move(after_no_memory));
  ASSERT_TRUE(fake_.wait_settled());
  // Stopping: what still arrives is allowed, and recorded.
  ASSERT_TRUE(authoriser_->stop());
  const size_t d = deliver(exec_of(prog_, 30s, 6));
  ASSERT_TRUE(fake_.wait_settled());
  stop();

  EXPECT_EQ(fake_.counts(a).answers, std::vector<AuthResult>{AuthResult::kAllow});
  EXPECT_EQ(fake_.counts(b).answers, std::vector<AuthResult>{AuthResult::kDeny});
  EXPECT_EQ(fake_.counts(c).answers, std::vector<AuthResult>{AuthResult::kDeny});
  EXPECT_EQ(fake_.counts(d).answers, std::vector<AuthResult>{AuthResult::kAllow});

  std::map<std::string, std::vector<std::string>> by_token;  // token -> decisions
  for (const auto& e : events()) {
    const std::string token =
        e.contains("image") ? e["image"]["unidentified"].get<std::string>() : std::string("judged");
    by_token[token].push_back(e["decision"].get<std::string>() +
                              (e["enforced"].get<bool>() ? "+enforced" : ""));
    if (token == "queue_overflow") {
      EXPECT_EQ(e["subject"]["path"],
                "<exec queue overflow: at least 2 exec(s) let through unseen>");
    }
    if (token == "no_memory") {
      EXPECT_EQ(e["subject"]["path"], "<agent out of memory: 3 exec(s) let through unseen>");
    }
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(by_token["descriptor_cap"], V{"allow"});
  EXPECT_EQ(by_token["queue_overflow"], V{"allow"});
  EXPECT_EQ(by_token["no_memory"], V{"allow"});
  EXPECT_EQ(by_token["judged"], (V{"deny+enforced", "deny+enforced"}));
  EXPECT_EQ(by_token["stopping"], V{"allow"});
  EXPECT_EQ(by_token.size(), 5u);
}

// The kernel's own deny of an exec whose file it could not open for the agent is the exec's one
// answer (nothing answers it again) and its record, under a pseudo path naming the error when the
// source gave no path, and a warning with the pid.
TEST_F(Decide, AnExecTheKernelDeniedItselfIsRecordedAsThatDeny) {
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kAllow, kBody)});
  struct Case {
    std::string path;
    int error;
    std::string recorded;
  } cases[] = {
      {"", EACCES, "<exec'd file the kernel could not open for the agent: EACCES>"},
      {"", 0, "<exec'd file the kernel could not open for the agent>"},
      {prog_, ESTALE, prog_},
  };
  std::vector<size_t> delivered;
  for (const auto& c : cases) {
    ExecMessage m = exec_of(prog_, 30s, delivered.size());
    m.denied_unopenable = c.error;
    m.target->executable.path = c.path;
    delivered.push_back(deliver(std::move(m)));
  }
  // Judged as ever afterwards.
  const size_t after = deliver(exec_of(prog_, 30s, delivered.size()));
  ASSERT_TRUE(fake_.wait_settled());
  stop();
  for (size_t i : delivered) {
    EXPECT_EQ(fake_.counts(i).answers, std::vector<AuthResult>{AuthResult::kDeny});
    EXPECT_EQ(fake_.counts(i).refused, 0) << "answered again";
    EXPECT_TRUE(fake_.counts(i).claims.empty());
  }
  EXPECT_EQ(fake_.counts(after).answers, std::vector<AuthResult>{AuthResult::kAllow});
  const std::string lines = testing::read_file(data_ + "/events.log");
  // The late queue records them beside the workers: in any order.
  std::vector<nlohmann::json> recorded, judged;
  for (auto& e : events()) {
    (e.contains("image") ? recorded : judged).push_back(e);
  }
  ASSERT_EQ(recorded.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    auto it = std::find_if(recorded.begin(), recorded.end(),
                           [&](const auto& e) { return e["subject"]["path"] == c.recorded; });
    ASSERT_NE(it, recorded.end());
    nlohmann::json want = {{"surface", "exec"},        {"subject", {{"path", c.recorded}}},
                           {"decision", "deny"},       {"enforced", true},
                           {"reason", "default_deny"}, {"mode", "enforce"},
                           {"policy_version", 3},      {"image", {{"unidentified", "unopenable"}}}};
    want["ts"] = (*it)["ts"];
    EXPECT_EQ(*it, want);
  }
  EXPECT_THAT(lines, HasSubstr(R"("decision":"deny","enforced":true,"reason":"default_deny",)"
                               R"("mode":"enforce","policy_version":3,)"
                               R"("image":{"unidentified":"unopenable"}})"));
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0]["rule_id"], "r1");
  const std::string diag = captured_.str();
  EXPECT_THAT(diag, HasSubstr("no descriptor for an exec's file: the kernel denied that exec"));
  EXPECT_THAT(diag, HasSubstr("Permission denied"));
  EXPECT_THAT(diag, HasSubstr("4242"));
}

// A name with a newline or bytes that are not UTF-8 is judged by the file's contents; the event
// carries the name as valid UTF-8 (each bad byte replaced) and stays one line of the log.
TEST_F(Decide, StrangeNamesAreJudgedByContent) {
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kDeny, kBody)});
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    std::string name;
    std::string recorded;
  } cases[] = {
      {"new\nline", "new\nline"},
      {"bad\xff"
       "byte",
       "bad" + replacement + "byte"},
      {"\xc3\x28\n\xff", replacement + "(\n" + replacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    const std::string path = tmp_ / c.name;
    write_file(path, kBody, 0755);
    EXPECT_EQ(run(exec_of(path)), AuthResult::kDeny);
  }
  stop();
  const auto evs = events();  // parsing proves every line is one whole JSON record
  ASSERT_EQ(evs.size(), std::size(cases));
  for (size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i]["subject"]["path"], tmp_ / cases[i].recorded);
    EXPECT_EQ(evs[i]["subject"]["sha256_hex"], core::hex_encode(sha_of(kBody)));
    EXPECT_EQ(evs[i]["rule_id"], "r1");
  }
}

TEST_F(Decide, OsAllowLetsRootOwnedSystemFilesThroughWithoutAnEvent) {
  struct stat st {};
  if (::stat("/usr/bin/true", &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    GTEST_SKIP() << "/usr/bin/true is not a root-owned, non-writable file here";
  }
  arm(core::Mode::kEnforce, {}, false, true);
  EXPECT_EQ(run(exec_of("/usr/bin/true")), AuthResult::kAllow);
  // Not under a system prefix: judged (default deny).
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kDeny);
  stop();
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["subject"]["path"], prog_);
}

// The exemption covers the allow side only: a deny rule on a system file's hash denies it.
// Path rules take no part for such files, neither way.
TEST_F(Decide, DenyRulesComeBeforeTheExemption) {
  struct stat st {};
  if (::stat("/usr/bin/true", &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    GTEST_SKIP() << "/usr/bin/true is not a root-owned, non-writable file here";
  }
  const std::string body = testing::read_file("/usr/bin/true");
  core::Rule deny_path;
  deny_path.id = "no-usr";
  deny_path.action = core::Decision::kDeny;
  deny_path.match = core::MatchPath{"/usr/**"};
  arm(core::Mode::kEnforce, {hash_rule("no-true", core::Decision::kDeny, body), deny_path}, false,
      true);
  EXPECT_EQ(run(exec_of("/usr/bin/true")), AuthResult::kDeny);
  stop();
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["rule_id"], "no-true");
  EXPECT_EQ(evs[0]["enforced"], true);
}

// A path counts (for path rules and the exemption) only when it names, here, the very file the
// exec opened; otherwise the file is judged by its contents alone, and the record keeps the path.
TEST_F(Decide, PathsCountOnlyWhenTheyNameTheExecdFile) {
  const std::string dir = tmp_ / "allowed-dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string inside = dir + "/prog";
  write_file(inside, "an unknown program", 0755);
  core::Rule by_path;
  by_path.id = "dir";
  by_path.action = core::Decision::kAllow;
  by_path.match = core::MatchPath{dir + "/**"};
  std::vector<int> held;  // descriptors handed over with an exec
  struct Case {
    const char* name;
    std::function<ExecMessage()> exec;
    AuthResult answer;
    bool recorded;
  } cases[] = {
      {"the path names the file", [&] { return exec_of(inside); }, AuthResult::kAllow, true},
      {"the path names another file (a bind mount elsewhere)",
       [&] {
         ExecMessage m = exec_of(prog_);  // the file that runs
         m.target->executable.path = inside;
         return m;
       },
       AuthResult::kDeny, true},
      {"a system path naming another file gets no exemption",
       [&] {
         ExecMessage m = exec_of(prog_);
         m.target->executable.path = "/usr/bin/true";
         return m;
       },
       AuthResult::kDeny, true},
      {"the path names nothing any more (examined through the exec's descriptor)",
       [&] {
         const std::string gone = dir + "/gone";
         write_file(gone, kBody, 0755);
         ExecMessage m = exec_of(gone);
         m.target->executable.fd = ::open(gone.c_str(), O_RDONLY | O_CLOEXEC);
         held.push_back(m.target->executable.fd);
         ::unlink(gone.c_str());
         return m;
       },
       AuthResult::kDeny, true},
  };
  arm(core::Mode::kEnforce, {by_path}, false, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.exec()), c.answer);
  }
  for (int fd : held) ::close(fd);
  stop();
  auto evs = events();
  ASSERT_EQ(evs.size(), std::size(cases));
  EXPECT_EQ(evs[1]["subject"]["path"], inside) << "the record keeps the path as seen";
  EXPECT_EQ(evs[1]["reason"], "default_deny");
  EXPECT_EQ(evs[2]["subject"]["path"], "/usr/bin/true");
}

// Package trust under --os-allow: a root-only file outside the prefixes whose contents are what
// dpkg recorded for its path is exempt (allowed, not recorded); anything else about it puts it
// back under the policy, here default-deny.
class DecidePackages : public Decide {
 protected:
  void SetUp() override {
    Decide::SetUp();
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    db_.emplace(root_);
    write_file(pkg_prog_, kBody, 0755);
    write_file(conf_, "#!/bin/sh\n", 0755);
    write_file(loader_, kBody, 0755);
    db_->md5sums("pkg", {{pkg_prog_, kBody}, {loader_, kBody}});
    db_->conffiles("pkg", {{conf_, "#!/bin/sh\n"}});
  }
  // Arms enforce with --os-allow over the fake database, its files shown as root's.
  void arm_packages(std::vector<core::Rule> rules = {}, bool os_allow = true) {
    arm(core::Mode::kEnforce, std::move(rules), false, os_allow);
    setup().options.fs = &fs_;
    setup().packages = ident::build_package_index(fs_, root_);
    setup().options.package_wait_ns = 2'000'000'000;
  }
  void publish_index() {
    std::shared_ptr<const ident::PackageIndex> fresh = ident::build_package_index(fs_, root_);
    std::shared_ptr<const core::IndexedPolicy> same;
    EXPECT_TRUE(state().adopt(same, fresh));
  }
  // An upgrade as dpkg makes it: the new contents and the new md5sums, renamed into place.
  void upgrade(const std::string& contents) {
    write_file(pkg_prog_ + ".dpkg-new", contents, 0755);
    ASSERT_EQ(::rename((pkg_prog_ + ".dpkg-new").c_str(), pkg_prog_.c_str()), 0);
    write_file(db_->md5sums_path("pkg") + "-new",
               testing::md5_hex(contents) + "  " + pkg_prog_.substr(1) + "\n", 0644);
    ASSERT_EQ(
        ::rename((db_->md5sums_path("pkg") + "-new").c_str(), db_->md5sums_path("pkg").c_str()), 0);
  }

  std::string root_ = tmp_ / "root";
  std::string pkg_prog_ = tmp_ / "pkg-prog";
  std::string conf_ = tmp_ / "cron-daily";
  std::string loader_ = tmp_ / "ld-linux-x86-64.so.2";
  std::optional<testing::FakePackageDb> db_;
  testing::RootOwnerFs fs_;
};

TEST_F(DecidePackages, ExemptOnlyWhenUnmodifiedAndRootsAlone) {
  const std::string modified = tmp_ / "modified";
  write_file(modified, kChanged, 0755);
  const std::string foreign = tmp_ / "foreign";
  write_file(foreign, kBody, 0755);
  fs_.not_root(foreign);
  const std::string writable = tmp_ / "writable";
  write_file(writable, kBody, 0775);
  ASSERT_EQ(::chmod(writable.c_str(), 0775), 0);
  db_->md5sums("more", {{modified, kBody}, {foreign, kBody}, {writable, kBody}});
  arm_packages({hash_rule("no-conf", core::Decision::kDeny, "#!/bin/sh\n")});
  struct Case {
    const char* name;
    std::function<ExecMessage()> exec;
    AuthResult answer;
    std::optional<std::string> rule;  // of the recorded denial; none: default deny
  } cases[] = {
      {"installed and unmodified", [&] { return exec_of(pkg_prog_); }, AuthResult::kAllow,
       std::nullopt},
      {"a conffile, unmodified, but denied by its hash", [&] { return exec_of(conf_); },
       AuthResult::kDeny, "no-conf"},
      {"modified since installed", [&] { return exec_of(modified); }, AuthResult::kDeny,
       std::nullopt},
      {"owned by another account", [&] { return exec_of(foreign); }, AuthResult::kDeny,
       std::nullopt},
      {"writable by its group", [&] { return exec_of(writable); }, AuthResult::kDeny, std::nullopt},
      {"a dynamic loader", [&] { return exec_of(loader_); }, AuthResult::kDeny, std::nullopt},
      {"a path that names another file here",
       [&] {
         ExecMessage m = exec_of(prog_);  // the file that runs: not the package's
         m.target->executable.path = pkg_prog_;
         return m;
       },
       AuthResult::kDeny, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.exec()), c.answer);
  }
  stop();
  const auto evs = events();
  ASSERT_EQ(evs.size(), std::size(cases) - 1) << "the exempt exec alone is not recorded";
  for (size_t i = 1; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(evs[i - 1]["decision"], "deny");
    EXPECT_EQ(evs[i - 1]["reason"], cases[i].rule ? "deny_rule" : "default_deny");
  }
}

TEST_F(DecidePackages, OnlyUnderOsAllow) {
  arm_packages({}, false);
  EXPECT_EQ(run(exec_of(pkg_prog_)), AuthResult::kDeny);
}

// Counts the reads the examination makes, showing files as root's.
class ReadCountingOwnerFs : public testing::RootOwnerFs {
 public:
  Result<size_t> read(int fd, std::span<std::byte> buf) override {
    ++reads;
    return RootOwnerFs::read(fd, buf);
  }
  std::atomic<int> reads = 0;
};

// A repeated exec of an unchanged package file takes both digests from the cache: no read. A
// file remembered before the index named it is read once more, for its MD5.
TEST_F(DecidePackages, RepeatedExecIsNotReadAgain) {
  const std::string later = tmp_ / "later";
  write_file(later, kBody, 0755);
  ReadCountingOwnerFs counting;
  arm_packages();
  if (!remember_digests()) GTEST_SKIP() << "no file handles here";
  setup().options.fs = &counting;
  EXPECT_EQ(run(exec_of(pkg_prog_)), AuthResult::kAllow);
  const int first = counting.reads.load();
  EXPECT_GT(first, 0);
  EXPECT_EQ(run(exec_of(pkg_prog_)), AuthResult::kAllow);
  EXPECT_EQ(counting.reads.load(), first) << "both digests from the cache";

  EXPECT_EQ(run(exec_of(later)), AuthResult::kDeny);
  const int before_named = counting.reads.load();
  db_->md5sums("later", {{later, kBody}});
  publish_index();
  EXPECT_EQ(run(exec_of(later)), AuthResult::kAllow);
  EXPECT_GT(counting.reads.load(), before_named) << "read again for its MD5";
  const int named = counting.reads.load();
  EXPECT_EQ(run(exec_of(later)), AuthResult::kAllow);
  EXPECT_EQ(counting.reads.load(), named);
  EXPECT_EQ(counters().hits, 3u);
}

TEST_F(DecidePackages, UpgradeRacingTheIndex) {
  constexpr char kV2[] =
      "\x7f"
      "ELF program, version 2";
  struct Case {
    const char* name;
    bool rebuilt_before;     // the index already reflects the upgrade
    bool rebuilt_meanwhile;  // the supervision loop publishes one while the exec waits
    AuthResult answer;
  } cases[] = {
      {"index rebuilt: the new contents are exempt", true, false, AuthResult::kAllow},
      {"index rebuilt while the exec waits", false, true, AuthResult::kAllow},
      {"no rebuild in time: judged by the policy", false, false, AuthResult::kDeny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm_packages();
    setup().options.package_wait_ns = 300'000'000;
    ASSERT_NO_FATAL_FAILURE(upgrade(std::string(kV2) + c.name));
    if (c.rebuilt_before) publish_index();
    std::thread supervisor([&] {
      if (!c.rebuilt_meanwhile) return;
      std::this_thread::sleep_for(50ms);
      publish_index();
    });
    EXPECT_EQ(run(exec_of(pkg_prog_)), c.answer);
    supervisor.join();
    stop();
    disarm();
    // The next case starts from the old contents and database.
    ASSERT_NO_FATAL_FAILURE(upgrade(kBody));
  }
}

// A maintainer script runs what its package unpacked a moment ago: a path the index does not
// name yet, while dpkg's database has already moved. The exec waits for the rebuilt index before
// the file is read, so its MD5 comes from the one pass that hashes it.
TEST_F(DecidePackages, FreshInstallRacingTheIndex) {
  struct Case {
    const char* name;
    bool rebuilt_meanwhile;  // the supervision loop publishes one while the exec waits
    AuthResult answer;
  } cases[] = {
      {"index rebuilt while the exec waits", true, AuthResult::kAllow},
      {"no rebuild in time: judged by the policy", false, AuthResult::kDeny},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm_packages();
    setup().options.package_wait_ns = 300'000'000;
    const std::string fresh = tmp_ / ("fresh-" + std::to_string(n));
    write_file(fresh, kBody, 0755);
    db_->md5sums("fresh-" + std::to_string(n++), {{fresh, kBody}});
    std::thread supervisor([&] {
      if (!c.rebuilt_meanwhile) return;
      std::this_thread::sleep_for(50ms);
      publish_index();
    });
    EXPECT_EQ(run(exec_of(fresh)), c.answer);
    supervisor.join();
    stop();
    disarm();
  }
}

// A dynamic loader counts only while the native-code hook judges what it maps.
TEST(OsAllowed, PrefixesOwnerModeAndLoaders) {
  struct Case {
    const char* path;
    uint32_t uid;
    uint32_t mode;
    bool allowed;
    bool loaders = false;
  } cases[] = {
      {"/usr/bin/ls", 0, 0100755, true},
      {"/usr/bin/ls", 0, 0100775, false},
      {"/usr/bin/ls", 0, 0100757, false},
      {"/usr/bin/ls", 501, 0100755, false},
      {"/bin/sh", 0, 0100555, true},
      {"/sbin/init", 0, 0100700, true},
      {"/System/Library/x", 0, 0100755, false},
      {"/Library/Apple/x", 0, 0100755, false},
      {"/USR/bin/ls", 0, 0100755, false},
      {"/usr", 0, 0100755, false},
      {"/opt/x", 0, 0100755, false},
      {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", 0, 0100755, false},
      {"/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", 0, 0100755, true, true},
      {"/usr/lib/ld-musl-x86_64.so.1", 0, 0100775, false, true},
      {"/usr/lib/ld-musl-x86_64.so.1", 1000, 0100755, false, true},
      {"/opt/lib/ld-linux-x86-64.so.2", 0, 0100755, false, true},
      {"/usr/bin/ls", 0, 0100755, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_allowed(c.path, c.uid, c.mode, c.loaders), c.allowed)
        << c.path << " " << std::oct << c.mode << " loaders " << c.loaders;
  }
}

// A Linux exec carries no signer: its record has the empty publisher of an unsigned process,
// which a publisher rule for the empty text never matches (it is never verified).
// A file on a file system a user serves is never read: its hash allow rule does not allow it,
// a path rule does, and the record names why it was judged by its path.
TEST_F(Decide, UserServedFilesAreJudgedByTheirPathUnread) {
  struct ServedMounts final : platform::MountTable {
    bool user_served(uint64_t dev) override { return dev == served; }
    uint64_t served = 0;
  } mounts;
  struct Case {
    const char* name;
    bool by_path;  // a path rule allows the program; otherwise its hash rule does
    AuthResult want;
  } cases[] = {
      {"allowed by hash: not believed", false, AuthResult::kDeny},
      {"allowed by path", true, AuthResult::kAllow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    start_afresh(dir);
    struct stat st {};
    ASSERT_EQ(::stat(prog_.c_str(), &st), 0);
    mounts.served = st.st_dev;
    core::Rule rule = hash_rule("by-hash", core::Decision::kAllow, kBody);
    if (c.by_path) {
      rule.id = "by-path";
      rule.match = core::MatchPath{prog_};
    }
    arm(core::Mode::kEnforce, {rule});
    // Any read would fail, and a failed read allows unjudged: a deny shows nothing was read.
    FailingReadsFs fs;
    fs.fail_with = EIO;
    setup().options.fs = &fs;
    setup().options.mounts = &mounts;
    EXPECT_EQ(run(exec_of(prog_)), c.want);
    stop();
    auto evs = events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["image"]["unidentified"], "user_served");
    EXPECT_FALSE(evs[0]["subject"].contains("sha256_hex"));
    if (c.by_path) {
      EXPECT_EQ(evs[0]["rule_id"], "by-path");
    }
    disarm();
  }
}

// A judged exec's record names who ran it, read while the exec waited; an exec let through
// before anyone judged it carries no process (it may have moved on by the time it is recorded).
TEST_F(Decide, JudgedExecsNameTheirProcess) {
  struct Processes final : platform::ProcessReader {
    std::optional<platform::ProcessInfo> read(pid_t pid) override {
      asked = pid;
      return platform::ProcessInfo{1000, 1001, 41, "/usr/bin/bash"};
    }
    std::atomic<pid_t> asked{0};
  } processes;
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kDeny, kBody)});
  setup().options.processes = &processes;
  ExecMessage judged = exec_of(prog_, 30s, 1);
  judged.process.pid = 4242;
  EXPECT_EQ(run(std::move(judged)), AuthResult::kDeny);
  ExecMessage capped = exec_of(prog_, 30s, 2);
  capped.allowed_unjudged = exec::AllowedUnjudged::kDescriptorCap;
  (void)run(std::move(capped));
  stop();
  const auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0]["process"].dump(),
            R"({"login_uid":1001,"parent_exe":"/usr/bin/bash","pid":4242,"ppid":41,"uid":1000})");
  EXPECT_FALSE(evs[1].contains("process"));
  EXPECT_EQ(processes.asked.load(), 4242);
}

TEST_F(Decide, LiveExecsCarryTheEmptyPublisherNeverVerified) {
  core::Rule allow_unsigned;
  allow_unsigned.id = "unsigned";
  allow_unsigned.action = core::Decision::kAllow;
  allow_unsigned.match = core::MatchPublisher{""};
  arm(core::Mode::kEnforce, {allow_unsigned});
  EXPECT_EQ(run(exec_of(prog_)), AuthResult::kDeny);
  stop();
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["subject"]["publisher"], "");
  EXPECT_EQ(evs[0]["reason"], "default_deny");
}

// --max counts decided executables, not scripts; the done flag ends the run.
TEST_F(Decide, MaxCountsExecutablesAndSetsDone) {
  arm(core::Mode::kAudit, {}, false, false, 3);
  ExecMessage scripted = exec_of(prog_);
  exec::ExecFile script;
  script.path = prog_;
  script.status = status_of(prog_);
  scripted.script = script;
  scripted.target.reset();
  run(std::move(scripted));
  for (int i = 0; i < 2; ++i) run(exec_of(prog_));
  EXPECT_EQ(state().decided(), 2u);
  EXPECT_FALSE(state().done());
  run(exec_of(prog_));
  EXPECT_EQ(state().decided(), 3u);
  EXPECT_TRUE(state().done());
}

TEST_F(Decide, DroppedEventsAreLogged) {
  arm(core::Mode::kAudit);
  run(exec_of(prog_, 30s, 10));
  run(exec_of(prog_, 30s, 11));
  run(exec_of(prog_, 30s, 15));
  EXPECT_THAT(captured_.str(),
              HasSubstr("WARN tervak_enforcer::backend::enforce: fanotify dropped exec events "
                        "(allowed unjudged by the kernel) dropped=3"));
}

TEST_F(Decide, CandidatesOnlyInDryRunsAndCapped) {
  arm(core::Mode::kAudit);
  const std::string other = tmp_ / "other";
  write_file(other, "another program", 0755);
  {
    // Fill the table to the cap with keys that are not these programs.
    const std::shared_ptr<Recorder> recorder = state().view()->recorder;
    for (size_t i = 0; i + 1 < kMaxCandidates; ++i) {
      records::EnforcementEvent e;
      e.subject = {std::to_string(i), "x", std::nullopt};
      ASSERT_TRUE(recorder->observe_candidate(e));
    }
  }
  run(exec_of(prog_));  // the 65536th: recorded
  run(exec_of(prog_));  // known: counted
  run(exec_of(other));  // the 65537th: refused
  auto table = state().view()->recorder->take_candidates();
  EXPECT_EQ(table.size(), kMaxCandidates);
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& c) {
    return c.subject.path == prog_ && c.subject.sha256_hex == core::hex_encode(sha_of(kBody));
  });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->count, 2u);
  EXPECT_EQ(it->would_be, core::Decision::kDeny);
  EXPECT_FALSE(it->subject.publisher);
  EXPECT_THAT(
      captured_.str(),
      HasSubstr("learn candidate cap reached; not recording max=65536 path=\"" + other + "\""));
}

TEST_F(Decide, EnforcingCollectsNoCandidates) {
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kAllow, kBody)});
  run(exec_of(prog_));
  EXPECT_EQ(state().view()->recorder->candidate_count(), 0u);
}

// Once the run has closed, and for a request without a file, the answer is allow and nothing is
// recorded.
TEST_F(Decide, ClosedRunAndFilelessRequestsAllow) {
  arm(core::Mode::kEnforce, {hash_rule("r1", core::Decision::kDeny, kBody)});
  start();
  exec::ExecRequest fileless;
  EXPECT_EQ(decider_->decide(fileless), AuthResult::kAllow);
  ASSERT_TRUE(state().close());
  const exec::ExecFile file{prog_, false, status_of(prog_), -1, std::nullopt};
  exec::ExecRequest judged;
  judged.file = &file;
  judged.pid = 4242;
  judged.deadline_ns = testing::monotonic_now_ns() + 30'000'000'000;
  EXPECT_EQ(decider_->decide(judged), AuthResult::kAllow);
  stop();
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tervak::enforce
