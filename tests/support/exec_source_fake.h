// A scripted exec-authorisation source for tests. The test builds messages (chosen deadlines,
// sequence numbers, scripts, platform binaries) and delivers them one at a time on its own
// thread, which plays the platform's delivery thread. The fake counts, per message, the retains,
// the releases and the answers, so a test can prove that every message was answered exactly once
// and released as often as it was retained.
//
// The fake must outlive the clients it creates and the messages it delivered.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exec/source.h"

namespace tervak::testing {

uint64_t monotonic_now_ns();

// An exec authorisation of `path` (the target's executable), message version 2, the deadline
// `deadline_in` from now, sequence number `seq`.
exec::ExecMessage exec_message(const std::string& path,
                               std::chrono::nanoseconds deadline_in = std::chrono::seconds(30),
                               uint64_t seq = 0);

class FakeExecAuth {
 public:
  struct Counts {
    int retains = 0;
    int releases = 0;
    std::vector<exec::AuthResult> answers;
    uint64_t answered_at_ns = 0;           // monotonic time of the first answer
    std::vector<exec::AuthResult> claims;  // every claim, in order
    bool at_deadline = false;  // the answer was the source's own (its deadline, or before delivery)
    int refused = 0;           // answers refused because the source had given its own
  };

  FakeExecAuth();
  ~FakeExecAuth();
  FakeExecAuth(const FakeExecAuth&) = delete;
  FakeExecAuth& operator=(const FakeExecAuth&) = delete;

  // The factory that creates this fake's client.
  exec::ClientFactory factory();
  // Makes the next creation fail, or the next subscription.
  void fail_creation(exec::ClientFailure failure) { fail_creation_ = failure; }
  void fail_subscribe() { fail_subscribe_ = true; }
  // What the client reports of its delivery thread: its heartbeat (0: keeps none) and, once set,
  // its failure for good.
  void set_heartbeat(std::function<uint64_t()> beat);
  // What the client does when asked to carry ignore marks (exec/ignore_marks.h): nothing unless
  // set, as a source without a group; a test attaches them to a model of the kernel's marks.
  void on_attach_ignore_marks(std::function<void(exec::IgnoreMarks&)> attach);
  void fail_delivery(std::string error);

  // Runs the client's handler on the calling thread with a copy of `msg`; returns its index.
  // Messages still reach a client that has unsubscribed (they were on their way); without a live,
  // subscribed client the message counts as allowed by the platform itself.
  size_t deliver(exec::ExecMessage msg);

  Counts counts(size_t index) const;
  // Plays the source's deadline: answers message `index` with its last claim, or allow, unless it
  // was answered already. Returns the answer given, or nullopt when there was none to give.
  std::optional<exec::AuthResult> answer_at_deadline(size_t index);
  size_t delivered() const;
  // Waits until message `index` has been answered; false when `timeout` passed first.
  bool wait_answered(size_t index, std::chrono::nanoseconds timeout = std::chrono::seconds(30));
  // Waits until every delivered message has been released as often as retained.
  bool wait_settled(std::chrono::nanoseconds timeout = std::chrono::seconds(30));
  // Every delivered message answered exactly once and released exactly as often as retained.
  ::testing::AssertionResult all_answered_once() const;

  bool created() const;
  bool subscribed() const;
  bool unsubscribed() const;
  bool client_alive() const;
  // The handover: whether the client was paused, and the descriptor it handed over (-1: none).
  bool paused() const {
    std::lock_guard lock(mu_);
    return paused_;
  }
  int handed_fd() const {
    std::lock_guard lock(mu_);
    return handed_fd_;
  }
  std::vector<pid_t> muted() const;

 private:
  class Client;
  struct Entry;

  Entry& entry_of(const exec::ExecMessage& msg);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Entry>> entries_;                        // guarded by mu_
  Client* client_ = nullptr;                                          // guarded by mu_
  bool created_ = false, subscribed_ = false, unsubscribed_ = false;  // guarded by mu_
  std::vector<pid_t> muted_;                                          // guarded by mu_
  bool paused_ = false;                                               // guarded by mu_
  int handed_fd_ = -1;                                                // guarded by mu_
  std::optional<exec::ClientFailure> fail_creation_;
  bool fail_subscribe_ = false;
  std::function<uint64_t()> heartbeat_;                          // guarded by mu_
  std::function<void(exec::IgnoreMarks&)> attach_ignore_marks_;  // guarded by mu_
  std::optional<std::string> delivery_failure_;                  // guarded by mu_
  std::vector<std::string> errors_;  // guarded by mu_: misuse seen (double release, ...)
};

}  // namespace tervak::testing
