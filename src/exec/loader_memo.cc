#include "exec/loader_memo.h"

#include <thread>

namespace tervak::exec {

namespace {

constexpr auto kAcquire = std::memory_order_acquire;
constexpr auto kRelease = std::memory_order_release;
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void LoaderMemo::arm(Slot& s, pid_t pid, const FileId& loader, uint64_t until_ns) {
  s.pid.store(pid, kRelaxed);
  s.dev.store(loader.dev, kRelaxed);
  s.ino.store(loader.ino, kRelaxed);
  s.until_ns.store(until_ns, kRelaxed);
  s.state.store(kArmed, kRelease);
}

// The slot's state once no other thread holds it: a slot is held only for a few stores and loads,
// never across a call that blocks.
uint32_t LoaderMemo::settled(const Slot& s) {
  for (int spins = 0;; ++spins) {
    const uint32_t state = s.state.load(kAcquire);
    if (state != kBusy) return state;
    if (spins >= 64) std::this_thread::yield();
  }
}

bool LoaderMemo::own_armed(Slot& s, pid_t pid) {
  // A process's memo is armed before its loader's event can be delivered: the kernel passes
  // between the two, so the first look needs no ordering of its own.
  if (s.pid.load(kRelaxed) != pid) return false;
  for (;;) {
    if (settled(s) != kArmed || s.pid.load(kRelaxed) != pid) return false;
    uint32_t armed = kArmed;
    if (!s.state.compare_exchange_strong(armed, kBusy, kAcquire, kRelaxed)) continue;
    // Armed anew between the look and the exchange, perhaps for another process.
    if (s.pid.load(kRelaxed) == pid) return true;
    s.state.store(kArmed, kRelease);
    return false;
  }
}

void LoaderMemo::expect(pid_t pid, const FileId& loader, uint64_t until_ns, uint64_t now_ns) {
  // The process's earlier memo, replaced in place.
  for (Slot& s : slots_) {
    if (own_armed(s, pid)) return arm(s, pid, loader, until_ns);
  }
  // Otherwise a free slot, or one whose memo's time is up; failing both, the oldest.
  for (int round = 0; round < 2; ++round) {
    Slot* oldest = nullptr;
    uint64_t oldest_until = UINT64_MAX;
    for (Slot& s : slots_) {
      uint32_t state = s.state.load(kAcquire);
      if (state == kArmed) {
        const uint64_t until = s.until_ns.load(kRelaxed);
        if (until >= now_ns) {
          if (until < oldest_until) oldest_until = until, oldest = &s;
          continue;
        }
      } else if (state != kFree) {
        continue;
      }
      if (s.state.compare_exchange_strong(state, kBusy, kAcquire, kRelaxed)) {
        return arm(s, pid, loader, until_ns);
      }
    }
    if (oldest != nullptr) {
      uint32_t armed = kArmed;
      if (oldest->state.compare_exchange_strong(armed, kBusy, kAcquire, kRelaxed)) {
        return arm(*oldest, pid, loader, until_ns);
      }
    }
  }
}

bool LoaderMemo::armed(pid_t pid) const {
  for (const Slot& s : slots_) {
    if (s.pid.load(kRelaxed) == pid && s.state.load(kAcquire) != kFree) return true;
  }
  return false;
}

bool LoaderMemo::take(pid_t pid, const FileId& file, uint64_t now_ns) {
  for (Slot& s : slots_) {
    if (!own_armed(s, pid)) continue;
    const bool live = s.until_ns.load(kRelaxed) >= now_ns;
    const bool same = FileId{s.dev.load(kRelaxed), s.ino.load(kRelaxed)} == file;
    s.state.store(live && !same ? kArmed : kFree, kRelease);
    if (live && same) return true;
  }
  return false;
}

}  // namespace tervak::exec
