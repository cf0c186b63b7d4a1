/*
 * One thread carries each exec through two queues: submit fills intake_, and run moves items to
 * waiting_ once their user and wait limit are known. From there an item leaves through grant_ with
 * a slot booked, or through expire_ without one. mu_ guards the queues and slot counts but is
 * dropped around the callbacks, so a slow one does not block submit or release.
 */
#include "exec/admission.h"

#include <utility>
#include <vector>

#include "exec/dispatch.h"
#include "platform/clock.h"

namespace tervak::exec {

Admission::Admission(std::string label, int slots,
                     std::function<uint64_t(uint64_t remaining_ns)> wait_for, UidOf uid_of,
                     Handoff grant, Handoff expire)
    : label_(std::move(label)),
      slots_(slots),
      wait_for_(std::move(wait_for)),
      uid_of_(std::move(uid_of)),
      grant_(std::move(grant)),
      expire_(std::move(expire)),
      free_(slots) {
  // Started last, since run uses the other members at once.
  thread_ = std::thread([this] { run(); });
}

Admission::~Admission() {
  {
    platform::MutexLock lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Admission::submit(exec::MessageRef msg, uint64_t dropped) {
  {
    platform::MutexLock lock(mu_);
    intake_.push_back(Item{std::move(msg), dropped, std::nullopt, 0});
  }
  // Only the admission thread waits on the condition.
  cv_.notify_one();
}

// `uid` must be the one the slot was granted under, nullopt included, or the per-user count goes
// wrong.
void Admission::release(std::optional<uid_t> uid) {
  bool waited_for = false;
  {
    platform::MutexLock lock(mu_);
    ++free_;
    if (auto it = in_use_.find(uid); it != in_use_.end() && --it->second == 0) in_use_.erase(it);
    // A slot freed while nothing waits: the next arrival wakes the admission thread anyway.
    waited_for = !waiting_.empty() || !intake_.empty() || closing_;
  }
  if (waited_for) cv_.notify_all();
}

std::list<Admission::Item>::iterator Admission::next_eligible() {
  if (free_ <= 0) return waiting_.end();
  // Half rounded down, but at least 1: 5 slots give 2, and a single slot can still be granted.
  const int share = slots_ / 2 > 0 ? slots_ / 2 : 1;
  // With 4 slots, A holding 2 and A, A, B waiting, both As are passed over and B is granted; with
  // B gone, the first A may exceed its share.
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    auto held = in_use_.find(it->uid);
    if (held == in_use_.end() || held->second < share) return it;
    // At its share: it still may take the slot when nobody else is waiting for one.
    bool others = false;
    for (const Item& w : waiting_) {
      if (w.uid != it->uid) {
        others = true;
        break;
      }
    }
    if (!others) return it;
  }
  return waiting_.end();
}

void Admission::run() {
  exec::name_thread(label_);
  platform::UniqueLock lock(mu_);
  for (;;) {
    // New arrivals: their user and their admission deadline, in arrival order.
    while (!intake_.empty()) {
      Item item = std::move(intake_.front());
      intake_.pop_front();
      lock.unlock();
      item.uid = uid_of_(item.msg);
      const uint64_t now = platform::monotonic_now_ns();
      // Clamped to 0, as the unsigned difference would wrap for a passed deadline.
      const uint64_t remaining = item.msg->deadline_ns > now ? item.msg->deadline_ns - now : 0;
      item.wait_until_ns = now + wait_for_(remaining);
      lock.lock();
      waiting_.push_back(std::move(item));
    }
    for (auto it = next_eligible(); it != waiting_.end(); it = next_eligible()) {
      Item item = std::move(*it);
      waiting_.erase(it);
      // Booked before the lock is dropped, so a release during grant_ finds the count.
      --free_;
      ++in_use_[item.uid];
      lock.unlock();
      grant_(std::move(item));
      lock.lock();
    }
    const uint64_t now = platform::monotonic_now_ns();
    std::vector<Item> expired;
    uint64_t earliest = UINT64_MAX;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (closing_ || it->wait_until_ns <= now) {
        expired.push_back(std::move(*it));
        it = waiting_.erase(it);
      } else {
        earliest = std::min(earliest, it->wait_until_ns);
        ++it;
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      for (Item& item : expired) expire_(std::move(item));
      expired.clear();
      lock.lock();
      // Arrivals and freed slots may have come in while unlocked, so look again before sleeping.
      continue;
    }
    if (closing_ && intake_.empty() && waiting_.empty()) return;
    auto wake = [&]() TERVAK_REQUIRES(mu_) {
      return closing_ || !intake_.empty() || next_eligible() != waiting_.end();
    };
    if (earliest == UINT64_MAX) {
      while (!wake()) cv_.wait(mu_);
    } else {
      // Survivors all have wait_until_ns above `now`, so the difference cannot wrap.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::nanoseconds(earliest - now);
      while (!wake()) {
        if (!cv_.wait_until(mu_, deadline)) break;
      }
    }
  }
}

}  // namespace tervak::exec
