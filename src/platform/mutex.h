// A mutex, its scoped locks and a condition variable that clang's thread-safety analysis can
// follow (core/thread_annotations.h); libstdc++'s own carry no annotations. Each is the standard
// type underneath with nothing added to it, so code that locks these costs what it did with
// std::mutex and std::condition_variable.
//
// A wait on CondVar takes the Mutex itself, held by the caller across the call as far as the
// analysis is concerned (the wait releases and retakes it inside). There is no predicate
// overload: a lambda is analysed as a function of its own, with no mutex held, so callers loop
// on their condition (`while (!ready_) cv_.wait(mu_);`), which is what a predicate wait does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

namespace tervak::platform {

// Meets the standard's Lockable requirements, so std::lock_guard also takes it (though the
// analysis only follows the locks below).
class TERVAK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TERVAK_ACQUIRE() { mu_.lock(); }
  void unlock() TERVAK_RELEASE() { mu_.unlock(); }
  bool try_lock() TERVAK_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a mutex for its scope.
class TERVAK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TERVAK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  // Takes over a mutex the caller already holds (after a successful try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) TERVAK_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() TERVAK_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a mutex for its scope, but may let it go in between (around work done without it).
class TERVAK_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) TERVAK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() TERVAK_RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() TERVAK_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() TERVAK_RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Releases `mu` until a notification (or a spurious wake-up) and holds it again on return.
  void wait(Mutex& mu) TERVAK_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // As `wait`, but returns false once `deadline` has passed instead of waiting longer.
  bool wait_until(Mutex& mu, std::chrono::steady_clock::time_point deadline) TERVAK_REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }

 private:
  std::condition_variable cv_;
};

}  // namespace tervak::platform
