// The state store: the durable state directory `<data>/state` with its single-writer lock, the
// state file `replay.json` (PersistState), the rollback floors and the monotonic time floor.
//
// Promises kept across crashes and restarts:
//  - floors never fall: set_floor and attribute_legacy_floor only raise, migration merges with
//    the maximum, the time floor only moves forward;
//  - a vanished state file is never quietly recreated while caches or the event log show that
//    the agent ran before (fail-closed), and a state file that does not parse refuses start-up;
//  - every write goes through write_atomic_at, so the file on disk is always a whole old or a whole
//    new state.
// In memory `state()` is the authority while the process runs; a failed persist keeps the new
// values in memory and reports the error. A read-only Store is a view: set_floor,
// attribute_legacy_floor and effective_now change its memory exactly as they would a writable
// one's, and write nothing.
//
// Thread-safety: none inside. A Store is owned by one command context and used by one thread at
// a time. Between processes one writable Store per data directory is enforced by an exclusive
// flock on `state/lock`, held until the Store is destroyed; read-only Stores take no lock. The
// writer also holds a POSIX write lock on the same file for as long, which decides nothing (the
// flock does) but lets a reader learn the holder's pid from the kernel without taking anything
// (writer_pid).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/doc_kind.h"
#include "core/error.h"
#include "platform/accounts.h"
#include "platform/fs.h"
#include "state/agent_runtime.h"
#include "state/persist_state.h"

namespace tervak::state {

inline constexpr char kStateFileName[] = "replay.json";
inline constexpr char kLockFileName[] = "lock";
// The cached last-known-good documents in the state directory carry their inbox file names
// (connector::bundle_file_name).
// Current state file format; older ones are migrated when opened.
inline constexpr uint8_t kStateFormat = 2;
inline constexpr char kStoreLogTarget[] = "tervak_enforcer::store";

// "policy" / "package": the kind's name in floor keys and in `versions`.
std::string_view kind_name(core::DocKind kind);
// "Policy" / "Package".
std::string_view kind_debug_name(core::DocKind kind);

// "<kind name>:<64 lower-case hex digits of key>", the `signers` key of one signer's floor.
std::string signer_floor_key(core::DocKind kind, std::span<const uint8_t, 32> key);
// The signer of a `signers` key of `kind`: the text after "<kind name>:" decoded as hex (either
// case) to exactly 32 bytes. None for any other key; such entries are kept but bind nothing.
std::optional<std::array<uint8_t, 32>> signer_of(std::string_view floor_key, core::DocKind kind);

class Store {
 public:
  // Opens the store under `data`. Writable: creates `<data>/state` (0700), takes the writer
  // lock, sets `<data>` to 0700, or, with `reader_group`, to 0750 owned by that group and shares
  // the event log files with it (0640). Read-only: creates, locks and changes nothing. Both
  // read and vet the state file (fail-closed and corruption rules) and migrate an older format
  // in memory. Every failure is an error; nothing is judged on a store that did not open.
  //
  // `<data>` and `state/` (when they exist) must belong to root or to the effective user of
  // `accounts` and must not be group- or world-writable: "{path} is owned by uid {}, not root or
  // this process (uid {}); refusing to start", "{path} is group/world-writable; refusing to
  // start (the state and the event log must not be tamperable)". `state/` is never reached
  // through a link ("{path} is a symlink; refusing"). The lock file is opened relative to the
  // vetted state directory, and the data directory's mode is set through its descriptor.
  static Result<Store> open_inner(const std::string& data, bool writable,
                                  std::optional<gid_t> reader_group,
                                  platform::Fs& fs = platform::real_fs(),
                                  platform::Accounts& accounts = platform::real_accounts());

  Store(Store&&) noexcept = default;
  // REQUIRES: `*this` is not marked running (its runtime file would be left behind).
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Removes the runtime file when marked running, then closes the lock descriptor, which ends
  // the writer lock; the lock file stays.
  ~Store();

  // `<data>/state`.
  const std::string& dir() const { return dir_; }
  std::optional<gid_t> reader_group() const { return reader_group_; }
  bool writable() const { return lock_.valid(); }
  // The file system the store was opened with; the documents cached beside the state file are
  // read and written through it too. Outlives the store (the caller's precondition).
  platform::Fs& fs() const { return *fs_; }
  // The in-memory state. Callers that raise a field directly (the event-log users raise
  // `log_hwm`, never lower it) call persist() afterwards.
  PersistState& state() { return state_; }
  const PersistState& state() const { return state_; }

  // A file of the state directory (the cached documents): read with read_state_capped's bounds
  // and errors, or replaced with write_atomic's guarantees, always relative to the state
  // directory opened and vetted by open_inner, never through its path. Writing fails on a
  // read-only store; reading a store whose directory does not exist reports "not found".
  Result<std::vector<uint8_t>> read_file(const std::string& name) const;
  Result<void> write_file(const std::string& name, std::span<const uint8_t> bytes);
  // The names in the state directory (listed through its descriptor), none when it does not
  // exist; and the removal of one, the directory flushed after it so the removal is durable.
  // Removing fails on a read-only store; a name already gone is not an error.
  Result<std::vector<std::string>> list_files() const;
  Result<void> remove_file(const std::string& name);

  // Recomputes `versions` and rewrites the state file atomically. Memory keeps its values
  // whatever the outcome. Fails without writing on a read-only store.
  Result<void> persist();

  // The floor of `kind` over the unattributed floor and every well-formed signer entry.
  uint64_t floor(core::DocKind kind) const;
  // Raises the floor of `signer_key` for `kind` to `version`; persists only when it changed.
  Result<void> set_floor(core::DocKind kind, std::span<const uint8_t, 32> signer_key,
                         uint64_t version);
  // Binds the unattributed floor of `kind` (from an older state file) to `signer_key`, keeping
  // the larger value; persists only when there was one.
  Result<void> attribute_legacy_floor(core::DocKind kind, std::span<const uint8_t, 32> signer_key);
  // The agent's notion of now: the larger of `now` (wall-clock Unix seconds) and the time
  // floor. Advances and persists the floor when `now` is later; a failed persist is logged as
  // an ERROR and the raised floor is kept in memory.
  int64_t effective_now(int64_t now);

  // Writes the runtime file (agent_runtime.h) of this writer atomically and has the destructor
  // remove it before the lock is released, so while the lock is held by the pid it names, the
  // file describes that holder. Fails on a read-only store.
  Result<void> mark_running(const AgentRuntime& rt);

  // The pid of the process holding the writer lock, or none when nothing holds it or there is
  // no lock file (nor state directory). Asks the kernel's record-lock table (F_GETLK) through
  // a descriptor opened read-only, without following a link, and takes no lock. The pid is 0
  // when the holder lives in a pid namespace this process cannot see.
  // REQUIRES: not called in the process that holds the writer lock: closing the descriptor
  // opened here would end that process's POSIX lock (flock, which decides, is unaffected).
  Result<std::optional<pid_t>> writer_pid() const;

 private:
  // Set while the runtime file is this store's to remove; a moved-from store has none.
  struct RunningMark {
    bool set = false;
    RunningMark() = default;
    RunningMark(RunningMark&& o) noexcept : set(std::exchange(o.set, false)) {}
    RunningMark& operator=(RunningMark&& o) noexcept {
      set = std::exchange(o.set, false);
      return *this;
    }
  };

  // persist() on a writable store; nothing at all on a read-only view.
  Result<void> persist_if_writable();

  Store(platform::Fs& fs, std::string dir, std::optional<gid_t> reader_group, PersistState state,
        platform::UniqueFd state_dir, platform::UniqueFd lock)
      : fs_(&fs),
        dir_(std::move(dir)),
        reader_group_(reader_group),
        state_(std::move(state)),
        state_dir_(std::move(state_dir)),
        lock_(std::move(lock)) {}

  platform::Fs* fs_;
  std::string dir_;
  std::optional<gid_t> reader_group_;
  PersistState state_;
  // The vetted state directory; every file in it is reached relative to this descriptor.
  // Invalid only for a read-only view of a data directory without one.
  platform::UniqueFd state_dir_;
  platform::UniqueFd lock_;  // invalid for a read-only store
  RunningMark running_;
};

}  // namespace tervak::state
