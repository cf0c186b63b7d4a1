// A small dispatch layer: serial queues, a concurrent queue, a counting semaphore and a group,
// each with timed waits on the monotonic clock. It is what the exec authoriser schedules
// its work with; nothing in it knows about executions.
//
// Queues run tasks on threads of their own. A task is move-only, so whatever it captures (a
// retained message, say) is moved along exactly once and never copied. Destroying a queue runs
// every task already queued and joins its threads; queueing from another thread while the queue
// is being destroyed is a caller's error.
//
// All member functions are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace tervak::exec {

using Task = std::move_only_function<void()>;

// Names the calling thread after `label` (its last 15 bytes, the system's limit: the end of a
// label, "...enforcer.admit", tells threads apart better than its start).
void name_thread(const std::string& label);

// Runs its tasks one at a time, in the order they were queued, on one thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(Task task);
  const std::string& label() const { return label_; }

 private:
  void run();

  const std::string label_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<Task> tasks_ TERVAK_GUARDED_BY(mu_);
  bool closing_ TERVAK_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Runs its tasks concurrently: each task starts on an idle thread, or on a new one while fewer
// than `max_threads` exist; beyond that it waits for a thread in arrival order. Callers that need
// a tighter bound (the authoriser's worker slots) hold a semaphore around their tasks.
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(std::string label, size_t max_threads = 64);
  ~ConcurrentQueue();
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  void async(Task task);
  const std::string& label() const { return label_; }
  // Threads started so far (they stay until the queue is destroyed).
  size_t threads() const;

 private:
  void run();

  const std::string label_;
  const size_t max_threads_;
  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<Task> tasks_ TERVAK_GUARDED_BY(mu_);
  size_t idle_ TERVAK_GUARDED_BY(mu_) = 0;
  bool closing_ TERVAK_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ TERVAK_GUARDED_BY(mu_);
};

// A counting semaphore. `wait_for` takes one unit, waiting at most `timeout`; a zero timeout only
// tries. It returns false when no unit came in time.
class Semaphore {
 public:
  explicit Semaphore(int64_t initial);
  void signal();
  void wait();
  bool wait_for(std::chrono::nanoseconds timeout);

 private:
  platform::Mutex mu_;
  platform::CondVar cv_;
  int64_t count_ TERVAK_GUARDED_BY(mu_);
};

// Counts work in flight: `enter` before queueing it, `leave` when it is done. `wait_for` returns
// true once the count is zero, false when `timeout` passed first. `enter` and `leave` take no lock
// unless a thread waits; the count is sequentially consistent, so a flag read after `enter` and
// set before `wait_for` is seen by one side or the other.
class Group {
 public:
  void enter();
  void leave();
  bool wait_for(std::chrono::nanoseconds timeout);

 private:
  std::atomic<int64_t> count_{0};
  // Threads in wait_for: nobody to wake when none. Changed with `mu_` held.
  std::atomic<int> waiters_{0};
  platform::Mutex mu_;
  platform::CondVar cv_;
};

}  // namespace tervak::exec
