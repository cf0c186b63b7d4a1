// The writer of the hash-chained event log: one `EventLog` owns the log of a data directory for
// the life of a command, writes records and flushes them (`append` does both, so each record is
// on disk before it returns its count), and seals the active segment into a numbered archive
// when the next line would make it exceed `max_log_bytes`.
//
// Invariants:
//  - `seq()` is the seq the next record carries and the number of records written to the chain;
//    `prev()` is the hash of the record before it. `durable_count()` is the number of records as
//    of the last successful flush. Records written run ahead of it only while the active file
//    is open (lines re-read from the file after a failure count once the reopened file has been
//    flushed), and every record in an archive is durable (the segment is flushed before it is
//    sealed), so a count returned by `append` or `flush` (which callers persist as the high-water
//    count) never runs ahead of what is on disk.
//  - After a failed write or flush the active file is cut back to its size at the last flush,
//    the position returns to the durable one (records written since are lost and were never
//    acknowledged; `rollbacks()` counts each such loss), and the file is closed. The position is
//    taken from the file again when it is reopened, so a line that the failure left behind (when
//    cutting it back failed too) is either dropped as a torn tail or flushed and continued from,
//    never duplicated.
//
// Thread-safety: none. One thread at a time; callers that share a log serialise their calls. The
// one exception is `PendingFlush::sync`, which runs without the log (see `begin_flush`).
// The log closes its file when destroyed. It never writes the state file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "eventlog/log_format.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tervak::eventlog {

// Wall-clock Unix seconds from `clock`; 0 before 1970.
int64_t unix_now(platform::Clock& clock = platform::real_clock());

// Pruning limits applied after a rotation; present when at least one limit is set.
struct Retention {
  std::optional<uint64_t> max_age_secs = {};
  std::optional<uint64_t> max_total_bytes = {};
};

struct LogOptions {
  std::optional<uint64_t> max_log_bytes = {};  // rotation threshold; kDefaultMaxLogBytes if absent
  std::optional<uint64_t> retain_days = {};
  std::optional<uint64_t> retain_bytes = {};
  std::optional<gid_t> reader_group = {};  // log files shared read-only (0640) with this group
};

class EventLog;

// Opens the log of `data_dir` at the position after its last complete record: the active
// segment's tail (a torn tail is cut off and noted on standard error), or when that holds no
// record, the newest archive's. Reads at most the tail of one or two files and rehashes nothing;
// the file stays closed until the first append.
// Fails when the log holds fewer records than `log_hwm` ("event log truncated: high-water count
// {}, log holds {}"), when the tail's seq is the largest 64-bit value ("event log tail seq
// overflow"), or when its hash is not 32 bytes of hex ("event log tail has a bad hash field").
Result<EventLog> open_log(std::string_view data_dir, const LogOptions& options, uint64_t log_hwm,
                          platform::Fs& fs = platform::real_fs(),
                          platform::Clock& clock = platform::real_clock());

class EventLog {
 public:
  EventLog(EventLog&&) noexcept = default;
  EventLog& operator=(EventLog&&) noexcept = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  ~EventLog() = default;

  // Appends one event, given as its compact JSON text (one object: no white space around it,
  // no line feed), and returns the number of records in the chain after it. On success the line
  // is flushed to disk. Fails without writing for a line at or over the read cap, or an event
  // that is not one such object; a failed write or flush cuts the file back and leaves the
  // position unchanged ("append to {}"). Rotation happens first when the line would overflow
  // the active segment. Same as `write` then `flush`.
  Result<uint64_t> append(std::string_view event_json);

  // Writes one record as `append` does, without flushing it, and returns the number of records
  // in the chain after it. The record is durable only once a flush covers it; until then a
  // failed write or flush discards it together with every record written since the last flush.
  // A write that seals the segment flushes it first; when pruning follows, the new record is
  // flushed too before pruning adds its checkpoint record (counted in the result).
  Result<uint64_t> write(std::string_view event_json);

  // Makes every written record durable and returns `durable_count()`. Without pending records
  // it does nothing. On failure the log rolls back as described above ("append to {}").
  // REQUIRES: no PendingFlush is out.
  Result<uint64_t> flush();

  // A flush taken out of the log's thread, so that records are written while it runs:
  // `begin_flush` takes the active file and the written position, `sync` flushes the file
  // without touching the log, and `end_flush` makes that position durable or, when the flush
  // failed, rolls back as `flush` does.
  class PendingFlush {
   public:
    // fdatasync of the active file as it was at `begin_flush`; nothing when no record was
    // pending. Safe to run concurrently with any call on the log, given a thread-safe Fs: this
    // object keeps the file open when the log closes or replaces it meanwhile.
    Result<void> sync() const;

   private:
    friend class EventLog;
    struct Mark {
      Hash prev{};
      uint64_t seq = 0;
      uint64_t size = 0;  // of the active file at `seq`
    };
    platform::Fs* fs_ = nullptr;
    std::shared_ptr<platform::UniqueFd> file_;  // null: nothing to flush
    Mark target_;
    uint64_t rollbacks_ = 0;  // `rollbacks()` when taken
  };

  // REQUIRES: no PendingFlush is out. While the one returned is out (until it is given to
  // `end_flush`), the only calls allowed are `write` for events for which `write_may_seal` is
  // false, and the accessors: a seal, or a flush from inside the log, while another flush of the
  // same file runs could take the report of an error that belongs to the other.
  PendingFlush begin_flush();
  // Settles `flush` given the result of its `sync` and returns `durable_count()`. A flush
  // overtaken by a rollback changes nothing (the records it was to cover are gone); a failed
  // one rolls the log back ("append to {}").
  Result<uint64_t> end_flush(PendingFlush flush, Result<void> synced);

  // Whether writing `event_json` now might seal the active segment (or has to open the file,
  // which may resume from disk first). False means the write surely does neither.
  bool write_may_seal(std::string_view event_json) const;

  // Opens (creating it 0600, and sharing it with the reader group) the active segment unless it
  // is open. A newly created or empty file has its directory flushed.
  Result<void> ensure_active();

  // The base checkpoint, trusted once the whole chain verified with it. The answer is cached and
  // the chain verified again only when the base file's content differs from the cached value.
  // Errors: those of reading the base, and "refusing to prune: the log does not verify".
  Result<std::optional<Checkpoint>> trusted_base();

  const std::string& path() const { return path_; }
  uint64_t seq() const { return seq_; }
  const Hash& prev() const { return prev_; }
  uint64_t active_size() const { return active_size_; }
  uint64_t durable_count() const { return durable_.seq; }
  // How many times a failure discarded records written since the last flush.
  uint64_t rollbacks() const { return rollbacks_; }
  bool is_open() const { return file_ != nullptr; }
  uint64_t max_log_bytes() const { return max_log_bytes_; }
  const std::optional<Retention>& retention() const { return retention_; }
  std::optional<gid_t> reader_group() const { return reader_group_; }

 private:
  friend Result<EventLog> open_log(std::string_view, const LogOptions&, uint64_t, platform::Fs&,
                                   platform::Clock&);
  EventLog(platform::Fs& fs, platform::Clock& clock, std::string path, uint64_t max_log_bytes,
           std::optional<Retention> retention, std::optional<gid_t> reader_group, Hash prev,
           uint64_t seq);

  enum class RotationCheck { kCheck, kSkip };
  // Writes one record for `event` (already known to be a valid event text) at the current
  // position, without flushing it; sets `*rotated` when the active segment was sealed first.
  Result<void> append_record(std::string_view event, RotationCheck rotation, bool* rotated);
  // Flushes and seals the active segment as the archive ending at seq() and opens a fresh one.
  Result<void> rotate();
  // Cuts the open active file back to its durable size, returns the position to the durable one
  // and closes the file; returns `cause` with the context "append to {path}".
  Error roll_back(Error cause);
  // Re-reads the position from the files after a failed append (see the class invariants).
  Result<void> resume_from_disk();
  // Prunes old archives after a rotation (retention.cc).
  Result<void> apply_retention();
  // Replaces the base file with `cp` through its temporary file (retention.cc).
  Result<void> write_base(const Checkpoint& cp);

  platform::Fs* fs_;
  platform::Clock* clock_;
  std::string path_;
  uint64_t max_log_bytes_;
  std::optional<Retention> retention_;
  std::optional<gid_t> reader_group_;
  // The base checkpoint as last verified: unset until computed, then the base (or none).
  std::optional<std::optional<Checkpoint>> trusted_base_;

  Hash prev_;
  uint64_t seq_;
  uint64_t active_size_ = 0;
  // The position as of the last successful flush; its size is the active file's. Equal to the
  // written one while the file is closed, but for lines re-read from the file after a failure.
  PendingFlush::Mark durable_;
  uint64_t rollbacks_ = 0;
  bool flush_out_ = false;  // a PendingFlush is out
  // Shared with a PendingFlush being synced, which keeps the descriptor valid on its own.
  std::shared_ptr<platform::UniqueFd> file_;
  // Set when an append failed after touching the file; cleared once the position is re-read.
  bool resume_from_disk_ = false;
};

}  // namespace tervak::eventlog
