#include "exec/dispatch.h"

#include <pthread.h>

#include <utility>

namespace tervak::exec {

void name_thread(const std::string& label) {
  // Linux takes at most 15 bytes plus the terminator. The tail is kept because labels built on one
  // base differ at their end: "abcdefghijklmnop.late" becomes "ghijklmnop.late".
  std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
  pthread_setname_np(pthread_self(), name.c_str());
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    platform::MutexLock lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialQueue::async(Task task) {
  {
    platform::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void SerialQueue::run() {
  name_thread(label_);
  platform::UniqueLock lock(mu_);
  for (;;) {
    while (!closing_ && tasks_.empty()) cv_.wait(mu_);
    if (tasks_.empty()) return;  // closing, and everything queued has run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroy what it captured before taking the lock again
    lock.lock();
  }
}

ConcurrentQueue::ConcurrentQueue(std::string label, size_t max_threads)
    : label_(std::move(label)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

ConcurrentQueue::~ConcurrentQueue() {
  std::vector<std::thread> threads;
  {
    platform::MutexLock lock(mu_);
    closing_ = true;
    // Joined from a local vector without the lock, since the workers need `mu_` to drain the queue
    // and end.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void ConcurrentQueue::async(Task task) {
  {
    platform::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
    // Every idle thread will take one queued task; start another thread only when the queue holds
    // more tasks than there are idle threads to take them.
    if (tasks_.size() > idle_ && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { run(); });
      return;
    }
  }
  // Woken after the lock is let go, the idle thread does not wait for it at once.
  cv_.notify_one();
}

size_t ConcurrentQueue::threads() const {
  platform::MutexLock lock(mu_);
  return threads_.size();
}

void ConcurrentQueue::run() {
  name_thread(label_);
  platform::UniqueLock lock(mu_);
  for (;;) {
    ++idle_;
    while (!closing_ && tasks_.empty()) cv_.wait(mu_);
    --idle_;
    if (tasks_.empty()) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

// A start of -1 needs two signals before the first `wait` passes.
Semaphore::Semaphore(int64_t initial) : count_(initial) {}

void Semaphore::signal() {
  {
    platform::MutexLock lock(mu_);
    ++count_;
  }
  cv_.notify_one();
}

void Semaphore::wait() {
  platform::MutexLock lock(mu_);
  while (count_ <= 0) cv_.wait(mu_);
  --count_;
}

bool Semaphore::wait_for(std::chrono::nanoseconds timeout) {
  platform::MutexLock lock(mu_);
  if (timeout.count() < 0) timeout = std::chrono::nanoseconds(0);
  // Fixed once, so early wakeups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A unit that came just as the deadline passed still counts.
  while (count_ <= 0) {
    if (!cv_.wait_until(mu_, deadline) && count_ <= 0) return false;
  }
  --count_;
  return true;
}

void Group::enter() { count_.fetch_add(1); }

void Group::leave() {
  if (count_.fetch_sub(1) != 1 || waiters_.load() == 0) return;
  // A waiter looks at the count with the lock held: taking it here means none can miss this.
  { platform::MutexLock lock(mu_); }
  cv_.notify_all();
}

bool Group::wait_for(std::chrono::nanoseconds timeout) {
  if (count_.load() == 0) return true;
  if (timeout.count() <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  platform::MutexLock lock(mu_);
  waiters_.fetch_add(1);
  while (count_.load() != 0) {
    if (!cv_.wait_until(mu_, deadline)) break;
  }
  waiters_.fetch_sub(1);
  return count_.load() == 0;
}

}  // namespace tervak::exec
