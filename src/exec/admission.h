// The admission of held execs to the worker slots. Slots go in arrival order, with one rule of
// fairness: while an exec of another user waits, no user holds more than half of the slots, so
// one account flooding the host with execs cannot keep everybody else's waiting. An exec that
// gets no slot by its admission deadline is handed back to be allowed and recorded unjudged.
//
// Threads: `submit` is called from the exec source's delivery thread and does no I/O; one thread
// of its own (named after `label`) looks up each exec's user, grants slots and expires waits;
// `release` is called by whoever finished with a slot. All member functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "exec/source.h"
#include "platform/mutex.h"

namespace tervak::exec {

class Admission {
 public:
  struct Item {
    exec::MessageRef msg;
    uint64_t dropped = 0;
    std::optional<uid_t> uid;
    uint64_t wait_until_ns = 0;
  };
  // Called on the admission thread: `grant` with a slot taken for the item's user (give it back
  // with `release(item.uid)`), `expire` without one.
  using Handoff = std::function<void(Item)>;
  // The user an exec runs as; may read /proc.
  using UidOf = std::function<std::optional<uid_t>(const exec::MessageRef&)>;

  // `wait_for` gives how long an exec may wait for a slot, from the time it has left.
  Admission(std::string label, int slots, std::function<uint64_t(uint64_t remaining_ns)> wait_for,
            UidOf uid_of, Handoff grant, Handoff expire);
  // Expires whatever still waits, then ends the thread.
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  void submit(exec::MessageRef msg, uint64_t dropped);
  void release(std::optional<uid_t> uid);

 private:
  void run();
  // The first waiting item that may take a free slot now; end() when none.
  std::list<Item>::iterator next_eligible() TERVAK_REQUIRES(mu_);

  const std::string label_;
  const int slots_;
  const std::function<uint64_t(uint64_t)> wait_for_;
  const UidOf uid_of_;
  const Handoff grant_;
  const Handoff expire_;

  platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<Item> intake_ TERVAK_GUARDED_BY(mu_);  // submitted, user not yet known
  std::list<Item> waiting_ TERVAK_GUARDED_BY(mu_);  // in arrival order
  std::map<std::optional<uid_t>, int> in_use_ TERVAK_GUARDED_BY(mu_);  // slots held per user
  int free_ TERVAK_GUARDED_BY(mu_);
  bool closing_ TERVAK_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tervak::exec
