/*
 * Decides which verdicts are logged at once and which are only counted. `order_` holds the open
 * windows and `open_` finds them by key; both change together under `mu_`. An offer expires old
 * windows before it looks up its own key.
 */
#include "recording/verdict_fold.h"

#include <utility>

namespace tervak::recording {

// A bound of 0 becomes 1, since offer() would otherwise close the front of an empty list.
VerdictFold::VerdictFold(uint64_t window_ns, size_t max_keys)
    : window_ns_(window_ns), max_keys_(max_keys == 0 ? 1 : max_keys) {}

void VerdictFold::close_front_locked(std::vector<Repeat>& out) {
  Entry& front = order_.front();
  // Comes before the move below, because the lookup needs the key intact.
  open_.erase(front.key);
  if (front.repeats != 0) out.push_back({std::move(front.key), front.repeats});
  order_.pop_front();
}

void VerdictFold::expire_locked(uint64_t now_ns, std::vector<Repeat>& out) {
  // A clock reading behind a window's start counts as inside it.
  while (!order_.empty() && now_ns >= order_.front().start_ns &&
         now_ns - order_.front().start_ns >= window_ns_) {
    close_front_locked(out);
  }
}

VerdictFold::Offer VerdictFold::offer(Key key, uint64_t now_ns) {
  Offer out;
  platform::MutexLock lock(mu_);
  // With a window length of 10, a window started at 5 is closed by a verdict at 15, which then
  // opens a new one even for the same key.
  expire_locked(now_ns, out.closed);
  if (auto it = open_.find(key); it != open_.end()) {
    ++it->second->repeats;
    return out;
  }
  if (order_.size() >= max_keys_) close_front_locked(out.closed);
  order_.push_back({key, now_ns, 0});
  open_.emplace(std::move(key), std::prev(order_.end()));
  out.log_now = true;
  return out;
}

std::vector<VerdictFold::Repeat> VerdictFold::expire(uint64_t now_ns) {
  std::vector<Repeat> out;
  platform::MutexLock lock(mu_);
  expire_locked(now_ns, out);
  return out;
}

std::vector<VerdictFold::Repeat> VerdictFold::drain() {
  std::vector<Repeat> out;
  platform::MutexLock lock(mu_);
  while (!order_.empty()) close_front_locked(out);
  return out;
}

}  // namespace tervak::recording
