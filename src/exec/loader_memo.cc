#include "exec/loader_memo.h"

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

void LoaderMemo::expect(pid_t pid, const FileId& loader, uint64_t until_ns, uint64_t now_ns) {
  // The process's earlier memo, replaced in place.
  for (Slot& s : slots_) {
    uint32_t armed = kArmed;
    if (s.pid.load(kRelaxed) != pid || s.state.load(kAcquire) != kArmed) continue;
    if (!s.state.compare_exchange_strong(armed, kBusy, kAcquire, kRelaxed)) continue;
    if (s.pid.load(kRelaxed) == pid) return arm(s, pid, loader, until_ns);
    s.state.store(kArmed, kRelease);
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
    uint32_t armed = kArmed;
    if (s.pid.load(kRelaxed) != pid || s.state.load(kAcquire) != kArmed) continue;
    if (!s.state.compare_exchange_strong(armed, kBusy, kAcquire, kRelaxed)) continue;
    if (s.pid.load(kRelaxed) != pid) {
      s.state.store(kArmed, kRelease);
      continue;
    }
    const bool live = s.until_ns.load(kRelaxed) >= now_ns;
    const bool same = FileId{s.dev.load(kRelaxed), s.ino.load(kRelaxed)} == file;
    s.state.store(live && !same ? kArmed : kFree, kRelease);
    if (live && same) return true;
  }
  return false;
}

}  // namespace tervak::exec
