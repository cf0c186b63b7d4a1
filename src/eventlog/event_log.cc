#include "eventlog/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <limits>

#include "eventlog/durable.h"
#include "eventlog/json_scan.h"
#include "eventlog/log_file.h"
#include "eventlog/segments.h"

namespace tervak::eventlog {

using platform::Fs;
using platform::UniqueFd;

namespace {

constexpr uint64_t kSecondsPerDay = 86400;

struct Position {
  Hash prev;
  uint64_t seq;
};

// The chain's last complete record: the active segment's tail (a torn tail repaired), or when
// that holds none, the newest archive's, which is never modified here.
Result<std::optional<Record>> read_chain_tail(const std::string& path, Fs& fs) {
  auto tail = read_last_record(path, /*repair=*/true, fs);
  if (!tail || *tail) return tail;
  TERVAK_ASSIGN_OR_RETURN(auto sealed, archives(path, fs));
  if (sealed.empty()) return std::optional<Record>{};
  return read_last_record(sealed.back().path, /*repair=*/false, fs);
}

Error truncated(uint64_t high_water, uint64_t holds) {
  return Error(
      fmt::format("event log truncated: high-water count {}, log holds {}", high_water, holds),
      ErrorKind::kInvalidData);
}

// The position after `tail`, refusing a log that holds fewer than `high_water` records.
Result<Position> position_after(const std::optional<Record>& tail, uint64_t high_water) {
  if (!tail) {
    if (high_water != 0) return fail(truncated(high_water, 0));
    return Position{kZeroHash, 0};
  }
  if (tail->seq == std::numeric_limits<uint64_t>::max()) {
    return fail(ErrorKind::kInvalidData, "event log tail seq overflow");
  }
  const uint64_t count = tail->seq + 1;
  if (count < high_water) return fail(truncated(high_water, count));
  TERVAK_ASSIGN_OR_RETURN(auto hash, hex32(tail->hash), "event log tail has a bad hash field");
  return Position{hash, count};
}

// An event is written into the line verbatim and hashed as it stands, so it must be one JSON
// object that the line's reader captures byte for byte: nothing around it, no line feed in it.
Result<void> check_event(std::string_view event) {
  if (event.empty() || event.front() != '{') {
    return fail(ErrorKind::kInvalidInput, "event is not a JSON object");
  }
  if (event.find('\n') != std::string_view::npos) {
    return fail(ErrorKind::kInvalidInput, "event contains a line feed");
  }
  // The record object around the event takes one level of the nesting bound.
  json::Scanner s(event, kMaxJsonDepth - 1);
  auto raw = s.raw_value();
  if (!raw) {
    return fail(
        Error(raw.error().message(), ErrorKind::kInvalidInput).context("event is not valid JSON"));
  }
  if (raw->size() != event.size()) {
    return fail(ErrorKind::kInvalidInput, "event has text after its JSON object");
  }
  return {};
}

}  // namespace

int64_t unix_now(platform::Clock& clock) { return std::max<int64_t>(0, clock.unix_now()); }

Result<EventLog> open_log(std::string_view data_dir, const LogOptions& options, uint64_t log_hwm,
                          Fs& fs, platform::Clock& clock) {
  std::string path = active_path(data_dir);
  std::optional<Retention> retention;
  if (options.retain_days || options.retain_bytes) {
    retention.emplace();
    if (options.retain_days) {
      const uint64_t days = *options.retain_days;
      retention->max_age_secs = days > std::numeric_limits<uint64_t>::max() / kSecondsPerDay
                                    ? std::numeric_limits<uint64_t>::max()
                                    : days * kSecondsPerDay;
    }
    retention->max_total_bytes = options.retain_bytes;
  }

  TERVAK_ASSIGN_OR_RETURN(auto tail, read_chain_tail(path, fs));
  TERVAK_ASSIGN_OR_RETURN(auto pos, position_after(tail, log_hwm));
  return EventLog(fs, clock, std::move(path), options.max_log_bytes.value_or(kDefaultMaxLogBytes),
                  std::move(retention), options.reader_group, pos.prev, pos.seq);
}

EventLog::EventLog(Fs& fs, platform::Clock& clock, std::string path, uint64_t max_log_bytes,
                   std::optional<Retention> retention, std::optional<gid_t> reader_group, Hash prev,
                   uint64_t seq)
    : fs_(&fs),
      clock_(&clock),
      path_(std::move(path)),
      max_log_bytes_(max_log_bytes),
      retention_(std::move(retention)),
      reader_group_(reader_group),
      prev_(prev),
      seq_(seq),
      durable_{prev, seq, 0} {}

Result<uint64_t> EventLog::append(std::string_view event_json) {
  auto count = write(event_json);
  if (!count) return count;
  return flush();
}

Result<uint64_t> EventLog::write(std::string_view event_json) {
  TERVAK_TRY(check_event(event_json));
  bool rotated = false;
  TERVAK_TRY(append_record(event_json, RotationCheck::kCheck, &rotated));
  if (rotated && retention_) {
    // A failure while pruning rolls back to the last flush; the record must not go with it.
    TERVAK_TRY(flush());
    // Pruning is housekeeping: the record is already durable, so its failure is reported and
    // the write still succeeds.
    if (auto pruned = apply_retention(); !pruned) {
      std::fprintf(stderr, "tervak-log: retention prune skipped: %s\n",
                   pruned.error().one_line().c_str());
    }
  }
  return seq_;
}

Result<uint64_t> EventLog::flush() {
  PendingFlush pending = begin_flush();
  Result<void> synced = pending.sync();
  return end_flush(std::move(pending), std::move(synced));
}

EventLog::PendingFlush EventLog::begin_flush() {
  assert(!flush_out_);
  flush_out_ = true;
  PendingFlush pending;
  // With the file closed nothing of ours is pending: a failure or a seal settled it, and lines
  // re-read from the file after a failure are flushed when it is reopened.
  if (seq_ == durable_.seq || !file_) return pending;
  pending.fs_ = fs_;
  pending.file_ = file_;
  pending.target_ = {prev_, seq_, active_size_};
  pending.rollbacks_ = rollbacks_;
  return pending;
}

Result<void> EventLog::PendingFlush::sync() const {
  if (!file_) return {};
  return fs_->fdatasync(file_->get());
}

Result<uint64_t> EventLog::end_flush(PendingFlush flush, Result<void> synced) {
  flush_out_ = false;
  // Overtaken: a rollback discarded what it was to cover, and the file it flushed is no longer
  // the one the position describes.
  if (!flush.file_ || flush.rollbacks_ != rollbacks_ || flush.file_ != file_) return durable_.seq;
  if (!synced) return fail(roll_back(std::move(synced.error())));
  if (flush.target_.seq > durable_.seq) durable_ = flush.target_;
  return durable_.seq;
}

bool EventLog::write_may_seal(std::string_view event_json) const {
  if (!file_ || resume_from_disk_) return true;
  const size_t line = format_line(seq_, prev_, prev_, event_json).size();
  return active_size_ != 0 && active_size_ + line > max_log_bytes_;
}

Result<void> EventLog::append_record(std::string_view event, RotationCheck rotation,
                                     bool* rotated) {
  if (resume_from_disk_ && !file_) TERVAK_TRY(resume_from_disk());
  if (seq_ == std::numeric_limits<uint64_t>::max()) {
    // A record with this seq could never be followed, and a log ending in it refuses to open.
    return fail(ErrorKind::kInvalidData, "event log seq overflow");
  }
  const Hash hash = chain(prev_, seq_, event);
  const std::string line = format_line(seq_, prev_, hash, event);
  if (line.size() >= kReadCap) {
    return fail(ErrorKind::kInvalidInput,
                "event log record is {} bytes, at/over the {}-byte readable cap", line.size(),
                kReadCap);
  }
  TERVAK_TRY(ensure_active());
  if (rotation == RotationCheck::kCheck && active_size_ != 0 &&
      active_size_ + line.size() > max_log_bytes_) {
    TERVAK_TRY(rotate());
    *rotated = true;
  }

  if (auto written = platform::write_all(*fs_, file_->get(), line); !written) {
    return fail(roll_back(std::move(written.error())));
  }
  active_size_ += line.size();
  prev_ = hash;
  ++seq_;
  return {};
}

Error EventLog::roll_back(Error cause) {
  // Cut back whatever landed since the last flush. If that fails too, the file may now end in
  // bytes the position does not know; resume_from_disk() settles it before the next record.
  (void)fs_->ftruncate(file_->get(), static_cast<off_t>(durable_.size));
  (void)fs_->fdatasync(file_->get());
  file_.reset();
  resume_from_disk_ = true;
  if (seq_ != durable_.seq) ++rollbacks_;
  prev_ = durable_.prev;
  seq_ = durable_.seq;
  active_size_ = durable_.size;
  return std::move(cause).context(fmt::format("append to {}", path_));
}

Result<void> EventLog::ensure_active() {
  if (file_) return {};
  if (resume_from_disk_) TERVAK_TRY(resume_from_disk());
  // A link or special file planted as the active segment is refused, never appended through.
  TERVAK_ASSIGN_OR_RETURN(UniqueFd file,
                          open_log_file(*fs_, path_, O_WRONLY | O_APPEND | O_CREAT, 0600));
  if (reader_group_) {
    TERVAK_TRY_CTX(share_with_group(file.get(), *reader_group_, *fs_),
                   fmt::format("share {}", path_));
  }
  TERVAK_ASSIGN_OR_RETURN(const struct stat st, fs_->fstat(file.get()),
                          fmt::format("stat {}", path_));
  active_size_ = static_cast<uint64_t>(st.st_size);
  // A new (or emptied) segment: make its directory entry durable before any record relies on it.
  if (active_size_ == 0) fsync_parent_dir(path_, *fs_);
  if (seq_ != durable_.seq) {
    // Resumed past the last flush: records a failed cut-back left behind are in the chain now,
    // but not known to be on disk.
    TERVAK_TRY_CTX(fs_->fdatasync(file.get()), fmt::format("append to {}", path_));
  }
  durable_ = {prev_, seq_, active_size_};
  file_ = std::make_shared<UniqueFd>(std::move(file));
  return {};
}

Result<void> EventLog::rotate() {
  TERVAK_ASSIGN_OR_RETURN(auto archive, archive_path(path_, seq_));
  // Every record in an archive is durable, and no flush of the sealed file can fail later.
  TERVAK_TRY(flush());
  file_.reset();
  if (auto renamed = fs_->rename(path_, archive); !renamed) {
    return fail(
        std::move(renamed.error()).cause().context(fmt::format("rotate {} -> {}", path_, archive)));
  }
  fsync_parent_dir(path_, *fs_);
  active_size_ = 0;
  return ensure_active();
}

Result<void> EventLog::resume_from_disk() {
  const std::string context = fmt::format("resume {} after a failed append", path_);
  TERVAK_ASSIGN_OR_RETURN(auto tail, read_chain_tail(path_, *fs_), context);
  // The files may hold the failed record in full (its cut-back failed), never fewer records than
  // were acknowledged; fewer means the files changed under us, and writing on would fork the
  // chain.
  TERVAK_ASSIGN_OR_RETURN(auto pos, position_after(tail, seq_), context);
  prev_ = pos.prev;
  seq_ = pos.seq;
  resume_from_disk_ = false;
  return {};
}

}  // namespace tervak::eventlog
