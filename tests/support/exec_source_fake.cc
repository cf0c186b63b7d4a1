/*
 * Plays an exec-authorisation source in memory and records what a handler does with each message.
 * The factory makes a client, subscribing opens the way to it, and a delivery stores the message
 * as an entry before running the handler on the calling thread. The handler calls back into the
 * client, which finds the entry again from the message reference and updates its counts. Client
 * and fake share one mutex, and a condition variable wakes waiting tests when an answer or a
 * release comes in. Callbacks supplied by the test run with that mutex free, so they may call back
 * into the fake.
 */
#include "support/exec_source_fake.h"

#include <sys/eventfd.h>
#include <time.h>

#include <utility>

namespace tervak::testing {

using exec::AuthResult;
using exec::ExecAuthClient;
using exec::ExecMessage;

// Message deadlines and answer times both come from this clock, so a test can compare them
// directly. For example, 2 s and 5 ns give 2000000005.
uint64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The deadline is stored as an absolute time. A negative `deadline_in` also works: the unsigned
// addition wraps round to a moment before now, giving a message that is already overdue.
ExecMessage exec_message(const std::string& path, std::chrono::nanoseconds deadline_in,
                         uint64_t seq) {
  ExecMessage m;
  m.version = exec::kVersionSequence;
  m.deadline_ns = monotonic_now_ns() + static_cast<uint64_t>(deadline_in.count());
  m.seq_num = seq;
  m.event_type = exec::ExecEventType::kAuthExec;
  m.process.pid = 4242;
  exec::ExecProcess target;
  target.pid = 4242;
  target.executable.path = path;
  target.executable.status = {7, 1234, 4096, 1'000'000'001, 2'000'000'002, 0, 0755};
  m.target = std::move(target);
  return m;
}

// Deriving from the message lets the handler receive a plain message reference that can be cast
// back to its entry, without a lookup table.
struct FakeExecAuth::Entry : ExecMessage {
  explicit Entry(ExecMessage m) : ExecMessage(std::move(m)) {}
  Counts counts;
};

class FakeExecAuth::Client final : public ExecAuthClient {
 public:
  Client(FakeExecAuth& fake, Handler handler) : fake_(fake), handler_(std::move(handler)) {}
  // Clearing the pointer under the lock makes later deliveries take the path without a client
  // instead of calling a destroyed one.
  ~Client() override {
    std::lock_guard lock(fake_.mu_);
    fake_.client_ = nullptr;
  }

  Result<void> subscribe() override {
    std::lock_guard lock(fake_.mu_);
    // The exchange uses the failure up: this call fails and leaves `subscribed_` false, and a
    // second attempt succeeds.
    if (std::exchange(fake_.fail_subscribe_, false)) return fail("subscribe refused");
    fake_.subscribed_ = true;
    return {};
  }
  Result<void> unsubscribe() override {
    std::lock_guard lock(fake_.mu_);
    // `subscribed_` stays true on purpose, since delivery tests only that flag and must still
    // reach an unsubscribed client.
    fake_.unsubscribed_ = true;
    return {};
  }
  Result<void> respond(const ExecMessage& msg, AuthResult result) override {
    std::lock_guard lock(fake_.mu_);
    Counts& c = fake_.entry_of(msg).counts;
    // As a real source does, a late answer after its own deadline answer never goes out.
    if (c.at_deadline) {
      // A refused answer is counted apart and not added to `answers`, so the message still counts
      // as answered once.
      ++c.refused;
      return fail("answered at the deadline already");
    }
    if (c.answers.empty()) c.answered_at_ns = monotonic_now_ns();
    // A second answer is recorded before the call fails, so the final check sees two answers even
    // if the handler ignores the error.
    c.answers.push_back(result);
    fake_.cv_.notify_all();
    if (c.answers.size() > 1) return fail("already answered");
    return {};
  }
  void retain(const ExecMessage& msg) override {
    std::lock_guard lock(fake_.mu_);
    ++fake_.entry_of(msg).counts.retains;
  }
  void release(const ExecMessage& msg) override {
    std::lock_guard lock(fake_.mu_);
    Counts& c = fake_.entry_of(msg).counts;
    if (++c.releases > c.retains) fake_.errors_.push_back("release without retain");
    // Waiting for settlement depends on releases as well as answers, so a release must wake the
    // waiter too.
    fake_.cv_.notify_all();
  }
  bool claim(const ExecMessage& msg, AuthResult result) override {
    std::lock_guard lock(fake_.mu_);
    Counts& c = fake_.entry_of(msg).counts;
    // A claim answers nothing; it only sets what the deadline would answer, so it is refused once
    // an answer exists.
    if (!c.answers.empty()) return false;
    c.claims.push_back(result);
    return true;
  }
  Result<void> mute_process(pid_t pid) override {
    std::lock_guard lock(fake_.mu_);
    fake_.muted_.push_back(pid);
    return {};
  }

  // A handover: the paused source reads nothing more; the handed descriptor is a real one (an
  // eventfd), so whoever ends up with it may close it.
  bool pause() override {
    std::lock_guard lock(fake_.mu_);
    fake_.paused_ = true;
    return true;
  }
  Result<int> hand_over() override {
    std::lock_guard lock(fake_.mu_);
    if (!fake_.paused_) return fail("handed over without a pause");
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return fail_os("eventfd", errno);
    // Only the number is kept for the test to compare. The descriptor belongs to the caller, and
    // the fake doesn't close it.
    fake_.handed_fd_ = fd;
    return fd;
  }

  std::optional<Error> failure() const override {
    std::lock_guard lock(fake_.mu_);
    if (!fake_.delivery_failure_) return std::nullopt;
    return Error(*fake_.delivery_failure_);
  }
  uint64_t heartbeat_ns() const override {
    // The function is copied under the lock and called after it is released, because the mutex
    // isn't recursive and the callback may use the fake.
    std::function<uint64_t()> beat;
    {
      std::lock_guard lock(fake_.mu_);
      beat = fake_.heartbeat_;
    }
    return beat ? beat() : 0;
  }
  void attach_ignore_marks(exec::IgnoreMarks& marks) override {
    std::function<void(exec::IgnoreMarks&)> attach;
    {
      std::lock_guard lock(fake_.mu_);
      attach = fake_.attach_ignore_marks_;
    }
    if (attach) attach(marks);
  }

  const Handler& handler() const { return handler_; }

 private:
  FakeExecAuth& fake_;
  Handler handler_;
};

FakeExecAuth::FakeExecAuth() = default;

void FakeExecAuth::set_heartbeat(std::function<uint64_t()> beat) {
  std::lock_guard lock(mu_);
  heartbeat_ = std::move(beat);
}

void FakeExecAuth::on_attach_ignore_marks(std::function<void(exec::IgnoreMarks&)> attach) {
  std::lock_guard lock(mu_);
  attach_ignore_marks_ = std::move(attach);
}

void FakeExecAuth::fail_delivery(std::string error) {
  std::lock_guard lock(mu_);
  delivery_failure_ = std::move(error);
}
FakeExecAuth::~FakeExecAuth() = default;

// The cast holds only for the very object passed to the handler. A copy of the message is no
// Entry, and using it here would be undefined behaviour.
FakeExecAuth::Entry& FakeExecAuth::entry_of(const ExecMessage& msg) {
  // Every message the client sees is one of ours.
  return static_cast<Entry&>(const_cast<ExecMessage&>(msg));
}

exec::ClientFactory FakeExecAuth::factory() {
  return [this](ExecAuthClient::Handler handler) -> exec::ClientResult {
    std::lock_guard lock(mu_);
    if (fail_creation_) {
      // Taking the value out resets it, so only one creation fails.
      auto failure = *std::exchange(fail_creation_, std::nullopt);
      return std::unexpected(exec::ClientError{failure, Error("creation refused")});
    }
    created_ = true;
    auto client = std::make_unique<Client>(*this, std::move(handler));
    // The caller owns the client; this pointer only observes it until its destructor clears it.
    client_ = client.get();
    return client;
  };
}

size_t FakeExecAuth::deliver(ExecMessage msg) {
  Entry* entry;
  Client* client;
  size_t index;
  {
    std::lock_guard lock(mu_);
    // Entries are held by pointer and never removed, so the reference given to the handler stays
    // valid after the lock is dropped and while later messages are added.
    entries_.push_back(std::make_unique<Entry>(std::move(msg)));
    entry = entries_.back().get();
    index = entries_.size() - 1;
    // After unsubscribing a client still gets what was already on its way, as a platform's would.
    client = subscribed_ ? client_ : nullptr;
    // Nobody to ask, or a message the source already let go (only to be recorded): the platform
    // lets the exec go on its own. One the kernel denied itself has that answer already.
    if (entry->denied_unopenable) {
      entry->counts.answers.push_back(AuthResult::kDeny);
      // The handler may still see such a message, but this flag makes its answer a refused one.
      entry->counts.at_deadline = true;
    } else if (client == nullptr || entry->allowed_unjudged) {
      entry->counts.answers.push_back(AuthResult::kAllow);
      entry->counts.at_deadline = entry->allowed_unjudged.has_value();
    }
  }
  // This must run outside the lock, since the handler's calls to respond, claim, retain or release
  // take the same mutex.
  if (client != nullptr) client->handler()(*client, *entry);
  return index;
}

FakeExecAuth::Counts FakeExecAuth::counts(size_t index) const {
  std::lock_guard lock(mu_);
  return entries_.at(index)->counts;
}

std::optional<AuthResult> FakeExecAuth::answer_at_deadline(size_t index) {
  std::lock_guard lock(mu_);
  Counts& c = entries_.at(index)->counts;
  if (!c.answers.empty()) return std::nullopt;
  // The last claim wins: after claims of deny and then allow the answer is allow. An answer from
  // the handler that comes later is refused.
  const AuthResult result = c.claims.empty() ? AuthResult::kAllow : c.claims.back();
  c.answered_at_ns = monotonic_now_ns();
  c.answers.push_back(result);
  c.at_deadline = true;
  cv_.notify_all();
  return result;
}

size_t FakeExecAuth::delivered() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool FakeExecAuth::wait_answered(size_t index, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return !entries_.at(index)->counts.answers.empty(); });
}

// Each message must also have an answer, not just balanced releases. With nothing delivered it
// returns true at once.
bool FakeExecAuth::wait_settled(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : entries_) {
      if (e->counts.answers.empty() || e->counts.releases < e->counts.retains) return false;
    }
    return true;
  });
}

::testing::AssertionResult FakeExecAuth::all_answered_once() const {
  std::lock_guard lock(mu_);
  // Recorded misuse comes first because the counts can hide it: a release followed by a retain
  // ends at one each and looks balanced.
  if (!errors_.empty()) return ::testing::AssertionFailure() << errors_.front();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Counts& c = entries_[i]->counts;
    if (c.answers.size() != 1) {
      return ::testing::AssertionFailure()
             << "message " << i << " answered " << c.answers.size() << " times";
    }
    // More than one retain fails even when balanced, so two retains with two releases are
    // reported.
    if (c.retains > 1 || c.releases != c.retains) {
      return ::testing::AssertionFailure() << "message " << i << " retained " << c.retains
                                           << " times, released " << c.releases << " times";
    }
  }
  return ::testing::AssertionSuccess();
}

bool FakeExecAuth::created() const {
  std::lock_guard lock(mu_);
  return created_;
}
bool FakeExecAuth::subscribed() const {
  std::lock_guard lock(mu_);
  return subscribed_;
}
bool FakeExecAuth::unsubscribed() const {
  std::lock_guard lock(mu_);
  return unsubscribed_;
}
bool FakeExecAuth::client_alive() const {
  std::lock_guard lock(mu_);
  return client_ != nullptr;
}
std::vector<pid_t> FakeExecAuth::muted() const {
  std::lock_guard lock(mu_);
  return muted_;
}

}  // namespace tervak::testing
