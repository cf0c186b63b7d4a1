// The dynamic loaders the kernel is about to open for programs allowed a moment ago: one memo per
// process, armed by the worker that allowed the program (before its answer goes out, so the
// loader's event never arrives first) and consumed on the delivery thread by the first event of
// that process for exactly that file, which is then answered with the program, unjudged.
//
// The delivery thread looks memos up without a lock or an allocation: a fixed table of slots,
// each owned for a moment through its state word. A memo past its time is free for the next one;
// when every slot holds a live memo, the oldest gives way (a loader that is never opened through
// a marked file system leaves its memo unconsumed until its time is up). A memo lost that way only
// means its loader is judged like any file.
//
// Thread-safe: any number of threads may arm, take and look up at once.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "exec/source.h"

namespace tervak::exec {

class LoaderMemo {
 public:
  // Far more than the execs that can be between their program's answer and their loader's event.
  static constexpr size_t kSlots = 256;

  // Arms `loader` for `pid` until `until_ns` (monotonic), replacing that process's earlier memo.
  void expect(pid_t pid, const FileId& loader, uint64_t until_ns, uint64_t now_ns);
  // True when some memo may be armed for `pid`: a cheap test before asking for the file's
  // identity.
  bool armed(pid_t pid) const;
  // Consumes the memo of `pid` when it names `file` and its time is not up at `now_ns`. A live
  // memo for another file stays.
  bool take(pid_t pid, const FileId& file, uint64_t now_ns);

 private:
  enum State : uint32_t { kFree = 0, kBusy = 1, kArmed = 2 };
  // The fields are written only by the thread that moved `state` to kBusy, and read by others
  // only after they moved it from kArmed to kBusy themselves (`pid` excepted: read any time as a
  // hint, and checked again once the slot is held).
  struct Slot {
    std::atomic<uint32_t> state{kFree};
    std::atomic<pid_t> pid{0};
    std::atomic<int64_t> dev{0};
    std::atomic<uint64_t> ino{0};
    std::atomic<uint64_t> until_ns{0};
  };
  // Fills an owned slot and hands it back armed.
  static void arm(Slot& s, pid_t pid, const FileId& loader, uint64_t until_ns);
  static uint32_t settled(const Slot& s);
  // Takes hold of the slot when it holds a memo armed for `pid` (waiting out another thread's
  // brief hold, so that a memo is never missed for being looked at by someone else).
  static bool own_armed(Slot& s, pid_t pid);

  std::array<Slot, kSlots> slots_;
};

}  // namespace tervak::exec
