// Folding of repeated exec verdicts in the diagnostic log. A program started in a loop would
// otherwise write one journal line per start; the event log still records every verdict, only
// the diagnostic lines are folded. The first verdict of a kind (same program path, decision and
// blocked flag) is logged at once and opens a window; further verdicts of that kind inside the
// window are only counted, and once the window has ended (seen by the next verdict of any
// kind, the supervision loop's tick, or the final drain at stop) the count is logged once.
//
// The folder only decides; the caller writes the lines, outside the folder's lock, so no
// decision thread waits on another's I/O here. Time is passed in (monotonic nanoseconds).
// Memory is bounded: at most `max_keys` windows are open; a new kind beyond that closes the
// oldest window early, its count reported with the next results.
//
// Thread-safe: every call takes the folder's mutex for a table update only.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "core/policy.h"
#include "platform/mutex.h"

namespace tervak::recording {

class VerdictFold {
 public:
  static constexpr uint64_t kWindowNs = 10'000'000'000;
  static constexpr size_t kMaxKeys = 1024;

  struct Key {
    std::string path;
    core::Decision decision = core::Decision::kAllow;
    bool blocked = false;
    auto operator<=>(const Key&) const = default;
    bool operator==(const Key&) const = default;
  };
  // A closed window with `count` verdicts folded into it (the first, logged at once, excluded).
  struct Repeat {
    Key key;
    uint64_t count = 0;
    bool operator==(const Repeat&) const = default;
  };
  struct Offer {
    // The verdict opens a window: log it in full.
    bool log_now = false;
    // Windows that closed, oldest first, each with at least one repeat: log one line each.
    std::vector<Repeat> closed;
  };

  explicit VerdictFold(uint64_t window_ns = kWindowNs, size_t max_keys = kMaxKeys);

  // One verdict of kind `key` at `now_ns`. A window is open for [start, start + window).
  Offer offer(Key key, uint64_t now_ns);
  // The windows ended by `now_ns` that hold repeats; windows without are dropped silently.
  std::vector<Repeat> expire(uint64_t now_ns);
  // Closes every window and returns those holding repeats (at stop, so no count is lost).
  std::vector<Repeat> drain();

 private:
  struct Entry {
    Key key;
    uint64_t start_ns;
    uint64_t repeats;
  };
  using Order = std::list<Entry>;

  // Pops the front window into `out` when it holds repeats.
  void close_front_locked(std::vector<Repeat>& out) TERVAK_REQUIRES(mu_);
  void expire_locked(uint64_t now_ns, std::vector<Repeat>& out) TERVAK_REQUIRES(mu_);

  const uint64_t window_ns_;
  const size_t max_keys_;
  platform::Mutex mu_;
  // Open windows by start time, oldest first: all have the same length, so the oldest is also
  // the first to end, and expiry only ever looks at the front.
  Order order_ TERVAK_GUARDED_BY(mu_);
  std::map<Key, Order::iterator> open_ TERVAK_GUARDED_BY(mu_);
};

}  // namespace tervak::recording
