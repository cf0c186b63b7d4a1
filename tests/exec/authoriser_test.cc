// The authoriser over the scripted exec source and a recording decider: scheduling, budgets,
// sequence gaps, requests, claims, and that every message is answered exactly once and released
// as often as retained.
#include "exec/authoriser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/exec_source_fake.h"

namespace tervak::exec {
namespace {

using namespace std::chrono_literals;
using testing::exec_message;
using testing::FakeExecAuth;

// What the decider was asked, copied out while the request's file was valid.
struct Record {
  std::string path;
  int64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t budget_ns = 0;  // left before the deadline when asked
  uint64_t dropped = 0;
  pid_t pid = 0;
  bool path_truncated = false;
  bool is_script = false;
  Unjudged unjudged = Unjudged::kNo;
  bool claimable = false;
};

struct Seen {
  std::string path;
  Record r;
  int fd;
};

// A decider that records every request and answers as the test's behaviour says (allow when
// none). Counts the calls, so a test can prove one call per file.
class RecordingDecider final : public ExecDecider {
 public:
  AuthResult decide(ExecRequest& req) override {
    Record r;
    if (req.file != nullptr) {
      r.path = req.file->path;
      r.dev = req.file->status.dev;
      r.ino = req.file->status.ino;
      r.size = req.file->status.size;
      r.mtime_ns = req.file->status.mtime_ns;
      r.ctime_ns = req.file->status.ctime_ns;
      r.path_truncated = req.file->path_truncated;
    }
    r.budget_ns = req.budget_ns(testing::monotonic_now_ns());
    r.dropped = req.dropped;
    r.pid = req.pid;
    r.is_script = req.is_script;
    r.unjudged = req.unjudged;
    r.claimable = req.claim != nullptr;
    std::function<int(const Record&)> behaviour;
    {
      std::lock_guard lock(mu);
      seen.push_back({r.path, r, req.file != nullptr ? req.file->fd : -1});
      behaviour = this->behaviour;
    }
    cv.notify_all();
    return !behaviour || behaviour(r) != 0 ? AuthResult::kAllow : AuthResult::kDeny;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  std::function<int(const Record&)> behaviour;
};

class AuthoriserFake : public ::testing::Test {
 protected:
  void TearDown() override {
    authoriser_->stop();
    authoriser_.reset();
    EXPECT_TRUE(fake_.all_answered_once());
  }

  RecordingDecider& rec() { return decider_; }
  void start() { ASSERT_TRUE(authoriser_->start(fake_.factory())); }
  void behave(std::function<int(const Record&)> f) {
    std::lock_guard lock(rec().mu);
    rec().behaviour = std::move(f);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(rec().mu);
    return rec().seen;
  }
  // Waits until `n` requests have been made.
  bool wait_seen(size_t n) {
    std::unique_lock lock(rec().mu);
    return rec().cv.wait_for(lock, 30s, [&] { return rec().seen.size() >= n; });
  }
  AuthResult answer(size_t index) {
    EXPECT_TRUE(fake_.wait_answered(index));
    auto c = fake_.counts(index);
    return c.answers.empty() ? AuthResult::kAllow : c.answers.front();
  }

  FakeExecAuth fake_;
  RecordingDecider decider_;
  std::unique_ptr<Authoriser> authoriser_ = std::make_unique<Authoriser>(decider_);
};

ExecMessage with_script(ExecMessage m, const std::string& script) {
  exec::ExecFile file;
  file.path = script;
  file.status = {7, 99, 10, 5, 6, 1000, 0644};
  m.script = file;
  return m;
}

TEST(AuthoriserStart, FailuresFromTheSourceAndNoSourceLeftOnFailure) {
  struct Case {
    std::optional<ClientFailure> failure;
    bool subscribe_fails;
    int code;
  } cases[] = {
      {std::nullopt, false, 0},
      {ClientFailure::kInvalidArgument, false, -1},
      {ClientFailure::kInternal, false, -2},
      {ClientFailure::kNotPrivileged, false, -4},
      {ClientFailure::kTooManyClients, false, -6},
      {std::nullopt, true, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeExecAuth fake;
    if (c.failure) fake.fail_creation(*c.failure);
    if (c.subscribe_fails) fake.fail_subscribe();
    RecordingDecider decider;
    Authoriser authoriser(decider);
    const auto started = authoriser.start(fake.factory());
    EXPECT_EQ(started ? 0 : static_cast<int>(started.error()), c.code);
    EXPECT_EQ(fake.client_alive(), c.code == 0);
    if (c.code == 0) {
      EXPECT_TRUE(fake.subscribed());
      EXPECT_EQ(fake.muted(), std::vector<pid_t>{getpid()});
      EXPECT_TRUE(authoriser.stop());
      EXPECT_TRUE(fake.unsubscribed());
    }
  }
}

TEST(AuthoriserStart, LabelsComeFromTheBundleIdentifier) {
  RecordingDecider decider;
  Authoriser authoriser(decider, "com.example.ext");
  EXPECT_EQ(authoriser.admit_label(), "com.example.ext.admit");
  EXPECT_EQ(authoriser.late_label(), "com.example.ext.late");
  EXPECT_EQ(authoriser.workers_label(), "com.example.ext");
  EXPECT_STREQ(kBundleId, TERVAK_BUNDLE_ID_FOR_TEST);
}

// Which files reach the callback, by os-allow, platform binary and script.
TEST_F(AuthoriserFake, WhatIsJudged) {
  struct Case {
    const char* name;
    int os_allow;
    bool script;
    std::vector<std::string> judged;  // paths, in callback order
    bool retained;
  } cases[] = {
      // The decision path applies the exemption itself (deny rules come first): every file is
      // handed to it.
      {"os-allow", 1, false, {"/bin/t"}, true},
      {"without os-allow", 0, false, {"/bin/t"}, true},
      {"script, then its interpreter", 0, true, {"/s.sh", "/bin/t"}, true},
      {"script, then its interpreter, under os-allow", 1, true, {"/s.sh", "/bin/t"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExecAuth fake;
    RecordingDecider decider;
    Authoriser authoriser(decider);
    ASSERT_TRUE(authoriser.start(fake.factory()));
    ExecMessage m = exec_message("/bin/t");
    if (c.script) m = with_script(m, "/s.sh");
    size_t i = fake.deliver(m);
    if (!c.retained) {
      // Answered before the handler returned, never queued.
      EXPECT_EQ(fake.counts(i).answers, std::vector<AuthResult>{AuthResult::kAllow});
    }
    ASSERT_TRUE(fake.wait_settled());
    EXPECT_EQ(fake.counts(i).retains, c.retained ? 1 : 0);
    std::vector<std::string> paths;
    for (const auto& s : decider.seen) {
      paths.push_back(s.path);
      EXPECT_EQ(s.r.is_script, s.path == "/s.sh");
    }
    EXPECT_EQ(paths, c.judged);
    authoriser.stop();
    EXPECT_TRUE(fake.all_answered_once());
  }
}

TEST_F(AuthoriserFake, DeniedScriptDeniesWithoutJudgingTheInterpreter) {
  start();
  behave([](const Record& r) { return r.is_script ? 0 : 1; });
  size_t i = fake_.deliver(with_script(exec_message("/bin/sh"), "/tmp/evil.sh"));
  EXPECT_EQ(answer(i), AuthResult::kDeny);
  ASSERT_TRUE(fake_.wait_settled());
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].path, "/tmp/evil.sh");

  // An allowed script with a denied interpreter: both judged, denied.
  behave([](const Record& r) { return r.is_script ? 1 : 0; });
  size_t j = fake_.deliver(with_script(exec_message("/bin/sh"), "/tmp/ok.sh"));
  EXPECT_EQ(answer(j), AuthResult::kDeny);
  ASSERT_TRUE(fake_.wait_settled());
  EXPECT_EQ(seen().size(), 3u);
}

TEST_F(AuthoriserFake, SequenceGapsCountDropped) {
  start();
  size_t a = fake_.deliver(exec_message("/a", 30s, 10));
  size_t b = fake_.deliver(exec_message("/b", 30s, 11));
  size_t c = fake_.deliver(exec_message("/c", 30s, 15));
  // A gap before a script exec travels with the script's record only.
  size_t d = fake_.deliver(with_script(exec_message("/d", 30s, 20), "/d.sh"));
  // Before the message version with sequence numbers, nothing is counted.
  ExecMessage old = exec_message("/e", 30s, 100);
  old.version = 1;
  size_t e = fake_.deliver(old);
  for (size_t i : {a, b, c, d, e}) answer(i);
  ASSERT_TRUE(fake_.wait_settled());
  std::map<std::string, uint64_t> dropped;
  for (const auto& s : seen()) dropped[s.path] = s.r.dropped;
  EXPECT_EQ(dropped, (std::map<std::string, uint64_t>{
                         {"/a", 0}, {"/b", 0}, {"/c", 3}, {"/d.sh", 4}, {"/d", 0}, {"/e", 0}}));
}

// With every worker busy, admission waits at most half of the time beyond the 2-second reserve,
// then answers allow and the exec is recorded late as unjudged.
TEST_F(AuthoriserFake, AdmissionWaitsAtMostHalfBeyondTheReserve) {
  start();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  behave([&](const Record& r) {
    if (std::string(r.path).starts_with("/busy")) {
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    }
    return 0;
  });
  std::vector<size_t> busy;
  for (int i = 0; i < kWorkerSlots; ++i) {
    busy.push_back(fake_.deliver(exec_message("/busy" + std::to_string(i), 60s)));
  }
  ASSERT_TRUE(wait_seen(kWorkerSlots));

  const uint64_t before = testing::monotonic_now_ns();
  ExecMessage m = exec_message("/queued", 2500ms);
  const uint64_t deadline = m.deadline_ns;
  size_t q = fake_.deliver(m);
  ASSERT_TRUE(fake_.wait_answered(q));
  auto counts = fake_.counts(q);
  EXPECT_EQ(counts.answers, std::vector<AuthResult>{AuthResult::kAllow});
  // It did wait for a slot (0.25 s), and answered well before what a longer wait would take.
  EXPECT_GE(counts.answered_at_ns - before, 200'000'000u);
  EXPECT_LT(counts.answered_at_ns, deadline - 1'500'000'000u);
  for (size_t i : busy) EXPECT_TRUE(fake_.counts(i).answers.empty());

  ASSERT_TRUE(wait_seen(kWorkerSlots + 1));
  Seen late = seen().back();
  EXPECT_EQ(late.path, "/queued");
  EXPECT_EQ(late.r.unjudged, Unjudged::kQueueTimeout);
  EXPECT_LE(late.r.budget_ns, 2'250'000'000u);

  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  for (size_t i : busy) EXPECT_EQ(answer(i), AuthResult::kDeny);
  ASSERT_TRUE(fake_.wait_settled());
}

TEST_F(AuthoriserFake, UnderOneSecondLeftIsAllowedAndRecordedUnjudged) {
  start();
  behave([](const Record&) { return 0; });  // would deny, were it judged
  struct Case {
    const char* path;
    std::chrono::nanoseconds left;
  } cases[] = {{"/soon", 500ms}, {"/past", -1s}, {"/script-soon", 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExecMessage m = exec_message(c.path, 0ns);
    m.deadline_ns = static_cast<uint64_t>(static_cast<int64_t>(m.deadline_ns) + c.left.count());
    if (std::string(c.path).starts_with("/script")) m = with_script(m, "/x.sh");
    size_t i = fake_.deliver(m);
    EXPECT_EQ(answer(i), AuthResult::kAllow);
  }
  ASSERT_TRUE(fake_.wait_settled());
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);  // one late record each; for the script exec, the script's
  for (const auto& r : s) {
    EXPECT_EQ(r.r.unjudged, Unjudged::kQueueTimeout) << r.path;
    EXPECT_LT(r.r.budget_ns, 1'000'000'000u) << r.path;
  }
  auto script = std::find_if(s.begin(), s.end(), [](const Seen& r) { return r.path == "/x.sh"; });
  ASSERT_NE(script, s.end());
  EXPECT_TRUE(script->r.is_script);
}

// Stopping lets every exec go, and says so: each is handed over once more to be recorded.
TEST_F(AuthoriserFake, AfterStopExecsAreAllowedAndRecordedUnjudged) {
  start();
  behave([](const Record&) { return 0; });
  EXPECT_TRUE(authoriser_->stop());
  EXPECT_TRUE(fake_.unsubscribed());
  size_t i = fake_.deliver(exec_message("/after"));
  EXPECT_EQ(fake_.counts(i).answers, std::vector<AuthResult>{AuthResult::kAllow});
  ASSERT_TRUE(wait_seen(1));
  ASSERT_TRUE(fake_.wait_settled());
  EXPECT_EQ(seen()[0].path, "/after");
  EXPECT_EQ(seen()[0].r.unjudged, Unjudged::kStopping);
}

// One user flooding the workers gets at most half of them while another user waits.
TEST_F(AuthoriserFake, OneUserHoldsAtMostHalfTheWorkersWhileOthersWait) {
  start();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int releases = 0;  // flood callbacks allowed to finish
  behave([&](const Record& r) {
    if (std::string(r.path).starts_with("/other")) return 1;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return releases > 0; });
    --releases;
    return 1;
  });
  auto let_finish = [&](int n) {
    {
      std::lock_guard lock(gate_mu);
      releases += n;
    }
    gate_cv.notify_all();
  };
  std::vector<size_t> flood;
  for (int i = 0; i < 2 * kWorkerSlots; ++i) {
    ExecMessage m = exec_message("/flood" + std::to_string(i), 60s);
    m.process.uid = 65534;
    flood.push_back(fake_.deliver(std::move(m)));
  }
  // With nobody else waiting, the flood may take every slot.
  ASSERT_TRUE(wait_seen(kWorkerSlots));
  ExecMessage other = exec_message("/other", 60s);
  other.process.uid = 0;
  const size_t o = fake_.deliver(std::move(other));
  // The first slot freed goes to the other user, although the flood's next exec came earlier.
  let_finish(1);
  EXPECT_EQ(answer(o), AuthResult::kAllow);
  auto s = seen();
  ASSERT_GE(s.size(), static_cast<size_t>(kWorkerSlots + 1));
  EXPECT_EQ(s[kWorkerSlots].path, "/other");
  let_finish(2 * kWorkerSlots);
  for (size_t i : flood) EXPECT_EQ(answer(i), AuthResult::kAllow);
  ASSERT_TRUE(fake_.wait_settled());
}

// The loader the kernel opens for a program just allowed belongs to that program's start; the
// loader run as a program of its own (or by another process) is judged like any file.
TEST_F(AuthoriserFake, TheLoaderOfAnAllowedProgramIsNotJudgedAgain) {
  start();
  behave([](const Record& r) { return std::string(r.path) == "/bin/prog" ? 1 : 0; });
  auto loader_exec = [](pid_t pid) {
    ExecMessage m = exec_message("/lib/ld-linux-x86-64.so.2");
    m.process.pid = pid;
    m.target->executable.status.dev = 7;
    m.target->executable.status.ino = 555;
    return m;
  };
  ExecMessage prog = exec_message("/bin/prog");
  prog.process.pid = 100;
  prog.target->executable.interpreter = exec::FileId{7, 555};
  EXPECT_EQ(answer(fake_.deliver(prog)), AuthResult::kAllow);
  // Another process's loader: judged (and denied here).
  EXPECT_EQ(answer(fake_.deliver(loader_exec(200))), AuthResult::kDeny);
  // The program's own: allowed with it, unjudged.
  EXPECT_EQ(answer(fake_.deliver(loader_exec(100))), AuthResult::kAllow);
  // Once only: the same process running the loader again is judged.
  EXPECT_EQ(answer(fake_.deliver(loader_exec(100))), AuthResult::kDeny);
  ASSERT_TRUE(fake_.wait_settled());
  std::vector<std::string> judged;
  for (const auto& seen_one : seen()) judged.push_back(seen_one.path);
  EXPECT_EQ(judged, (std::vector<std::string>{"/bin/prog", "/lib/ld-linux-x86-64.so.2",
                                              "/lib/ld-linux-x86-64.so.2"}));
}

TEST_F(AuthoriserFake, RecordFields) {
  start();
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);

  ExecMessage m = exec_message("/bin/prog");
  m.process.pid = 111;
  m.target->pid = 222;
  m.target->executable.fd = devnull;
  m = with_script(m, "/bin/run.sh");
  answer(fake_.deliver(m));
  ASSERT_TRUE(fake_.wait_settled());
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  // The script's request carries the script file, never the executable's descriptor.
  EXPECT_EQ(s[0].path, "/bin/run.sh");
  EXPECT_EQ(s[0].r.ino, 99u);
  EXPECT_EQ(s[0].fd, -1);
  const Record& r = s[1].r;
  EXPECT_EQ(s[1].path, "/bin/prog");
  EXPECT_EQ(s[1].fd, devnull);
  EXPECT_EQ(r.dev, 7);
  EXPECT_EQ(r.ino, 1234u);
  EXPECT_EQ(r.size, 4096);
  EXPECT_EQ(r.mtime_ns, 1'000'000'001);
  EXPECT_EQ(r.ctime_ns, 2'000'000'002);
  EXPECT_EQ(r.pid, 111);  // the process performing the exec
  EXPECT_GT(r.budget_ns, 0u);
  EXPECT_LE(r.budget_ns, 30'000'000'000u);
  EXPECT_FALSE(r.path_truncated || r.is_script);
  EXPECT_EQ(r.unjudged, Unjudged::kNo);
  EXPECT_TRUE(r.claimable);
  ::close(devnull);
}

TEST_F(AuthoriserFake, LongPaths) {
  start();
  struct Case {
    size_t path_len;
    bool flagged;
    size_t want_path_len;
    bool want_truncated;
  } cases[] = {
      {4095, false, 4095, false},
      {4096, false, 4095, true},
      {5000, false, 4095, true},
      {20, true, 20, true},
  };
  for (const auto& c : cases) {
    ExecMessage m = exec_message("/" + std::string(c.path_len - 1, 'p'));
    m.target->executable.path_truncated = c.flagged;
    answer(fake_.deliver(m));
  }
  ASSERT_TRUE(fake_.wait_settled());
  auto s = seen();
  ASSERT_EQ(s.size(), std::size(cases));
  for (size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(cases[i].path_len);
    EXPECT_EQ(s[i].path.size(), cases[i].want_path_len);
    EXPECT_EQ(s[i].path, ("/" + std::string(cases[i].path_len - 1, 'p')).substr(0, 4095));
    EXPECT_EQ(s[i].r.path_truncated, cases[i].want_truncated);
  }
}

// Many execs of every kind at once, slow and quick callbacks, then a stop in the middle of it:
// each message is answered exactly once and released exactly as often as it was retained.
TEST_F(AuthoriserFake, StormAnswersAndReleasesEveryMessageOnce) {
  start();
  behave([](const Record& r) {
    if (r.ino % 7 == 0) std::this_thread::sleep_for(2ms);
    return r.ino % 3 == 0 ? 0 : 1;
  });
  for (int i = 0; i < 400; ++i) {
    ExecMessage m = exec_message("/storm/" + std::to_string(i), i % 11 == 0 ? 500ms : 30s,
                                 static_cast<uint64_t>(i + i / 50));
    m.target->executable.status.ino = static_cast<uint64_t>(i);
    if (i % 4 == 0) m = with_script(m, "/storm/s" + std::to_string(i));
    if (i == 300) authoriser_->stop(0ns);
    fake_.deliver(m);
  }
  ASSERT_TRUE(fake_.wait_settled());
  EXPECT_TRUE(authoriser_->stop());
  for (size_t i = 0; i < fake_.delivered(); ++i) {
    auto c = fake_.counts(i);
    ASSERT_EQ(c.answers.size(), 1u) << i;
    if (i >= 300) {
      EXPECT_EQ(c.answers[0], AuthResult::kAllow) << i;
    }
  }
}

// One request per file of each event, and the answer claimed before the deadline is the one the
// deadline gives; a deadline that came first makes the claim fail, and the exec was allowed.
TEST(AuthoriserDecider, OneCallPerFileAndTheClaimedAnswerAtTheDeadline) {
  struct Case {
    const char* name;
    bool deadline_before_claim;
    AuthResult wanted;
    bool claimed;
    AuthResult answered;
  } cases[] = {
      {"claimed, then the deadline", false, AuthResult::kDeny, true, AuthResult::kDeny},
      {"the deadline, then the claim", true, AuthResult::kDeny, false, AuthResult::kAllow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeExecAuth fake;
    // Plays the kernel's deadline from inside the decision, around the claim.
    class DeadlineDecider final : public ExecDecider {
     public:
      DeadlineDecider(FakeExecAuth& fake, const Case& c) : fake_(fake), c_(c) {}
      AuthResult decide(ExecRequest& req) override {
        ++calls;
        if (req.claim == nullptr) return AuthResult::kAllow;
        if (c_.deadline_before_claim) (void)fake_.answer_at_deadline(0);
        claimed = req.claim->claim(c_.wanted);
        if (!c_.deadline_before_claim) (void)fake_.answer_at_deadline(0);
        return c_.wanted;
      }
      std::atomic<int> calls{0};
      std::atomic<bool> claimed{false};

     private:
      FakeExecAuth& fake_;
      const Case& c_;
    } decider(fake, c);
    Authoriser authoriser(decider);
    ASSERT_TRUE(authoriser.start(fake.factory()));
    const size_t i = fake.deliver(with_script(exec_message("/bin/sh"), "/s.sh"));
    ASSERT_TRUE(fake.wait_answered(i));
    ASSERT_TRUE(fake.wait_settled());
    EXPECT_TRUE(authoriser.stop());
    // A denied script ends the event: its interpreter is not asked about.
    EXPECT_EQ(decider.calls.load(), c.wanted == AuthResult::kDeny ? 1 : 2);
    EXPECT_EQ(decider.claimed.load(), c.claimed);
    const auto counts = fake.counts(i);
    EXPECT_EQ(counts.answers, std::vector<AuthResult>{c.answered});
    EXPECT_TRUE(counts.at_deadline);
    EXPECT_TRUE(fake.all_answered_once());
  }
}

}  // namespace
}  // namespace tervak::exec
