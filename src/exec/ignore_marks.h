// Ignore marks: the kernel stops asking the exec group about a file the agent has already allowed
// without a record, by an inode mark whose ignore mask holds the exec permission event. An inode
// mark's ignore mask silences the same group's file-system marks for that inode, so its next start
// runs with no round trip to the agent.
//
// What may carry one is the decider's choice (enforce/ignore_choice.h); this object only keeps the
// kernel side honest:
// - marks are evictable (FAN_MARK_EVICTABLE): the kernel may drop one with its inode from the
//   cache, so none pins an inode, and a dropped mark only means the next start is asked again;
// - the kernel clears an ignore mask on the file's modify events only (a write, a truncate), not
//   on a store through a shared mapping, an owner change or a write beneath the file system. So
//   marks are made only while enabled with a witness (the native-code hook), which re-checks
//   owner, mode and change stamp at every start of a marked file in the kernel. The witness is
//   told of a file before its mark is made, and let go of it only once the mark is gone or the
//   kernel asked about the file again (`asked`), so it knows every file the kernel does not ask
//   about. Turning marks off flushes;
// - a mark is made only under the generation its judgement was made in (core/generation.h),
//   checked under the lock `flush` takes. The owner flushes after every `Generation::advance`
//   (a policy adopted, the package index rebuilt), so a mark of an older judgement is either
//   flushed or never made;
// - FAN_MARK_FLUSH without a mount or file-system flag removes the group's inode marks only: its
//   file-system marks stay. The group's only other inode marks are a handover's (the next
//   image's binary and loader), made once these are flushed and turned off for good.
//
// The group's client attaches its descriptor and detaches it before the descriptor is closed, so
// no mark is ever asked of a descriptor number the process has since given to another file.
//
// Thread-safe: the workers make marks, the supervision loop flushes, the native-code thread
// forgets; each call holds the one mutex across its system call.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <utility>

#include "core/error.h"
#include "core/generation.h"
#include "exec/fanotify_calls.h"
#include "platform/mutex.h"

namespace tervak::exec {

// What checks, at every start, the files the kernel no longer asks about. Called with the
// marks' lock held, from any thread.
class IgnoreWitness {
 public:
  virtual ~IgnoreWitness() = default;
  // The file of status `st` is about to be marked: its owner, mode and stamp now are the ones
  // vouched for.
  virtual Result<void> vouch(const struct stat& st) = 0;
  // The kernel asks about the file again (its mark is gone): no check of it is needed any more.
  virtual Result<void> forget(int64_t dev, uint64_t ino) = 0;
};

class IgnoreMarks {
 public:
  // `generation` must outlive this object.
  explicit IgnoreMarks(const core::Generation& generation) : generation_(generation) {}
  IgnoreMarks(const IgnoreMarks&) = delete;
  IgnoreMarks& operator=(const IgnoreMarks&) = delete;

  // The group's side. From `attach` until `detach` marks go to `group` through `kernel`, which
  // must stay valid until then. A second attach replaces the first.
  void attach(FanotifyCalls& kernel, int group) TERVAK_EXCLUDES(mu_);
  // The group is about to be closed (its marks go with it): nothing more is asked of it.
  void detach() TERVAK_EXCLUDES(mu_);

  // Whether marks may be made: only while the native-code hook is active, which is `witness`
  // (required to enable; must stay valid until marks are turned off). Turning off flushes.
  Result<void> set_enabled(bool enabled, IgnoreWitness* witness = nullptr) TERVAK_EXCLUDES(mu_);
  bool enabled() const TERVAK_EXCLUDES(mu_);

  // Tells the kernel to stop asking about the file open at `fd` (an exec event's descriptor, so
  // the very file that was judged), when marks are enabled, a group is attached and `judged_in`
  // is still the current generation. True when the mark was made. A kernel that does not know
  // the flags (EINVAL) turns marks off for good.
  Result<bool> ignore(int fd, uint64_t judged_in) TERVAK_EXCLUDES(mu_);
  // Removes every ignore mark of the group. Call after each `Generation::advance`.
  Result<void> flush() TERVAK_EXCLUDES(mu_);
  // Removes the ignore mark of the file open at `fd`; a file without one is no error.
  Result<void> forget(int fd) TERVAK_EXCLUDES(mu_);
  // The kernel asked about the file (device, inode) of an exec: whatever mark it had is gone, so
  // the witness lets go of it. Cheap when nothing is marked.
  Result<void> asked(int64_t dev, uint64_t ino) TERVAK_EXCLUDES(mu_);
  // Whether the witness holds the file (device, inode): it may be marked.
  bool witnessed(int64_t dev, uint64_t ino) const TERVAK_EXCLUDES(mu_);

  struct Counts {
    uint64_t made = 0;
    uint64_t stale = 0;  // refused: judged under a generation that has ended
    uint64_t flushes = 0;
  };
  Counts counts() const TERVAK_EXCLUDES(mu_);

 private:
  using Key = std::pair<int64_t, uint64_t>;  // device, inode
  Result<void> flush_locked() TERVAK_REQUIRES(mu_);
  // The witness lets go of `key`; kept when it cannot.
  Result<void> unwitness_locked(const Key& key) TERVAK_REQUIRES(mu_);

  const core::Generation& generation_;
  mutable platform::Mutex mu_;
  FanotifyCalls* kernel_ TERVAK_GUARDED_BY(mu_) = nullptr;
  int group_ TERVAK_GUARDED_BY(mu_) = -1;
  bool enabled_ TERVAK_GUARDED_BY(mu_) = false;
  IgnoreWitness* witness_ TERVAK_GUARDED_BY(mu_) = nullptr;
  // What the witness was told of and not let go of: a superset of the marked files.
  std::set<Key> witnessed_ TERVAK_GUARDED_BY(mu_);
  std::atomic<size_t> witnessed_count_{0};
  Counts counts_ TERVAK_GUARDED_BY(mu_);
};

}  // namespace tervak::exec
