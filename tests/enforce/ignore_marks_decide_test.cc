// Which allowed execs the kernel is told to stop asking about (ignore marks): the choice itself,
// as a table over the facts, and the decision path that makes it, through the authoriser over the
// scripted exec source with a model of the group's marks: only the host's own program allowed
// without a record while the hook is there, and never from a judgement a policy adopted
// meanwhile has overtaken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "enforce/decider.h"
#include "enforce/ignore_choice.h"
#include "eventlog/event_log.h"
#include "exec/authoriser.h"
#include "exec/ignore_marks.h"
#include "ident/package_index.h"
#include "support/exec_source_fake.h"
#include "support/fanotify_marks_model.h"
#include "support/temp_dir.h"

namespace tervak::enforce {
namespace {

using namespace std::chrono_literals;
using exec::AuthResult;

// The cast to 64 bits comes before the multiplication, so the product does not depend on the width
// of time_t. {1, 2} gives 1'000'000'002.
int64_t stamp_ns_of(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The braces fill FileStatus by position, and the two times share a type, so swapping them would
// still compile. The table and deliver() both build the status at exec time through here.
exec::FileStatus kernel_status_of(const struct stat& st) {
  return {static_cast<int64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          stamp_ns_of(st.st_mtim),
          stamp_ns_of(st.st_ctim),
          st.st_uid,
          st.st_mode};
}

core::Rule rule_of(const char* id, core::Decision action, core::Match match,
                   core::Surface surface = core::Surface::kExec) {
  core::Rule r;
  r.id = id;
  r.action = action;
  r.match = std::move(match);
  r.surface = surface;
  return r;
}

// The host's own program, allowed by the exemption with no record, qualifies; each case changes
// one fact, and the answer says whether a mark may still be made.
TEST(IgnoreChoice, OnlyVouchedContentsThatNoPathCouldAnswerOtherwise) {
  const std::string path = "/usr/bin/tool";
  // The baseline passes every check: a regular file, root's, one link, and 0755 & 022 is 0. Each
  // case works on a copy of it, so no change leaks into the next.
  struct stat base {};
  base.st_dev = 8;
  base.st_ino = 77;
  base.st_mode = S_IFREG | 0755;
  base.st_nlink = 1;
  base.st_uid = 0;
  base.st_size = 4096;
  base.st_mtim = {1, 2};
  base.st_ctim = {3, 4};
  struct Case {
    const char* name;
    std::function<void(ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat&, RulePath&,
                       std::vector<core::Rule>&)>
        change;
    bool may;
  };
  // The trailing auto&... lets a lambda name only the facts it touches and still convert to the
  // six-parameter std::function; this one touches none.
  const auto none = [](auto&...) {};
  const Case cases[] = {
      {"the host's program, allowed unrecorded", none, true},
      {"not exempt (judged by the policy)",
       [](ExamOutcome& o, auto&...) {
         // The baseline outcome is the same value with true in second place, so only the exemption
         // differs.
         o = Identified{{}, false};
       },
       false},
      {"exempt but not identified (no digest for the deny rules)",
       [](ExamOutcome& o, auto&...) { o = OsAllowed{}; }, false},
      {"recorded (a deny rule matched, the run observing)",
       [](ExamOutcome&, ExecAnswer& a, auto&...) { a.event.emplace(); }, false},
      {"denied", [](ExamOutcome&, ExecAnswer& a, auto&...) { a.allow = false; }, false},
      {"a script", [](ExamOutcome&, ExecAnswer&, IgnoreFacts& f, auto&...) { f.is_script = true; },
       false},
      {"a path the agent's view does not confirm",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts& f, auto&...) { f.path_is_file = false; }, false},
      {"a path rules cannot use",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat&, RulePath& p, auto&) {
         p.usable = false;
       },
       false},
      {"a second link",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat& st, auto&...) { st.st_nlink = 2; },
       false},
      {"not root's",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat& st, auto&...) { st.st_uid = 1000; },
       false},
      {"group-writable",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat& st, auto&...) {
         // 0755 becomes 0775; the next case sets the other-write bit alone and gives 0757, so each
         // bit must refuse the mark by itself.
         st.st_mode |= 020;
       },
       false},
      {"other-writable",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat& st, auto&...) {
         st.st_mode |= 002;
       },
       false},
      {"not a regular file",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat& st, auto&...) {
         // The permission bits stay 0755, so the refusal can only come from the file type.
         st.st_mode = S_IFDIR | 0755;
       },
       false},
      {"changed since the exec (size)",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat& st, auto&...) { st.st_size += 1; },
       false},
      {"changed since the exec (status change)",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat& st, auto&...) {
         // One nanosecond is enough: the status at exec holds 3'000'000'004 and the file now gives
         // 3'000'000'005.
         st.st_ctim.tv_nsec += 1;
       },
       false},
      {"another inode than the exec's",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat& st, auto&...) { st.st_ino += 1; },
       false},
      {"an allow rule names its path",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat&, RulePath&,
          std::vector<core::Rule>& rules) {
         // The rule would give the same answer as the exemption, and still no mark may be made:
         // the mark is held against the inode, while the rule speaks of a path.
         rules.push_back(rule_of("tools", core::Decision::kAllow, core::MatchPath{"/usr/bin/*"}));
       },
       false},
      {"a deny rule names its path",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat&, RulePath&,
          std::vector<core::Rule>& rules) {
         // kBoth takes in execs. The last case uses the same pattern for writes alone, and there
         // the mark stays allowed.
         rules.push_back(rule_of("no-tool", core::Decision::kDeny, core::MatchPath{"/usr/**"},
                                 core::Surface::kBoth));
       },
       false},
      {"path rules naming other paths, or only writes",
       [](ExamOutcome&, ExecAnswer&, IgnoreFacts&, struct stat&, RulePath&,
          std::vector<core::Rule>& rules) {
         rules.push_back(rule_of("opt", core::Decision::kDeny, core::MatchPath{"/opt/**"}));
         rules.push_back(rule_of("writes", core::Decision::kDeny, core::MatchPath{"/usr/**"},
                                 core::Surface::kWrite));
         rules.push_back(rule_of("any", core::Decision::kAllow, core::MatchAny{}));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExamOutcome outcome = Identified{{}, true};
    ExecAnswer answer;
    struct stat now = base;
    // Taken from base and not from the copy, so a case that edits the copy makes the file differ
    // from what the exec saw.
    const exec::FileStatus at_exec = kernel_status_of(base);
    RulePath rule_path{path, true};
    std::vector<core::Rule> rules;
    IgnoreFacts facts;
    facts.outcome = &outcome;
    facts.answer = &answer;
    facts.path = &rule_path;
    facts.path_is_file = true;
    facts.at_exec = &at_exec;
    facts.now = &now;
    // The facts hold pointers to the locals above, so edits made now are still seen by may_ignore.
    // The rules are different: they are moved into the policy afterwards, so the change has to run
    // first.
    c.change(outcome, answer, facts, now, rule_path, rules);
    core::PolicyDoc policy;
    policy.mode = core::Mode::kEnforce;
    policy.rules = std::move(rules);
    EXPECT_EQ(may_ignore(facts, policy), c.may);
  }
}

// Holds the first read of the file's contents until the test lets it go.
class HeldReadFs : public platform::ForwardingFs {
 public:
  HeldReadFs() : ForwardingFs(platform::real_fs()) {}
  Result<size_t> read(int fd, std::span<std::byte> buf) override {
    {
      std::unique_lock lock(mu_);
      // The exchange sets the flag and returns its old value, so only the first reader waits.
      // Later reads go straight through, even while the first is still held.
      if (!std::exchange(entered_, true)) {
        cv_.notify_all();
        // The predicate covers a let_go() that came before the read: open_ is then already true
        // and nothing blocks. The wait releases the mutex, which let_go() needs.
        cv_.wait(lock, [&] { return open_; });
      }
    }
    // Outside the locked scope, so the real read never runs with the mutex held.
    return ForwardingFs::read(fd, buf);
  }
  // Returns false if no read has arrived within 30 seconds, so a test fails instead of hanging
  // here.
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return entered_; });
  }
  void let_go() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// The decision path under --os-allow over the fake source, its group's marks modelled; the hook
// is there unless a case says otherwise.
class DecideIgnore : public ::testing::Test {
 protected:
  static constexpr char kProgram[] = "/usr/bin/true";

  void SetUp() override {
    struct stat st {};
    // These are conditions the table above refuses a mark for, so on a host where the program
    // breaks one of them the expected marks could not appear.
    if (::stat(kProgram, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0 ||
        st.st_nlink != 1) {
      GTEST_SKIP() << kProgram << " is not a root-owned, non-writable file of one link here";
    }
    ino_ = st.st_ino;
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    // Registered before any start(), so the marks the source is handed are attached to the
    // modelled group and not to a real one.
    fake_.on_attach_ignore_marks(
        [this](exec::IgnoreMarks& m) { m.attach(kernel_, testing::FanotifyMarksModel::kGroup); });
  }
  void TearDown() override {
    // The pointer is null when SetUp skipped, as TearDown runs even then.
    if (authoriser_) authoriser_->stop();
    authoriser_.reset();
    EXPECT_TRUE(fake_.all_answered_once());
  }

  // Builds the whole chain and may be called again within a test, but the caller must first stop
  // and reset the authoriser, which refers to the decider and marks replaced here.
  void start(std::vector<core::Rule> rules, bool observe = false, bool hook = true) {
    core::PolicyDoc p;
    p.policy_id = "marks";
    p.version = 1;
    p.mode = core::Mode::kEnforce;
    // With deny as the default, an allowed run has to come from the exemption, a rule or
    // observing, never from the policy's fallback.
    p.default_decision = core::Decision::kDeny;
    p.rules = std::move(rules);
    EnforceOptions options;
    options.observe = observe;
    options.os_allow = true;
    options.own_pid = ::getpid();
    options.fs = fs_;
    // Dropped in the reverse of the order they are built, since the decider refers to the state
    // and the marks are made from its generation.
    decider_.reset();
    marks_.reset();
    state_.reset();
    auto log = eventlog::open_log(data_, {}, 0);
    ASSERT_TRUE(log) << log.error().one_line();
    state_ = std::make_unique<Enforcement>(std::move(p), std::move(*log), 0, store_, options);
    marks_ = std::make_unique<exec::IgnoreMarks>(state_->generation());
    // Looks marks_ up when called, so the state can be given the callback once and each adoption
    // flushes the current marks.
    state_->on_advance([this] { ASSERT_TRUE(marks_->flush()); });
    state_->set_native_hook_active(hook);
    if (hook) {
      ASSERT_TRUE(marks_->set_enabled(true, &witness_));
    }
    decider_ = std::make_unique<Decider>(*state_);
    authoriser_ = std::make_unique<exec::Authoriser>(*decider_);
    // A bare pointer: the fixture keeps ownership, so marks_ must outlive the authoriser's use of
    // it.
    authoriser_->set_ignore_marks(marks_.get());
    ASSERT_TRUE(authoriser_->start(fake_.factory()));
  }

  // One exec of the program, carrying a descriptor of it as the kernel's event does (or none).
  size_t deliver(bool with_fd = true) {
    exec::ExecMessage m = testing::exec_message(kProgram);
    struct stat st {};
    EXPECT_EQ(::stat(kProgram, &st), 0);
    m.target->executable.status = kernel_status_of(st);
    if (with_fd) {
      // The message carries only the number, so the descriptor stays open until the fixture's
      // destructor closes it.
      fds_.push_back(::open(kProgram, O_RDONLY | O_CLOEXEC));
      m.target->executable.fd = fds_.back();
    }
    return fake_.deliver(std::move(m));
  }
  AuthResult run(bool with_fd = true) {
    const size_t i = deliver(with_fd);
    EXPECT_TRUE(fake_.wait_answered(i));
    // Callers look at the marks as soon as this returns, so the answer alone is not enough to wait
    // for.
    EXPECT_TRUE(fake_.wait_settled());
    return fake_.counts(i).answers.at(0);
  }
  size_t records() {
    return testing::lines_of(testing::exists(data_ + "/events.log")
                                 ? testing::read_file(data_ + "/events.log")
                                 : std::string())
        .size();
  }
  std::shared_ptr<const core::IndexedPolicy> policy_with(std::vector<core::Rule> rules) {
    core::PolicyDoc p;
    p.policy_id = "marks";
    p.version = 2;
    p.mode = core::Mode::kEnforce;
    p.default_decision = core::Decision::kDeny;
    p.rules = std::move(rules);
    return std::make_shared<const core::IndexedPolicy>(std::move(p));
  }
  // The digest is taken from the host's own copy at run time, so the rule matches whatever build
  // is installed. A path rule would not serve, since it rules out the mark by itself.
  core::Rule deny_program() {
    const std::string body = testing::read_file(kProgram);
    return rule_of("no-true", core::Decision::kDeny,
                   core::MatchHash{core::sha256(
                       std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()))});
  }

  ~DecideIgnore() override {
    for (int fd : fds_) ::close(fd);
  }

  testing::TempDir dir_;
  std::string data_ = dir_ / "data";
  ino_t ino_ = 0;
  platform::Fs* fs_ = &platform::real_fs();
  testing::FakeExecAuth fake_;
  testing::FanotifyMarksModel kernel_;
  testing::WitnessModel witness_;
  GuardedStore store_;
  // Members are destroyed in reverse order, so the authoriser goes before the decider, marks and
  // state, and all of them before the store, the models and the source. Keep this order.
  std::unique_ptr<Enforcement> state_;
  std::unique_ptr<exec::IgnoreMarks> marks_;
  std::unique_ptr<Decider> decider_;
  std::unique_ptr<exec::Authoriser> authoriser_;
  std::vector<int> fds_;
};

TEST_F(DecideIgnore, TheHostsProgramAllowedUnrecordedIsMarkedAndNothingElseIs) {
  struct Case {
    const char* name;
    std::vector<core::Rule> rules;
    bool observe;
    bool hook;
    bool with_fd;
    AuthResult answer;
    bool marked;
  };
  const Case cases[] = {
      {"allowed by the exemption, the hook there", {}, false, true, true, AuthResult::kAllow, true},
      {"no hook: no mark", {}, false, false, true, AuthResult::kAllow, false},
      {"no descriptor to name the inode by", {}, false, true, false, AuthResult::kAllow, false},
      {"denied by a rule on its digest",
       {deny_program()},
       false,
       true,
       true,
       AuthResult::kDeny,
       false},
      {"a deny rule's match recorded, the run observing",
       {deny_program()},
       true,
       true,
       true,
       AuthResult::kAllow,
       false},
      {"a path rule names it",
       {rule_of("true", core::Decision::kAllow, core::MatchPath{kProgram})},
       false,
       true,
       true,
       AuthResult::kAllow,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.rules, c.observe, c.hook);
    EXPECT_EQ(run(c.with_fd), c.answer);
    // The modelled kernel and the witness must agree in every case: a mark in one alone fails.
    EXPECT_EQ(kernel_.ignored(ino_), c.marked);
    EXPECT_EQ(witness_.holds(ino_), c.marked);
    authoriser_->stop();
    authoriser_.reset();
    // The models outlive each case. Without this flush the mark from the first case would still be
    // there in the second, which expects none.
    ASSERT_TRUE(marks_->flush());
  }
}

// A policy adopted while an exec of the program is being examined (under the old policy, which
// had nothing against it) advances the generation and flushes; the judgement then finishing
// leaves no mark behind, so the new policy's deny rule answers the next start.
TEST_F(DecideIgnore, APolicyAdoptedDuringTheJudgementLeavesNoMark) {
  HeldReadFs held;
  // Has to be set before start(), which copies the pointer into the options.
  fs_ = &held;
  start({});
  const size_t first = deliver();
  ASSERT_TRUE(held.wait_entered());
  std::shared_ptr<const core::IndexedPolicy> fresh = policy_with({deny_program()});
  std::shared_ptr<const ident::PackageIndex> same;
  // The exec is still held in its read, so this flush finds no mark of its to remove. What keeps a
  // late mark out is the generation having moved on.
  ASSERT_TRUE(state_->adopt(fresh, same));
  held.let_go();
  ASSERT_TRUE(fake_.wait_answered(first));
  ASSERT_TRUE(fake_.wait_settled());
  EXPECT_EQ(fake_.counts(first).answers.at(0), AuthResult::kAllow) << "judged by the old policy";
  EXPECT_FALSE(kernel_.ignored(ino_));
  // Shows that the mark was attempted and turned down as stale, not that the path never reached
  // it.
  EXPECT_EQ(marks_->counts().stale, 1u);
  EXPECT_EQ(run(), AuthResult::kDeny);
}

// An adoption flushes what earlier judgements marked, and the next judgement marks again.
TEST_F(DecideIgnore, AnAdoptionFlushesAndTheNextStartIsJudgedAgain) {
  start({});
  EXPECT_EQ(run(), AuthResult::kAllow);
  ASSERT_TRUE(kernel_.ignored(ino_));
  std::shared_ptr<const core::IndexedPolicy> fresh = policy_with({});
  std::shared_ptr<const ident::PackageIndex> same;
  ASSERT_TRUE(state_->adopt(fresh, same));
  // No exec has run since the adoption, so the flush alone removed the mark from both models.
  EXPECT_FALSE(kernel_.ignored(ino_));
  EXPECT_FALSE(witness_.holds(ino_));
  EXPECT_EQ(run(), AuthResult::kAllow);
  EXPECT_TRUE(kernel_.ignored(ino_));
  // A rebuilt package index may trust other contents: it flushes as a policy does.
  std::shared_ptr<const core::IndexedPolicy> no_policy;
  // Built over the test's temporary directory, so it is an index other than the one in use; the
  // policy pointer is left null to adopt the index alone.
  std::shared_ptr<const ident::PackageIndex> rebuilt =
      ident::build_package_index(platform::real_fs(), dir_.path());
  ASSERT_TRUE(state_->adopt(no_policy, rebuilt));
  EXPECT_FALSE(kernel_.ignored(ino_));
  EXPECT_EQ(records(), 0u) << "the host's own program is never recorded";
}

}  // namespace
}  // namespace tervak::enforce
